#!/bin/sh
# The privileged USB support program exports what its clients use (dynamic symbol table).
# Usage: exports.sh <VKPrivilegedUSBSupport>
set -eu
symbols=$(nm -D --defined-only -C "$1")
missing=0
for name in setVKPrivilegedUSBSupportObjectProxy gVKPrivilegedUSBSupportConnection gVKPrivilegedUSBSupportProxy \
    VKPrivilegedUSBSupportErrorHandler QXRUSBDeviceErrorHandler QXRUSBInterfaceErrorHandler \
    VKPrivilegedUSBSupportVersionNumber VKPrivilegedUSBSupportVersionString \
    'tandrel::createAndLogUSBErrorv' 'tandrel::createAndLogUSBError' 'tandrel::QXRestoreErrorForIOReturn'; do
    # The name whole: followed by the end, its arguments or an ABI tag.
    if ! printf '%s\n' "$symbols" | grep -qE " $name(\$|\(|\[)"; then
        echo "not exported: $name"
        missing=1
    fi
done
exit $missing
