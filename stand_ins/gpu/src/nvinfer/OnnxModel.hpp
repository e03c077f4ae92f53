// What an engine file (an ONNX model) declares: its I/O tensors with types and shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NvInferRuntime.h"

namespace gpu_layer {
namespace nvinfer {

struct TensorInfo {
  std::string name;
  nvinfer1::TensorIOMode mode = nvinfer1::TensorIOMode::kNONE;
  nvinfer1::DataType type = nvinfer1::DataType::kFLOAT;
  nvinfer1::Dims64 dims{};           // -1 for a dynamic dimension
  std::vector<std::string> symbols;  // the symbolic name of each dynamic dimension, or ""
  std::string formatDesc;
};

struct ModelInfo {
  std::string name;
  std::vector<TensorInfo> tensors;  // inputs in model order, then outputs in model order
  int32_t nodes = 0;
  int64_t weightBytes = 0;
};

// Reads the model's I/O from ONNX bytes. False with a reason for anything this layer cannot run
// (not ONNX, no graph, no input or output, an element type or rank it does not support).
bool readModelInfo(const void* data, size_t size, ModelInfo& out, std::string& error);

}  // namespace nvinfer
}  // namespace gpu_layer
