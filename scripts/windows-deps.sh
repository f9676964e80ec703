#!/usr/bin/env bash
# Cross-builds the libraries orvel.exe links for Windows x86-64 from Debian's own source packages
# (apt-get source, pinned bookworm versions) with the mingw-w64 -posix compilers, into a cache
# outside the tree: ${ORVEL_WIN_DEPS:-$HOME/.cache/orvel/win-deps}/<key>, the key naming the
# package versions, the compiler and the build recipe. A package already in the cache is skipped,
# so a warm run costs seconds; a cold run is long and should not hold the build lock.
#
#   scripts/windows-deps.sh           build what is missing, print the prefix on the last line
#   scripts/windows-deps.sh --prefix  only print the prefix (the toolchain file asks this)
#
# ORVEL_WIN_DEPS_JOBS sets the parallel jobs (default 1); each package's cold time goes to
# <prefix>/times.txt.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
triple=x86_64-w64-mingw32
jobs=${ORVEL_WIN_DEPS_JOBS:-1}
root=${ORVEL_WIN_DEPS:-$HOME/.cache/orvel/win-deps}

# Versions in bookworm main: a security upload leaves the pool once the next point release holds
# it, so pin those, never a -security version.
openssl_version=3.0.20-1~deb12u2
libssh_version=0.10.6-0+deb12u2
re2_version=20220601+dfsg-1
curl_version=7.88.1-10+deb12u15
fmt_version=9.1.0+ds1-2
cli11_version=2.1.2+ds-1
# Taken from the build machine: the Boost headers (header-only parts plus their src.hpp) and
# GoogleTest's sources in /usr/src.
boost_version=$(dpkg-query -W -f '${Version}' libboost1.81-dev 2>/dev/null || echo none)
gtest_version=$(dpkg-query -W -f '${Version}' googletest 2>/dev/null || echo none)
# Bump when a recipe below changes in a way that changes what it installs.
recipe=1

compiler_version=$($triple-g++-posix -dumpfullversion 2>/dev/null || echo none)
key=$(printf '%s\n' "$recipe" "$compiler_version" "$openssl_version" "$libssh_version" \
  "$re2_version" "$curl_version" "$fmt_version" "$cli11_version" "$boost_version" \
  "$gtest_version" | sha256sum | cut -c1-16)
prefix=$root/$key

if [ "${1:-}" = --prefix ]; then
  echo "$prefix"
  exit 0
fi

for tool in $triple-g++-posix $triple-gcc-posix cmake ninja perl python3 dpkg-source; do
  command -v "$tool" >/dev/null || {
    echo "windows-deps: $tool is missing (scripts/install-deps-windows.sh installs it)" >&2
    exit 1
  }
done

mkdir -p "$prefix" "$root/src" "$prefix/.stamps"
export ORVEL_WIN_DEPS_PREFIX=$prefix  # the toolchain file searches it
work=$prefix/.build
base_toolchain=$repo/cmake/toolchains/mingw-w64-base.cmake
export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib

# A private APT configuration that adds only deb-src lines, so the build machine's own sources
# stay untouched; the package lists live in the cache.
apt_dir=$root/apt
aptGet() {
  if [ ! -f "$apt_dir/apt.conf" ]; then
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    echo 'deb-src http://deb.debian.org/debian bookworm main' >"$apt_dir/sources.list"
    cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
EOF
  fi
  if [ ! -f "$apt_dir/updated" ]; then
    APT_CONFIG=$apt_dir/apt.conf apt-get -q update >&2
    touch "$apt_dir/updated"
  fi
  APT_CONFIG=$apt_dir/apt.conf apt-get "$@"
}

# Unpacks source package $1 at version $2 (patches applied) and prints its directory. The
# downloads stay in $root/src, so a recipe change re-unpacks without fetching again.
unpackSource() {
  local name=$1 version=$2 dir=$root/src/$1-$2
  if [ ! -d "$dir/tree" ]; then
    mkdir -p "$dir/download"
    if ! ls "$dir/download/"*.dsc >/dev/null 2>&1; then
      (cd "$dir/download" && aptGet -q --download-only source "$name=$version" >&2)
    fi
    rm -rf "$dir/tree.partial"
    dpkg-source --no-check -x "$dir/download/"*.dsc "$dir/tree.partial" >&2
    mv "$dir/tree.partial" "$dir/tree"
  fi
  echo "$dir/tree"
}

# Runs recipe build_$1 unless the cache has it, timing a cold build.
step() {
  local name=$1
  [ -f "$prefix/.stamps/$name" ] && return 0
  echo "windows-deps: building $name" >&2
  local start=$SECONDS
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  # A subshell outside any || keeps set -e working inside the recipe and its cd local.
  local rc=0
  set +e
  (
    set -e
    "build_$name"
  ) >"$work/$name.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "windows-deps: $name failed; the end of $work/$name.log:" >&2
    tail -n 40 "$work/$name.log" >&2
    exit 1
  fi
  local seconds=$((SECONDS - start))
  echo "$name $seconds s" >>"$prefix/times.txt"
  echo "windows-deps: $name built in $seconds s" >&2
  touch "$prefix/.stamps/$name"
}

