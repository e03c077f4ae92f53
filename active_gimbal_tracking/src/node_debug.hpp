// The node's debug trace: one info line on the logger "debug_logger", written only while a debug
// flag of the node is on, built with stream formatting only then.
#pragma once

#include <sstream>

#define AGT_DEBUG(expr)                                      \
  do {                                                       \
    if (debugEnabled_()) {                                   \
      std::ostringstream agtDebugStream_;                    \
      agtDebugStream_ << expr;                               \
      debugLine_(__FILE__, __LINE__, agtDebugStream_.str()); \
    }                                                        \
  } while (0)
