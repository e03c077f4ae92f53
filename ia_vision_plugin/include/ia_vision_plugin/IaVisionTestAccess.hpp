// Test seam of the AI vision plugin library. Tests reach an instance created through the plugin
// loader (they do not link the library): they look these C functions up in the library that
// defines the instance (dlsym) and pass the instance in.
#pragma once

#include <cstdint>

class IAlgoPlugin;

extern "C" {

struct IaVisionTestSnapshot {
  uint64_t frameCounter;
  uint64_t skippedFrames;
  uint64_t cacheHits;
  int engineReady;
  int buildInFlight;
  int detectorMode;  // 0 detection, 1 segmentation
  int detectorInitialized;
};

// Copies the state; false when the plugin is not an AI vision instance.
typedef bool (*IaVisionTestSnapshotFn)(IAlgoPlugin* plugin, IaVisionTestSnapshot* out);
// Replaces the steady clock that paces engine build retries; a null source restores the real
// clock.
typedef bool (*IaVisionTestSetClockFn)(IAlgoPlugin* plugin, int64_t (*source)(void* context),
                                       void* context);

bool ia_vision_test_snapshot(IAlgoPlugin* plugin, IaVisionTestSnapshot* out);
bool ia_vision_test_set_clock(IAlgoPlugin* plugin, int64_t (*source)(void* context), void* context);
}