cmakeBuild() {  # source dir, build dir, extra -D options...
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$base_toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

# Only what TLS 1.2/1.3 for the relay WebSocket and libssh's ciphers use: no tests, loadable
# modules, legacy provider or old protocols (libssh calls the ENGINE API, so that stays); only
# the libraries are built and installed, no programs or manual pages. libcurl uses Schannel.
build_openssl() {
  local src
  src=$(unpackSource openssl "$openssl_version")
  cp -a "$src" "$work/openssl/src"
  cd "$work/openssl/src"
  ./Configure mingw64 --prefix="$prefix" --libdir=lib no-shared no-tests \
    no-legacy no-module no-dso no-ui-console no-comp no-ssl3 no-srp no-srtp no-ct \
    no-ocsp no-cms no-ts no-idea no-mdc2 no-rc5 no-rc2 no-rc4 no-camellia no-seed no-sm2 \
    no-sm3 no-sm4 no-aria no-whirlpool no-gost no-md4 no-rmd160 no-siv no-cmp no-sctp \
    no-dtls no-nextprotoneg no-capieng
  make -j "$jobs" build_libs
  make install_dev
}

# libssh on OpenSSL (one crypto library in the exe), server side kept, no zlib or GSSAPI.
build_libssh() {
  cmakeBuild "$(unpackSource libssh "$libssh_version")" "$work/libssh/build" \
    -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF -DWITH_ZLIB=OFF -DWITH_GSSAPI=OFF -DWITH_SERVER=ON \
    -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
    -DWITH_NACL=OFF -DWITH_PCAP=OFF -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
  # A static libssh needs LIBSSH_STATIC in its users and its own system libraries on their line.
  sed -i -e 's/^Cflags: \(.*\)$/Cflags: \1 -DLIBSSH_STATIC/' \
    -e 's/^Libs: \(.*\)$/Libs: \1 -lcrypto -lws2_32 -liphlpapi -lcrypt32 -lbcrypt/' \
    "$prefix/lib/pkgconfig/libssh.pc"
}

# RE2 without abseil (this version needs none); the Unicode tables the source package drops are
# generated again from the Unicode data files.
build_re2() {
  local src
  src=$(unpackSource re2 "$re2_version")
  cp -a "$src" "$work/re2/src"
  cd "$work/re2/src"
  make -j "$jobs" REBUILD_TABLES=1 CXX="$CXX" AR="$AR" ARFLAGS=rsc \
    CXXFLAGS="-O2 -DNDEBUG" obj/libre2.a
  mkdir -p "$prefix/include/re2" "$prefix/lib/pkgconfig"
  cp re2/filtered_re2.h re2/re2.h re2/set.h re2/stringpiece.h "$prefix/include/re2/"
  cp obj/libre2.a "$prefix/lib/"
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${re2_version%%+*}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF
}

# HTTP(S) only, over Schannel: Windows' own TLS and certificate store.
build_curl() {
  cmakeBuild "$(unpackSource curl "$curl_version")" "$work/curl/build" \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none -DENABLE_UNICODE=OFF
}

build_fmt() {
  cmakeBuild "$(unpackSource fmtlib "$fmt_version")" "$work/fmt/build" \
    -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

build_cli11() {
  cmakeBuild "$(unpackSource cli11 "$cli11_version")" "$work/cli11/build" \
    -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF \
    -DCLI11_SINGLE_FILE=OFF -DCLI11_PRECOMPILED=OFF
}

build_gtest() {
  cmakeBuild /usr/src/googletest "$work/gtest/build" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
}

# Boost from the build machine's headers: a directory holding only a `boost` link (never
# /usr/include itself, whose Linux headers would shadow mingw's), Boost.JSON and Boost.URL
# compiled once from their src.hpp, and a config package with the targets our CMake asks for.
build_boost() {
  mkdir -p "$prefix/boost-include" "$prefix/lib/cmake/Boost-1.81.0"
  ln -sfn /usr/include/boost "$prefix/boost-include/boost"
  local part
  for part in json url; do
    printf '#include <boost/%s/src.hpp>\n' "$part" >"$work/boost/$part.cpp"
    "$CXX" -std=c++23 -O2 -DNDEBUG -isystem "$prefix/boost-include" \
      -D_WIN32_WINNT=0x0A00 -c "$work/boost/$part.cpp" -o "$work/boost/$part.o"
    rm -f "$prefix/lib/libboost_$part.a"
    "$AR" rcs "$prefix/lib/libboost_$part.a" "$work/boost/$part.o"
  done
  cat >"$prefix/lib/cmake/Boost-1.81.0/BoostConfigVersion.cmake" <<'EOF'
set(PACKAGE_VERSION 1.81.0)
if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
elseif(PACKAGE_FIND_VERSION VERSION_LESS PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
  cat >"$prefix/lib/cmake/Boost-1.81.0/BoostConfig.cmake" <<'EOF'
# Written by scripts/windows-deps.sh: Boost 1.81 headers of the build machine for mingw-w64.
get_filename_component(_boost_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Boost_FOUND TRUE)
set(Boost_VERSION 1.81.0)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_boost_prefix}/boost-include"
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
  add_library(Boost::boost ALIAS Boost::headers)
  # Boost.System is header-only; Asio on Windows needs the socket libraries.
  add_library(Boost::system INTERFACE IMPORTED)
  set_target_properties(Boost::system PROPERTIES
    INTERFACE_LINK_LIBRARIES "Boost::headers;ws2_32;mswsock")
  foreach(_part json url)
    add_library(Boost::${_part} STATIC IMPORTED)
    set_target_properties(Boost::${_part} PROPERTIES
      IMPORTED_LOCATION "${_boost_prefix}/lib/libboost_${_part}.a"
      INTERFACE_LINK_LIBRARIES "Boost::system")
  endforeach()
endif()
foreach(_comp IN LISTS Boost_FIND_COMPONENTS)
  set(Boost_${_comp}_FOUND TRUE)
endforeach()
EOF
}

step boost
step fmt
step cli11
step gtest
step re2
step curl
step openssl
step libssh
rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
