// Stage clocks of one tracked frame, shared by both track forms.
#pragma once

#include <chrono>

#include "tracking_runtime/cuda_runtime_backend.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

struct CudaRuntimeBackend::FrameClocks {
  std::chrono::steady_clock::time_point total_start;
  double crop = 0, feat = 0, proj = 0, clf = 0, fft = 0, train = 0;
  GpuTrackTimings gpu;
};

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
