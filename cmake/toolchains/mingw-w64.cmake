# Cross-builds orvel.exe for Windows 10/11 x86-64 (cmake --preset windows).
#
# The dependencies come from scripts/windows-deps.sh, which cross-builds Debian's source packages
# into a cache outside the tree; the prefix is the one that script names for the current pinned
# versions unless ORVEL_WIN_DEPS_PREFIX says otherwise.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-base.cmake)

# The toolchain file runs again for every try_compile; ask the script only once.
if(NOT ORVEL_WIN_DEPS_PREFIX AND DEFINED ENV{ORVEL_WIN_DEPS_PREFIX})
  set(ORVEL_WIN_DEPS_PREFIX $ENV{ORVEL_WIN_DEPS_PREFIX})
endif()
if(NOT ORVEL_WIN_DEPS_PREFIX)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows-deps.sh --prefix
                  OUTPUT_VARIABLE ORVEL_WIN_DEPS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT EXISTS ${ORVEL_WIN_DEPS_PREFIX}/.complete)
  message(FATAL_ERROR "no Windows dependencies in ${ORVEL_WIN_DEPS_PREFIX}: run scripts/windows-deps.sh")
endif()
set(ENV{ORVEL_WIN_DEPS_PREFIX} ${ORVEL_WIN_DEPS_PREFIX})
list(APPEND CMAKE_FIND_ROOT_PATH ${ORVEL_WIN_DEPS_PREFIX})

# pkg-config (RE2, libssh) must see the cross-built .pc files and never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${ORVEL_WIN_DEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 API level, wide-character Windows calls, no min/max macros or rarely used headers
# pulled in by <windows.h>, and mingw's localtime_r/gmtime_r.
set(orvel_windows_defines
    "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_C_FLAGS_INIT "${orvel_windows_defines}")
set(CMAKE_CXX_FLAGS_INIT "${orvel_windows_defines}")

# One self-contained .exe: wine (and a bare Windows) finds no libstdc++-6.dll or libgcc DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(OPENSSL_USE_STATIC_LIBS TRUE)
# The system libraries the static OpenSSL, libcurl (Schannel), libssh and Asio call into, last
# on every link line so that the order of the static libraries before them does not matter. A
# cache entry, since CMake's Windows platform files would set their own default list.
set(orvel_windows_libraries
    "-lws2_32 -lmswsock -liphlpapi -lcrypt32 -lbcrypt -lsecur32 -ladvapi32 -luser32 -lshell32 -lole32 -luuid -lkernel32")
set(CMAKE_C_STANDARD_LIBRARIES "${orvel_windows_libraries}" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "${orvel_windows_libraries}" CACHE STRING "")
