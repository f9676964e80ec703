# Windows x86-64 through Debian's mingw-w64 cross compilers: what every cross-built CMake project
# needs, ours and the dependencies scripts/windows-deps.sh builds.
#
# The -posix compilers: GCC 12's -win32 thread model has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVEL_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${ORVEL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${ORVEL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Look for libraries and headers only in the mingw tree and the cross-built prefix (named by
# ORVEL_WIN_DEPS_PREFIX in the environment), programs only on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVEL_MINGW_TRIPLE})
if(DEFINED ENV{ORVEL_WIN_DEPS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{ORVEL_WIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through wine; ctest and gtest_discover_tests use this.
find_program(ORVEL_WINE wine PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(ORVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEL_WINE})
endif()
