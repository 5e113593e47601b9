#!/bin/sh
# The privileged USB support program exports what its clients look up, under these very names
# (dynamic symbol table, not demangled: a C++ name would not match).
# Usage: exports.sh <VKPrivilegedUSBSupport>
set -eu
symbols=$(nm -D --defined-only "$1")
missing=0
for name in setVKPrivilegedUSBSupportObjectProxy gVKPrivilegedUSBSupportConnection gVKPrivilegedUSBSupportProxy \
    VKPrivilegedUSBSupportErrorHandler QXRUSBDeviceErrorHandler QXRUSBInterfaceErrorHandler \
    VKPrivilegedUSBSupportVersionNumber VKPrivilegedUSBSupportVersionString \
    _QXRestoreErrorForIOReturn createAndLogUSBError createAndLogUSBErrorv; do
    if ! printf '%s\n' "$symbols" | grep -qE "^[0-9a-f]* [A-Za-z] $name(@.*)?\$"; then
        echo "not exported under its C name: $name"
        missing=1
    fi
done
exit $missing
