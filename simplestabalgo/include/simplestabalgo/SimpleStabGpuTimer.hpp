// Stage marks of one frame: eight start and eight stop marks in stage order (preprocessing, the
// two optical-flow passes, then the estimator's reset, filter, hypotheses, select and result
// copy), and per frame which stages were marked and their milliseconds. An untimed frame reads
// no clock at all.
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

  void begin(Stage s, Frame& frame) {
    if (frame.enabled == 0) return;
    start[s].record();
    frame.recorded[s] = 1;
  }
  void end(Stage s, const Frame& frame) {
    if (frame.enabled != 0) stop[s].record();
  }
  // The milliseconds of every stage the frame marked; the others stay as they are.
  void collect(Frame& frame) const {
    if (frame.enabled == 0) return;
    for (int s = 0; s < kStageCount; ++s) {
      float ms = 0.0f;
      if (frame.recorded[s] && simple_stab_cuda::elapsedMs(start[s], stop[s], &ms)) {
        frame.stageMs[s] = ms;
      }
    }
  }
  // The registration time: every stage but the preprocessing.
  static double estimatorMs(const Frame& frame) {
    double sum = 0.0;
    for (int s = kLkFwd; s < kStageCount; ++s) sum += frame.stageMs[s];
    return sum;
  }
};
