/*
 * Exposes the build's internal flag through a function with C linkage.
 */
#include "platform/deviceprops/BuildVariant.hpp"

#include "tandrel/BuildInfo.hpp"

extern "C" bool _TDIsQuorvelInternal(void) { return tandrel::build::kInternalBuild; }
