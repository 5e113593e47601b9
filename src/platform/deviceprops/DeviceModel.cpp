/*
 * Classifies a model code by its text alone; the prefix test runs first, so "Wristel" without
 * numbers still counts as wrist-worn.
 */
#include "platform/deviceprops/DeviceModel.hpp"

namespace tandrel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A model code is a family name followed by "<major>,<minor>", for example "Wristel6,2".
bool looksLikeModelCode(std::string_view code) {
    std::size_t i = 0;
    while (i < code.size() && isLetter(code[i])) ++i;
    if (i == 0) return false;
    std::size_t major = i;
    while (i < code.size() && isDigit(code[i])) ++i;
    if (i == major || i == code.size() || code[i] != ',') return false;
    std::size_t minor = ++i;
    while (i < code.size() && isDigit(code[i])) ++i;
    // Needs a digit after the comma and nothing after the digits: "Tablet8,1" ends with minor 8
    // and i 9, its size, while "Tablet8," and "Tablet8,1x" fail.
    return i > minor && i == code.size();
}

}  // namespace

DeviceModelKind deviceModelKind(std::string_view modelCode) {
    if (modelCode.starts_with("Wristel")) return DeviceModelKind::wristWorn;
    return looksLikeModelCode(modelCode) ? DeviceModelKind::otherDevice : DeviceModelKind::unknown;
}

}  // namespace tandrel
