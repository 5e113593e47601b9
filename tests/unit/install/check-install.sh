#!/usr/bin/env bash
# Installs the build into a staging root (DESTDIR) and checks what a system gets from it: programs,
# units, the protected root, the allow-list, the service description, the daemon's capability,
# only the public headers, and a library that C++ and C programs can be built against through
# pkg-config, and C++ ones through CMake, binding only to the library's public symbols, whose
# version holds exactly what the installed headers declare.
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
# The public headers and nothing else of the library's.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./tandrel/TDTypes.hpp ./tandrel/Tandrel.hpp ./tandrel/TandrelUtilities.h " ] ||
  fail "installed headers are not the public ones alone: $headers"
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

# A client program on the installed headers alone, with what it can use without a daemon.
cat >"$work/client.cpp" <<'CPP'
#include <Tandrel.hpp>

#include <cstdio>
#include <future>

int main() {
    std::optional<TDError> error;
    if (TDDeviceWakeupToken::createFromData(TDBytes{'n', 'o'}, error) || !error || error->description().empty()) return 1;
    TDUUID uuid{};
    uuid.bytes[15] = 1;
    if (uuid.text() != "00000000-0000-0000-0000-000000000001") return 2;
    TDQueue queue("consumer");
    std::promise<bool> ran;
    queue.async([&] { ran.set_value(queue.isCurrent()); });
    if (!ran.get_future().get()) return 3;
    TDConnectableDeviceBrowser browser(queue, [](TDConnectableDevice) {});
    if (browser.state() != TDConnectableDeviceBrowserState::initial) return 4;
    TDValue::Dictionary options{{"key", TDValue(std::int64_t{1})}, {"list", TDValue::Array{"a", true, 2.5}}};
    if (options.at("list").get<TDValue::Array>()->size() != 3) return 5;
    // Without a wireless station interface (or CAP_NET_ADMIN) the start is only logged.
    WiFiKeepAlive keepAlive("install check");
    WiFiKeepAlive copy = keepAlive;
    if (copy.underlyingObject() != keepAlive.underlyingObject()) return 6;
    copy.cancel();
    keepAlive.cancel();
    if (InterfaceIndexCorrespondsToQuorvelNCMInterface(-1)) return 7;
    auto identity = CertificateManager::shared();
    if (identity.rawPublicKey() || identity.createCertificate("HostTunnelCertificate")) return 8;
    auto publicKey = identity.rawPublicKey();
    auto certificate = identity.certificate();
    if (!publicKey || !certificate || publicKey->empty() || publicKey->front() != 0x30) return 9;
    std::printf("%s %s\n", TDConnectableDeviceStateKeyConnectionState, reinterpret_cast<const char*>(TandrelVersionString));
    return 0;
}
CPP
# Programs built on the installed library may bind to its public symbols only.
public_only() {
  local symbols
  symbols=$(objdump -T "$1") || fail "cannot read the symbols of $1"
  ! grep -q TANDREL_PRIVATE <<<"$symbols" || fail "$1 binds to the library's internals"
  grep -q TANDREL_1 <<<"$symbols" || fail "$1 binds to nothing of the library's"
}
# The staged files as a system installed at the configured prefix would show them.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
# The C++ line of the README as it stands, with the build's compiler (and sanitizer runtimes).
readme_line=$(grep -m1 '^c++ -o client client.cpp ' "$source/README.md") || fail "the README shows no C++ build line"
(cd "$work" && eval "\"\$cxx\" \"\${sanitize[@]}\" ${readme_line#c++ }") || fail "the README's line builds no program: $readme_line"
public_only "$work/client"
LD_LIBRARY_PATH=$prefix/lib "$work/client" >/dev/null || fail "the pkg-config program does not run"
# Compilers default to an older standard (g++ 12: C++17); the flags carry the one the headers need.
if command -v g++ >/dev/null; then
  # shellcheck disable=SC2046
  g++ -fsyntax-only "$work/client.cpp" $(pkg-config --cflags tandrel) || fail "g++ does not compile the header through pkg-config"
fi
# The version holds what the installed headers declare, nothing more and nothing less.
ast_cxx=$cxx
"$ast_cxx" --version | grep -q clang || ast_cxx=clang++
"$source/tests/unit/install/public-symbols.py" "$ast_cxx" "$prefix/include/tandrel" "$prefix/lib/libTandrel.so" ||
  fail "the public symbol version differs from the installed declarations"

# A C program that sees only the installed C header and links only exported symbols.
cp "$source/tests/unit/clientapi/PlainCClient.c" "$work/cconsumer.c"
# shellcheck disable=SC2046
"$cc" "${sanitize[@]}" -std=c11 -Wall -Wextra -Werror -pedantic -c -o "$work/cconsumer.o" "$work/cconsumer.c" \
  $(pkg-config --cflags tandrel-c) || fail "no C program compiles through pkg-config"
# shellcheck disable=SC2046
"$clinker" "${sanitize[@]}" -o "$work/cconsumer" "$work/cconsumer.o" $(pkg-config --libs tandrel-c) ||
  fail "no C program links through pkg-config"
public_only "$work/cconsumer"
printed=$(LD_LIBRARY_PATH=$prefix/lib "$work/cconsumer") || fail "the C program does not run"
grep -qx PairingChallenge <<<"$printed" || fail "the C program printed: $printed"

mkdir "$work/cmake-consumer"
cp "$work/client.cpp" "$work/cmake-consumer/consumer.cpp"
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
public_only "$work/cmake-build/consumer"
LD_LIBRARY_PATH=$prefix/lib "$work/cmake-build/consumer" >/dev/null || fail "the CMake program does not run"
echo "check-install: ok"
