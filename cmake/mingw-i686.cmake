# Cross build of the 32-bit Windows service with mingw-w64 (posix threads
# flavour: the logic uses std::thread and std::mutex).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KESTRANE_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRANE_MINGW_TRIPLE}-windres)

# Libraries come from mingw-w64's own tree and the prefix of cpprest and
# libzip that scripts/windows-deps.sh cross-builds (KESTRANE_MINGW_DEPS).
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRANE_MINGW_TRIPLE} ${KESTRANE_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs that need no mingw DLLs beside them. Their wide entry point
# (wmain, -municode) is added by the project once CMake's own checks, which
# link a plain main, are done.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# GoogleTest does not exist for mingw here; the Windows build's own test
# programs (tests/windows) are built all the same.
set(KESTRANE_BUILD_TESTS OFF CACHE BOOL "Build the test suites")

