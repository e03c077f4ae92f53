// State of the filter trainer, shared by its source units.
#pragma once

#include <cstddef>

#include "cuda_runtime_api.h"
#include "tracking_runtime/cuda_filter_trainer.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

struct CudaFilterTrainer::Impl {
  float* features = nullptr;
  float* labels = nullptr;
  float* sample_weights = nullptr;
  float* filter = nullptr;  // f0, then f0 + delta
  float* response = nullptr;
  float* activation_grad = nullptr;
  float* weighted_response = nullptr;
  float* x = nullptr;  // the update delta
  float* r = nullptr;
  float* r_prev = nullptr;
  float* p = nullptr;
  float* q = nullptr;
  double* scalar = nullptr;  // rho, rho2 then p.q, rho of the previous iteration
  float* filter_host = nullptr;
  double* scalar_host = nullptr;
  cudaStream_t stream = nullptr;
  bool low_priority_stream = false;

  size_t features_bytes = 0;
  size_t labels_bytes = 0;
  size_t sample_weights_bytes = 0;
  size_t filter_bytes = 0;
  size_t map_bytes = 0;
  size_t vector_bytes = 0;
  size_t scalar_bytes = 0;
};

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
