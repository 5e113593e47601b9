#pragma once

// True when this build allows internal security policies. Fixed when the library is built
// (the TANDREL_INTERNAL_BUILD option); nothing at run time changes it.
extern "C" bool _TDIsQuorvelInternal(void);
