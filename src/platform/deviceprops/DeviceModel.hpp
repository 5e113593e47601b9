#pragma once

#include <string_view>

namespace tandrel {

enum class DeviceModelKind { wristWorn, otherDevice, unknown };

// What a device's model code names: a wrist-worn device (any text starting with "Wristel"),
// a device of another family (a code such as "Tablet8,1"), or nothing this host knows.
DeviceModelKind deviceModelKind(std::string_view modelCode);

}  // namespace tandrel
