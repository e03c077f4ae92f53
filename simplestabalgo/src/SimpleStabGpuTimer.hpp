// Stage marks of one frame: eight start and eight stop marks in stage order (preprocessing, the
// two optical-flow passes, then the estimator's reset, filter, hypotheses, select and result
// copy), and per frame which stages were marked and their milliseconds.
#pragma once

#include <cstdint>

#include "simplestabalgo/StabKernels.hpp"

struct SimpleStabGpuTimer {
  enum Stage {
    kPreproc = 0,
    kLkFwd,
    kLkBwd,
    kReset,
    kFilter,
    kHypotheses,
    kSelect,
    kResultCopy,
    kStageCount
  };
  struct Frame {
    uint8_t enabled = 0;
    uint8_t recorded[kStageCount] = {};
    float stageMs[kStageCount] = {};
  };
  simple_stab_cuda::HostEvent start[kStageCount];
  simple_stab_cuda::HostEvent stop[kStageCount];
};
