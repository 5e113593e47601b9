#!/usr/bin/env bash
# Installs the build under a prefix of its own, as a newcomer would (`cmake --install --prefix`),
# and checks what it gets: programs, units, the protected root, the allow-list, the service
# descriptions, the daemon's capability, only the public headers, every file under the prefix,
# and a library that C++ and C programs build against through pkg-config from that prefix
# alone, and C++ ones through CMake, binding only to the library's public symbols, whose version
# holds exactly what the installed headers declare. As root, the README's client program then
# browses through a daemon the library starts from the prefix, served by the prefix's storage
# helper: each finds its files under the prefix, none under the configured one.
set -euo pipefail
build=$1
source=$(cd "$(dirname "$0")/../../.." && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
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
work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-install.XXXXXX")
helper_pid=""
daemon_pid=""
cleanup() {
  local status=$?
  set +e
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

# Every file under the prefix, whatever the configured one: units, tmpfiles, sysusers and the
# configuration included. Staged into an empty root, nothing may land beside the prefix.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /opt/tandrel-check >"$work/staged.log" 2>&1 ||
  { cat "$work/staged.log"; fail "the staged install failed"; }
outside=$(cd "$stage" && find . ! -type d ! -path "./opt/tandrel-check/*")
[ -z "$outside" ] || fail "a staged install put files outside its prefix: $outside"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "the install failed"; }
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "files installed outside $prefix: $outside"

has() { [ -e "$prefix/$1" ] || fail "missing $1"; }
contains() { grep -qxF "$2" "$prefix/$1" || fail "$1 lacks: $2"; }

has bin/tandreld
has libexec/TandrelCorlithHelper
has libexec/halcyd
# The public headers and nothing else of the library's.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./tandrel/TDTypes.hpp ./tandrel/Tandrel.hpp ./tandrel/TandrelUtilities.h " ] ||
  fail "installed headers are not the public ones alone: $headers"
# What names a program names the prefix installed to, not the configured one.
contains lib/systemd/user/tandreld.socket "ListenSequentialPacket=%t/tandrel/com.quorvel.Feldric.tandreld"
contains lib/systemd/user/tandreld.service "ExecStart=$prefix/bin/tandreld"
contains lib/systemd/system/TandrelCorlithHelper.socket "ListenSequentialPacket=/run/tandrel/com.quorvel.dt.TandrelCorlithHelper"
contains lib/systemd/system/TandrelCorlithHelper.service "ExecStart=$prefix/libexec/TandrelCorlithHelper"
contains lib/systemd/system/halcyd.socket "ListenSequentialPacket=/run/tandrel/com.quorvel.halcyd.feldric"
contains lib/systemd/system/halcyd.service "ExecStart=$prefix/libexec/halcyd --allow-group tandrel"
# Services that hold a descriptor per client or device get far more than the default 1,024.
for unit in user/tandreld.service system/TandrelCorlithHelper.service system/halcyd.service; do
  contains "lib/systemd/$unit" "LimitNOFILE=65536"
done
contains lib/systemd/user/com.quorvel.VKRemoteServiceSupport.service "ExecStart=$prefix/libexec/VKRemoteServiceSupport"
contains lib/systemd/system/com.quorvel.velkor.VKPrivilegedUSBSupport.service "ExecStart=$prefix/libexec/VKPrivilegedUSBSupport"
contains lib/tmpfiles.d/tandrel.conf "d /var/db/portcull 0700 root root -"
contains lib/sysusers.d/tandrel.conf "g tandrel -"
contains etc/tandrel/entitlements "$prefix/bin/tandreld com.quorvel.private.security.storage.Portcull"
contains share/tandrel/services/com.quorvel.Feldric.tandreld.service "Program=$prefix/bin/tandreld"
contains share/tandrel/services/com.quorvel.VKRemoteServiceSupport.service "Program=$prefix/libexec/VKRemoteServiceSupport"
contains lib/tandrel/WispServices/tandreld.wisp/Contents/ServiceInfo.plist "	<string>$prefix/bin/tandreld</string>"
if [ "$(id -u)" -eq 0 ]; then
  getcap "$prefix/bin/tandreld" | grep -q cap_net_admin || fail "the daemon lacks cap_net_admin"
fi

# A client program on the installed headers alone, with what it can use without a daemon, and
# with "browse" a listing through the daemon.
cat >"$work/client.cpp" <<'CPP'
#include <tandrel/Tandrel.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>

static int browse() {
    TDQueue queue("browse");
    std::promise<std::optional<TDError>> ended;
    TDConnectableDeviceBrowser browser(queue, [](TDConnectableDevice) {},
                                       [&](std::optional<TDError> error) { ended.set_value(error); });
    browser.startBrowsingForCurrentDevices();
    auto result = ended.get_future();
    if (result.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        std::puts("BROWSE did not end");
        return 20;
    }
    if (auto error = result.get()) {
        std::printf("BROWSE failed: %s\n", error->description().c_str());
        return 21;
    }
    std::puts("BROWSED");
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "browse") == 0) return browse();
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
# Older programs spell the include without the folder.
sed 's|#include <tandrel/Tandrel.hpp>|#include <Tandrel.hpp>|' "$work/client.cpp" >"$work/older-client.cpp"
# Programs built on the installed library may bind to its public symbols only.
public_only() {
  local symbols
  symbols=$(objdump -T "$1") || fail "cannot read the symbols of $1"
  ! grep -q TANDREL_PRIVATE <<<"$symbols" || fail "$1 binds to the library's internals"
  grep -q TANDREL_1 <<<"$symbols" || fail "$1 binds to nothing of the library's"
}
# pkg-config sees the prefix's files and nothing else: not the build tree, not /usr/local.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=""
unset PKG_CONFIG_SYSROOT_DIR LD_LIBRARY_PATH CPATH CPLUS_INCLUDE_PATH C_INCLUDE_PATH LIBRARY_PATH
for flag in $(pkg-config --cflags --libs tandrel); do
  case $flag in
    -I*|-L*) dir=$(realpath -m "${flag:2}")
      [[ $dir == "$prefix"/* ]] || fail "pkg-config names $dir, outside $prefix" ;;
  esac
done
# The README's line for a private prefix as it stands, with the build's compiler (and sanitizer
# runtimes), which must find the installed headers and library by itself.
readme_line=$(grep -m1 '^c++ -o client client.cpp .*rpath' "$source/README.md") ||
  fail "the README shows no C++ build line for a private prefix"
(cd "$work" && eval "\"\$cxx\" \"\${sanitize[@]}\" -MD -MF client.d ${readme_line#c++ }") ||
  fail "the README's line builds no program: $readme_line"
used=$(grep -oE '[^ ]*/(Tandrel|TDTypes|TandrelUtilities)\.h(pp)?' "$work/client.d") || fail "the program was built without the installed headers"
for header in $used; do
  [[ $(realpath "$header") == "$prefix"/* ]] || fail "the program was built with $header, outside $prefix"
done
public_only "$work/client"
loaded=$(ldd "$work/client" | sed -n 's/^\s*libTandrel\.so\.1 => \([^ ]*\).*/\1/p')
[ "$(realpath "$loaded")" = "$(realpath "$prefix/lib/libTandrel.so.1")" ] || fail "the program loads the library from '$loaded'"
"$work/client" >/dev/null || fail "the pkg-config program does not run"
# Compilers default to an older standard (g++ 12: C++17); the flags carry the one the headers need.
if command -v g++ >/dev/null; then
  for program in client.cpp older-client.cpp; do
    # shellcheck disable=SC2046
    g++ -fsyntax-only "$work/$program" $(pkg-config --cflags tandrel) || fail "g++ does not compile $program through pkg-config"
  done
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
cp "$work/older-client.cpp" "$work/cmake-consumer/consumer.cpp"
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

if [ "$(id -u)" -ne 0 ]; then
  echo "check-install: ok (the browse through the prefix's daemon needs root: skipped)"
  exit 0
fi
# The prefix's storage helper as root, with a runtime folder and protected root of the test's
# own but the allow-list it finds beside its library. The client runs as a user, in a network of
# its own, and starts the daemon its library finds beside itself; that daemon holds its file
# capability, so the loader finds its library only as the README says, through ldconfig: here a
# cache of the test's own, seen only by the client and the daemon. Nothing names a file of the
# prefix for them.
user=65534
unset TANDREL_ENTITLEMENTS_FILE TANDREL_SERVICE_DIRS TANDREL_SERVICE_MANAGER XDG_CONFIG_HOME
chmod 755 "$work"
mkdir -p "$work/run" "$work/protected" "$work/home" "$work/xdg"
chmod 700 "$work/protected" "$work/home" "$work/xdg"
chown "$user:$user" "$work/home" "$work/xdg"
export TANDREL_SYSTEM_RUNTIME_DIR=$work/run HOME=$work/home XDG_RUNTIME_DIR=$work/xdg TANDREL_LOG_STDERR=1 \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
printf 'include /etc/ld.so.conf\n%s\n' "$prefix/lib" >"$work/ld.so.conf"
ldconfig -X -C "$work/ld.so.cache" -f "$work/ld.so.conf" || fail "ldconfig cannot register $prefix/lib"
TANDREL_CORLITH_ROOT=$work/protected "$prefix/libexec/TandrelCorlithHelper" 2>"$work/helper.log" &
helper_pid=$!
accepts() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])' "$1" 2>/dev/null
}
helper_socket=$work/run/com.quorvel.dt.TandrelCorlithHelper
for _ in $(seq 600); do
  accepts "$helper_socket" && break
  kill -0 "$helper_pid" 2>/dev/null || break
  sleep 0.1
done
accepts "$helper_socket" || { cat "$work/helper.log"; fail "the prefix's storage helper did not start"; }
status=0
timeout 180 unshare --mount --net sh -c 'mount --bind "$1" /etc/ld.so.cache && ip link set lo up &&
  exec setpriv --reuid="$2" --regid="$2" --clear-groups "$3" browse' sh "$work/ld.so.cache" "$user" "$work/client" \
  >"$work/browse.out" 2>"$work/browse.log" || status=$?
pidfile=$work/xdg/tandrel/com.quorvel.Feldric.tandreld.pid
if [ -s "$pidfile" ]; then daemon_pid=$(head -n 1 "$pidfile"); fi
if [ $status -ne 0 ] || ! grep -qx BROWSED "$work/browse.out"; then
  cat "$work/browse.out" "$work/browse.log" "$work/helper.log" >&2
  fail "the client on the prefix did not browse through its daemon (status $status)"
fi
[ -n "$daemon_pid" ] && [ "$(readlink "/proc/$daemon_pid/exe")" = "$prefix/bin/tandreld" ] ||
  fail "the daemon that answered is not $prefix/bin/tandreld"
if grep -E 'does not exist at its expected path|extremely impaired|running from path other than' "$work/browse.log" >&2; then
  fail "the client on the prefix looked for its files elsewhere"
fi
echo "check-install: ok"
