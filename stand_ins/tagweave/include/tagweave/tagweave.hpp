// The KLV library: MISB ST 0601 / ST 0903 items, sets, packet builder and decoder.
#pragma once

#include "tagweave/CompositeBuilder.hpp"
#include "tagweave/KLVNode.hpp"
#include "tagweave/KLVRegistry.hpp"
#include "tagweave/KlvDecoder.hpp"
#include "tagweave/misb_st0601.hpp"
#include "tagweave/misb_st0903.hpp"
