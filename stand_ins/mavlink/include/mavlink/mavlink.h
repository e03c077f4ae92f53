// Everything of the codec: core, signing and every message of the common set and the dialect.
#pragma once

#include "mavlink/mavlink_codec.h"
#include "mavlink/mavlink_signing.h"
#include "mavlink/all_messages.h"
