# The Linux package: `cpack -G DEB` in a build configured with OSTRAVEL_PACKAGE=ON
# (./dev package). Dependencies come from the programs' shared libraries
# (dpkg-shlibdeps) and the trust store (ca-certificates); the programs are stripped.
include(GNUInstallDirs)

set(OSTRAVEL_PACKAGE_NAME "ostravel-launcher")
set(OSTRAVEL_PACKAGE_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${OSTRAVEL_PACKAGE_NAME}")

# Debian's place for the licence, and the changelog every package carries (compressed,
# without a time stamp, so that two builds of one version are the same).
configure_file("${PROJECT_SOURCE_DIR}/cmake/copyright.in"
  "${PROJECT_BINARY_DIR}/package/copyright" @ONLY)
set(changelog "${PROJECT_BINARY_DIR}/package/changelog.Debian")
file(WRITE "${changelog}"
"${OSTRAVEL_PACKAGE_NAME} (${PROJECT_VERSION}-1) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- The Ostravel Launcher authors <launcher@ostravel.com>  Wed, 16 Dec 2026 12:00:00 +0000
")
add_custom_command(
  OUTPUT "${changelog}.gz"
  COMMAND sh -c "gzip -9nc \"$0\" > \"$0.gz\"" "${changelog}"
  DEPENDS "${changelog}"
  VERBATIM)
add_custom_target(ostravel_package_changelog ALL DEPENDS "${changelog}.gz")
install(FILES "${PROJECT_BINARY_DIR}/package/copyright" "${changelog}.gz"
  DESTINATION "${OSTRAVEL_PACKAGE_DOC_DIR}")
install(FILES "${PROJECT_SOURCE_DIR}/cmake/lintian-overrides" RENAME "${OSTRAVEL_PACKAGE_NAME}"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${OSTRAVEL_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Ostravel Launcher authors")
set(CPACK_PACKAGE_CONTACT "The Ostravel Launcher authors <launcher@ostravel.com>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher and patcher of the Ostravel test build")
set(CPACK_PACKAGE_DESCRIPTION
"Ostravel Launcher keeps an install of the Ostravel test build up to date:
it checks the install against the latest published build, downloads what
differs with pause and resume, proves every file by size and SHA-256,
repairs a damaged install, starts the game and opens the install folder.
.
The package also brings ostravel-patcher, the same patcher on the command
line for dedicated servers and scripts, and ostravel-publish, which turns a
build folder into what an update server serves.
.
The game is installed for each player under ~/.local/share/ostravel.")
set(CPACK_STRIP_FILES ON)
# After stripping, the compilers' version notes go too (.comment), as Debian's own
# packages drop them. Install rules run in order, so this follows the programs'.
if(OSTRAVEL_PACKAGE)
  find_program(OSTRAVEL_OBJCOPY NAMES objcopy REQUIRED)
  install(CODE "
    foreach(program IN ITEMS ostravel-launcher ostravel-patcher ostravel-publish)
      set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
      if(EXISTS \"\${file}\")
        execute_process(COMMAND \"${OSTRAVEL_OBJCOPY}\" --remove-section=.comment \"\${file}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()")
endif()
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1) # the first package of this upstream version
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ostravel.com/launcher")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries: the system's trust store, which the package's TLS uses.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Once per machine's test run: not in the sanitizer builds, nor in a cross build.
if(OSTRAVEL_BUILD_TESTS AND NOT OSTRAVEL_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  # Builds its own package (Release, xdg, a loopback manifest URL) in the build tree.
  add_test(NAME package
    COMMAND bash "${PROJECT_SOURCE_DIR}/tools/testing/package_test.sh" "${PROJECT_SOURCE_DIR}"
            "${PROJECT_BINARY_DIR}/package-test")
  set_tests_properties(package PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 1200)
endif()
