# The windows-cross lane: what of the launcher builds for 64-bit Windows with Debian's
# MinGW-w64 alone, and its tests, run under wine64 (`./dev test-windows`). Debian has
# no Windows builds of libcurl, OpenSSL, bzip2, xz or zstd, and nothing stands in for
# them: what needs them is left out, one line each below.
#
# Left out of this lane:
#   http.cpp, download.cpp: libcurl and OpenSSL.
#   check.cpp: SHA-256 through OpenSSL.
#   extract.cpp and zip/: zlib's inflate beside bzip2, xz and zstd.
#   patch.cpp: it drives all of the above (its move_into_place lives in install_file.cpp, built here).
#   manifest.cpp, json_reader.cpp, events.cpp: nothing missing, but no Windows-specific code to test yet.
#   launcher/host (commands, tasks, the GTK shell) and the tools: they link the whole core.
include(CTest)

set(core "${PROJECT_SOURCE_DIR}/ostravel_patcher_core")
set(host "${PROJECT_SOURCE_DIR}/launcher/host")

add_subdirectory("${core}/error" "${CMAKE_BINARY_DIR}/error")
add_subdirectory("${core}/user_dirs" "${CMAKE_BINARY_DIR}/user_dirs")

configure_file("${core}/src/build_config.hpp.in" "${CMAKE_BINARY_DIR}/generated/build_config.hpp"
  @ONLY)

# The core's Windows platform layer and the portable units that need only the system.
add_library(ostravel_core_win32 STATIC
  "${core}/src/base_dir.cpp" "${core}/src/config.cpp" "${core}/src/folder.cpp" "${core}/src/install_file.cpp"
  "${core}/src/launch.cpp" "${core}/src/paths.cpp" "${core}/src/text.cpp"
  "${core}/src/os/config_win32.cpp" "${core}/src/os/environment_win32.cpp"
  "${core}/src/os/file_win32.cpp"
  "${core}/src/os/process_win32.cpp")
target_include_directories(ostravel_core_win32
  PUBLIC "${core}/include"
  PRIVATE "${core}/src" "${CMAKE_BINARY_DIR}/generated")
target_link_libraries(ostravel_core_win32 PUBLIC ostravel::error PRIVATE ostravel::user_dirs)
ostravel_set_warnings(ostravel_core_win32)

# The host's Windows platform layer: like the window shell, it needs only the error vocabulary.
add_library(ostravel_host_platform_win32 STATIC "${host}/os/platform_win32.cpp")
target_include_directories(ostravel_host_platform_win32 PUBLIC "${host}")
target_link_libraries(ostravel_host_platform_win32 PUBLIC ostravel::error)
ostravel_set_warnings(ostravel_host_platform_win32)

# GoogleTest from Debian's sources, built by the same cross compiler.
set(OSTRAVEL_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources (Debian's googletest)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${OSTRAVEL_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# Every test program runs under wine64 in the lane's own prefix (tools/testing/wine-run).
set(OSTRAVEL_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tools/testing/wine-run;${OSTRAVEL_WINE_PREFIX}")

# ostravel_add_windows_tests(name SOURCES file... LIBS lib...)
function(ostravel_add_windows_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} gtest gtest_main)
  target_include_directories(${name} PRIVATE "${core}/tests")
  target_compile_definitions(${name} PRIVATE
    OSTRAVEL_WIN32_PROBE="$<TARGET_FILE_NAME:ostravel_win32_probe>")
  add_dependencies(${name} ostravel_win32_probe)
  ostravel_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS windows)
endfunction()

# A small Windows program the tests start: it writes down how it was started, or
# holds a file open, or reports its own path (tests/win32/probe.cpp).
add_executable(ostravel_win32_probe "${core}/tests/win32/probe.cpp")
target_link_libraries(ostravel_win32_probe PRIVATE ostravel_core_win32 ostravel::user_dirs)
target_include_directories(ostravel_win32_probe PRIVATE "${core}/src")
ostravel_set_warnings(ostravel_win32_probe)

ostravel_add_windows_tests(ostravel_core_win32_tests
  SOURCES "${core}/tests/error_test.cpp" "${core}/tests/text_test.cpp"
          "${core}/tests/win32/config_test.cpp" "${core}/tests/win32/environment_test.cpp"
          "${core}/tests/win32/install_file_test.cpp"
          "${core}/tests/win32/launch_test.cpp" "${core}/tests/win32/paths_test.cpp"
          "${core}/tests/win32/support.cpp" "${core}/tests/win32/temp_dir.cpp"
  LIBS ostravel_core_win32 ostravel::user_dirs)
target_include_directories(ostravel_core_win32_tests PRIVATE "${core}/src")

ostravel_add_windows_tests(ostravel_host_platform_win32_tests
  SOURCES "${host}/tests/win32/platform_test.cpp"
  LIBS ostravel_host_platform_win32)
