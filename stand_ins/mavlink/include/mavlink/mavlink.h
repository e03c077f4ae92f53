// Everything of the codec: core plus every message of the common set and the payload dialect.
#pragma once

#include "mavlink/mavlink_codec.h"
#include "mavlink/all_messages.h"
