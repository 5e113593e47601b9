#!/usr/bin/env bash
# Installs the build into a staging root (DESTDIR) and checks what a system gets from it: programs,
# units, the protected root, the allow-list, the service description, the daemon's capability,
# and a library that C++ and C programs can be built against through pkg-config, and C++ ones
# through CMake.
set -euo pipefail
build=$1
source=$(cd "$(dirname "$0")/../../.." && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
configured=$(cache CMAKE_INSTALL_PREFIX)
# Consumers are built with the build's compilers; a sanitized library needs the runtimes in
# the program that loads it.
cc=$(cache CMAKE_C_COMPILER)
cxx=$(cache CMAKE_CXX_COMPILER)
sanitize=()
clinker=$cc
if [ "$(cache TANDREL_SANITIZE)" = ON ]; then
  sanitize=(-fsanitize=address,undefined)
  # The library's checks of C++ types need the runtime parts only the C++ driver links.
  clinker=$cxx
fi
work=$(mktemp -d /tmp/tandrel-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
prefix=$root$configured
DESTDIR=$root cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

fail() { echo "check-install: $*" >&2; exit 1; }
has() { [ -e "$prefix/$1" ] || fail "missing $1"; }
contains() { grep -qxF "$2" "$prefix/$1" || fail "$1 lacks: $2"; }

has bin/tandreld
has libexec/TandrelCorlithHelper
has libexec/halcyd
has include/tandrel/platform/Result.hpp
has include/tandrel/tandrel/BuildInfo.hpp
contains lib/systemd/user/tandreld.socket "ListenSequentialPacket=%t/tandrel/com.quorvel.Feldric.tandreld"
contains lib/systemd/user/tandreld.service "ExecStart=$configured/bin/tandreld"
contains lib/systemd/system/TandrelCorlithHelper.socket "ListenSequentialPacket=/run/tandrel/com.quorvel.dt.TandrelCorlithHelper"
contains lib/systemd/system/TandrelCorlithHelper.service "ExecStart=$configured/libexec/TandrelCorlithHelper"
contains lib/systemd/system/halcyd.socket "ListenSequentialPacket=/run/tandrel/com.quorvel.halcyd.feldric"
contains lib/systemd/system/halcyd.service "ExecStart=$configured/libexec/halcyd --allow-group tandrel"
contains lib/tmpfiles.d/tandrel.conf "d /var/db/portcull 0700 root root -"
contains lib/sysusers.d/tandrel.conf "g tandrel -"
grep -qxF "$configured/bin/tandreld com.quorvel.private.security.storage.Portcull" "$root/etc/tandrel/entitlements" ||
  fail "the allow-list does not name the daemon"
contains share/tandrel/services/com.quorvel.Feldric.tandreld.service "Program=$configured/bin/tandreld"
if [ "$(id -u)" -eq 0 ]; then
  getcap "$prefix/bin/tandreld" | grep -q cap_net_admin || fail "the daemon lacks cap_net_admin"
fi

cat >"$work/consumer.cpp" <<'CPP'
#include "platform/Result.hpp"
#include "tandrel/BuildInfo.hpp"
#include <cstdio>
int main() {
    tandrel::Result<int> r(2);
    std::printf("%s\n", tandrel::build::kVersion);
    return r.ok() && r.value() == 2 ? 0 : 1;
}
CPP
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
"$cxx" "${sanitize[@]}" $(pkg-config --variable=cxxflags tandrel) -o "$work/consumer" "$work/consumer.cpp" \
  $(pkg-config --define-prefix --cflags --libs tandrel) || fail "no program builds through pkg-config"
LD_LIBRARY_PATH=$prefix/lib "$work/consumer" >/dev/null || fail "the pkg-config program does not run"

# A C program that sees only the installed C header and links only exported symbols.
cp "$source/tests/unit/clientapi/PlainCClient.c" "$work/cconsumer.c"
# shellcheck disable=SC2046
"$cc" "${sanitize[@]}" -std=c11 -Wall -Wextra -Werror -pedantic -c -o "$work/cconsumer.o" "$work/cconsumer.c" \
  $(pkg-config --define-prefix --cflags tandrel) || fail "no C program compiles through pkg-config"
# shellcheck disable=SC2046
"$clinker" "${sanitize[@]}" -o "$work/cconsumer" "$work/cconsumer.o" $(pkg-config --define-prefix --libs tandrel) ||
  fail "no C program links through pkg-config"
printed=$(LD_LIBRARY_PATH=$prefix/lib "$work/cconsumer") || fail "the C program does not run"
grep -qx PairingChallenge <<<"$printed" || fail "the C program printed: $printed"

mkdir "$work/cmake-consumer"
cp "$work/consumer.cpp" "$work/cmake-consumer/"
cat >"$work/cmake-consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(Consumer CXX)
find_package(Tandrel 1 REQUIRED)
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE Tandrel::Tandrel)
CMAKE
cmake -S "$work/cmake-consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_EXE_LINKER_FLAGS="${sanitize[*]}" >/dev/null ||
  fail "find_package(Tandrel) fails"
cmake --build "$work/cmake-build" >/dev/null || fail "no program builds through the CMake package"
LD_LIBRARY_PATH=$prefix/lib "$work/cmake-build/consumer" >/dev/null || fail "the CMake program does not run"
echo "check-install: ok"
