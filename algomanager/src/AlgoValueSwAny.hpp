// Conversion of plugin output values into the JSON objects written to the frame registry.
#pragma once

#include "SwAny.h"
#include "algomanager/IAlgoPlugin.hpp"

// The value as an SwAny holding an SwJsonObject: an object value as it is, anything else
// wrapped as {"value": ...}.
SwAny algoValueToSwAny(const AlgoValue& value);
