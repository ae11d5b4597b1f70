# The libraries of the Windows build (windows-cross preset), as the imported targets the
# native build's find modules define, so that the project's own CMake files are the same
# for both. The compression libraries, Brotli, OpenSSL, nghttp2 and libcurl are static MinGW-w64
# builds of Debian's sources (tools/windows/mingw-deps, whose prefixes ./dev passes as
# OSTRAVEL_MINGW_DEPS); nlohmann-json is Debian's header-only package as it is.
set(OSTRAVEL_MINGW_DEPS "" CACHE STRING
    "Install prefixes of the MinGW-w64 libraries, separated by ; (tools/windows/mingw-deps prints them)")
if(NOT OSTRAVEL_MINGW_DEPS)
  message(FATAL_ERROR "OSTRAVEL_MINGW_DEPS is empty: configure the windows-cross preset with "
                      "./dev build windows-cross, which builds the libraries first.")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${OSTRAVEL_MINGW_DEPS})
# New prefixes (a library rebuilt, another version): every result that a find call kept
# from the folder that holds them is found again.
if(NOT OSTRAVEL_MINGW_DEPS STREQUAL "${OSTRAVEL_MINGW_DEPS_FOUND}")
  list(GET OSTRAVEL_MINGW_DEPS 0 first_prefix)
  get_filename_component(deps_root "${first_prefix}" DIRECTORY)
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(name IN LISTS cached)
    string(FIND "${${name}}" "${deps_root}/" at)
    if(at EQUAL 0 AND NOT name MATCHES "^OSTRAVEL_MINGW_DEPS")
      unset(${name} CACHE)
    endif()
  endforeach()
  set(OSTRAVEL_MINGW_DEPS_FOUND "${OSTRAVEL_MINGW_DEPS}" CACHE INTERNAL "")
endif()

# Every static library's header says so by a definition of its own; without it the
# headers declare imports from a DLL. bzlib.h and curl.h include windows.h: NOMINMAX keeps
# its min and max macros from replacing std::min and std::max, and WIN32_LEAN_AND_MEAN
# (empty, as the sources that define it themselves do) keeps out wincrypt.h, whose
# X509_NAME and other macros would hide OpenSSL's types in a source that includes both.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN=)

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
set_property(TARGET BZip2::BZip2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BZ_EXPORT)
find_package(LibLZMA REQUIRED)
set_property(TARGET LibLZMA::LibLZMA APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)

find_path(OSTRAVEL_ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(OSTRAVEL_ZSTD_LIBRARY NAMES libzstd.a zstd REQUIRED)
add_library(PkgConfig::ZSTD STATIC IMPORTED)
set_target_properties(PkgConfig::ZSTD PROPERTIES IMPORTED_LOCATION "${OSTRAVEL_ZSTD_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${OSTRAVEL_ZSTD_INCLUDE_DIR}")

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

find_library(OSTRAVEL_NGHTTP2_LIBRARY NAMES libnghttp2.a nghttp2 REQUIRED)
find_path(OSTRAVEL_CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_library(OSTRAVEL_CURL_LIBRARY NAMES libcurl.a curl REQUIRED)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION "${OSTRAVEL_CURL_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${OSTRAVEL_CURL_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${OSTRAVEL_NGHTTP2_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32;bcrypt;advapi32")

find_path(OSTRAVEL_BROTLI_INCLUDE_DIR brotli/decode.h REQUIRED)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
foreach(part IN ITEMS enc dec common) # in the order they need each other
  find_library(OSTRAVEL_BROTLI_${part} NAMES libbrotli${part}.a REQUIRED)
  set_property(TARGET PkgConfig::BROTLI APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    "${OSTRAVEL_BROTLI_${part}}")
endforeach()
set_target_properties(PkgConfig::BROTLI PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${OSTRAVEL_BROTLI_INCLUDE_DIR}")

# Only nlohmann's own folder is put on the include path, never the build machine's
# /usr/include as a whole.
set(OSTRAVEL_NLOHMANN_JSON_DIR "/usr/include/nlohmann" CACHE PATH
    "nlohmann-json's headers (Debian's nlohmann-json3-dev)")
if(NOT EXISTS "${OSTRAVEL_NLOHMANN_JSON_DIR}/json.hpp")
  message(FATAL_ERROR "${OSTRAVEL_NLOHMANN_JSON_DIR}/json.hpp is missing (nlohmann-json3-dev)")
endif()
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/nlohmann-json")
file(CREATE_LINK "${OSTRAVEL_NLOHMANN_JSON_DIR}" "${CMAKE_BINARY_DIR}/nlohmann-json/nlohmann"
  SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_BINARY_DIR}/nlohmann-json")

# GoogleTest from Debian's sources, built by the same cross compiler (its CMake files
# name the targets GTest::gtest, GTest::gtest_main and GTest::gmock as FindGTest does).
set(OSTRAVEL_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources (Debian's googletest)")
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${OSTRAVEL_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)
