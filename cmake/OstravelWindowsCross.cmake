# The windows-cross lane: the patcher for 64-bit Windows, built with Debian's MinGW-w64
# against static builds of Debian's library sources (cmake/OstravelWindowsDeps.cmake), and
# its tests, run under wine64 (`./dev test-windows`).
#
# Built: the core with the ZIP reader, ostravel-patcher.exe, ostravel-publish.exe.
# Tested under wine64: the ZIP reader's tests, the core's tests that need no loopback
# server of the test support's (which is POSIX sockets), the Windows platform layer's
# tests, the Windows download, and the tools end to end against nginx (tools/windows/e2e_test.py).
# Left out of this lane:
#   launcher/host: its shell context compresses the page with Brotli (no MinGW build here)
#     and embeds it with a program of its own that would have to be built for the build
#     machine beside the cross build; the web view shell needs WebView2 (ARCHITECTURE.md).
#   The core's tests that talk to support/test_http_server.cpp, and the tools' tests that
#     start programs through support/process.cpp: both are POSIX-only; the end-to-end
#     test drives the same paths through the real programs.
include(CTest)
include(OstravelWindowsDeps)

set(core "${PROJECT_SOURCE_DIR}/ostravel_patcher_core")
set(host "${PROJECT_SOURCE_DIR}/launcher/host")

# The libraries and programs, with their native build's CMake files; their test folders
# are POSIX-only (see above), the Windows tests are defined below.
set(OSTRAVEL_BUILD_TESTS OFF)
add_subdirectory("${core}" "${CMAKE_BINARY_DIR}/ostravel_patcher_core")
add_subdirectory("${PROJECT_SOURCE_DIR}/tools" "${CMAKE_BINARY_DIR}/tools")

# The host's Windows platform layer: like the window shell, it needs only the error vocabulary.
add_library(ostravel_host_platform_win32 STATIC "${host}/os/platform_win32.cpp")
target_include_directories(ostravel_host_platform_win32 PUBLIC "${host}")
target_link_libraries(ostravel_host_platform_win32 PUBLIC ostravel::error)
ostravel_set_warnings(ostravel_host_platform_win32)

# Every test program runs under wine64 in the lane's own prefix (tools/testing/wine-run).
set(OSTRAVEL_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tools/testing/wine-run;${OSTRAVEL_WINE_PREFIX}")
# The build machine's files as a Windows program under Wine sees them (its Z: drive).
set(OSTRAVEL_WINE_ROOT "Z:")

# ostravel_add_windows_tests(name SOURCES file... LIBS lib...)
function(ostravel_add_windows_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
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
target_link_libraries(ostravel_win32_probe PRIVATE ostravel::core ostravel::user_dirs)
target_include_directories(ostravel_win32_probe PRIVATE "${core}/src")
ostravel_set_warnings(ostravel_win32_probe)

# The core's portable unit tests that need neither a loopback server nor a POSIX process,
# and the Windows platform layer's own.
ostravel_add_windows_tests(ostravel_core_win32_tests
  SOURCES "${core}/tests/error_test.cpp" "${core}/tests/text_test.cpp"
          "${core}/tests/manifest_test.cpp" "${core}/tests/paths_test.cpp"
          "${core}/tests/events_test.cpp" "${core}/tests/utf8_test.cpp"
          "${core}/tests/win32/config_test.cpp" "${core}/tests/win32/environment_test.cpp"
          "${core}/tests/win32/install_file_test.cpp"
          "${core}/tests/win32/launch_test.cpp" "${core}/tests/win32/paths_test.cpp"
          "${core}/tests/win32/trust_store_test.cpp"
          "${core}/tests/win32/support.cpp" "${core}/tests/win32/temp_dir.cpp"
  LIBS ostravel::core ostravel::user_dirs GTest::gmock OpenSSL::Crypto)
target_include_directories(ostravel_core_win32_tests PRIVATE "${core}/src")

# The ZIP reader's tests, reading the fixtures through Wine's Z: drive.
ostravel_add_windows_tests(ostravel_zip_win32_tests
  SOURCES "${core}/zip/tests/zip_reader_test.cpp"
  LIBS ostravel::zip ZLIB::ZLIB)
target_compile_definitions(ostravel_zip_win32_tests PRIVATE
  OSTRAVEL_ZIP_FIXTURES="${OSTRAVEL_WINE_ROOT}${core}/zip/tests/fixtures")

ostravel_add_windows_tests(ostravel_host_platform_win32_tests
  SOURCES "${host}/tests/win32/platform_test.cpp"
  LIBS ostravel_host_platform_win32)

# The Windows download (./dev package-windows): its archive, and the patcher in it run.
add_test(NAME windows_package
  COMMAND bash "${PROJECT_SOURCE_DIR}/tools/windows/package_test.sh" "${CMAKE_BINARY_DIR}"
          "${PROJECT_SOURCE_DIR}/tools/testing/wine-run" "${OSTRAVEL_WINE_PREFIX}")
set_tests_properties(windows_package PROPERTIES LABELS "windows;e2e")

# The tools end to end under wine64 against nginx on loopback (tools/windows/e2e_test.py).
add_test(NAME windows_e2e
  COMMAND python3 "${PROJECT_SOURCE_DIR}/tools/windows/e2e_test.py"
          "$<TARGET_FILE:ostravel-patcher>" "$<TARGET_FILE:ostravel-publish>"
          "$<TARGET_FILE:ostravel_win32_probe>" "${PROJECT_SOURCE_DIR}/tools/testing/wine-run"
          "${OSTRAVEL_WINE_PREFIX}")
set_tests_properties(windows_e2e PROPERTIES LABELS "windows;e2e")
