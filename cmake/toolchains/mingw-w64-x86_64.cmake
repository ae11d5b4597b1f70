# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (GCC 12, POSIX threads).
# The C and C++ runtimes, libstdc++ and winpthreads are linked statically, so the
# programs run on Windows (and under wine64) with no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTRAVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTRAVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTRAVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTRAVEL_MINGW_PREFIX}-windres)

# Libraries and headers come from the MinGW-w64 tree only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${OSTRAVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# GCC 12's libstdc++ for MinGW defines std::type_info::operator== both inline (in the
# C++23 headers) and in libstdc++.a, so a static link sees it twice. Both definitions
# are the same function.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--allow-multiple-definition")
