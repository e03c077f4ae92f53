/*
 * Turns the bytes of an ONNX file into a ModelInfo: the graph's name, node count, weight size and
 * the tensors a caller has to feed or read. readModelInfo parses the protobuf, collects the
 * initializer names first and then passes the remaining graph inputs, and after them the outputs,
 * to describe, which maps the element type through toDataType and turns dimensions into numbers or
 * symbols. The first problem found ends the walk with false and a reason in error.
 */
#include "OnnxModel.hpp"

#include <climits>
#include <set>

#include "ElementTypes.hpp"
#include "onnx/onnx_pb.h"  // with ONNX_ML: the message classes of onnx-ml.proto

namespace gpu_layer {
namespace nvinfer {

namespace {

bool toDataType(int32_t onnxType, nvinfer1::DataType& out) {
  using nvinfer1::DataType;
  switch (onnxType) {
    case onnx::TensorProto::FLOAT:
      out = DataType::kFLOAT;
      return true;
    case onnx::TensorProto::FLOAT16:
      out = DataType::kHALF;
      return true;
    case onnx::TensorProto::BFLOAT16:
      out = DataType::kBF16;
      return true;
    case onnx::TensorProto::INT8:
      out = DataType::kINT8;
      return true;
    case onnx::TensorProto::UINT8:
      out = DataType::kUINT8;
      return true;
    case onnx::TensorProto::INT32:
      out = DataType::kINT32;
      return true;
    case onnx::TensorProto::INT64:
      out = DataType::kINT64;
      return true;
    case onnx::TensorProto::BOOL:
      out = DataType::kBOOL;
      return true;
    default:
      return false;
  }
}

bool describe(const onnx::ValueInfoProto& v, nvinfer1::TensorIOMode mode, TensorInfo& t,
              std::string& error) {
  t.name = v.name();
  t.mode = mode;
  if (t.name.empty()) {
    error = "a model input or output has no name";
    return false;
  }
  if (!v.type().has_tensor_type()) {
    error = "tensor \"" + t.name + "\" is not a tensor";
    return false;
  }
  const auto& tt = v.type().tensor_type();
  if (!toDataType(tt.elem_type(), t.type)) {
    error = "tensor \"" + t.name + "\" has an unsupported element type (ONNX type " +
            std::to_string(tt.elem_type()) + ")";
    return false;
  }
  // An absent shape is refused, while a present shape without dimensions passes as a scalar. The
  // upper bound keeps the loop below inside dims.d.
  if (!tt.has_shape() || tt.shape().dim_size() > nvinfer1::Dims64::MAX_DIMS) {
    error = "tensor \"" + t.name + "\" has no shape of at most 8 dimensions";
    return false;
  }
  t.dims.nbDims = tt.shape().dim_size();
  t.symbols.assign(static_cast<size_t>(t.dims.nbDims), std::string());
  for (int i = 0; i < t.dims.nbDims; ++i) {
    const auto& d = tt.shape().dim(i);
    // Zero is kept as a real size. A negative or missing value becomes -1, and only then is a
    // symbol recorded: [batch, 3, 0] gives dims -1, 3, 0 and symbols "batch", "", "".
    if (d.has_dim_value() && d.dim_value() >= 0) {
      t.dims.d[i] = d.dim_value();
    } else {
      t.dims.d[i] = -1;
      if (d.has_dim_param()) t.symbols[static_cast<size_t>(i)] = d.dim_param();
    }
  }
  t.formatDesc = std::string("Row major linear ") + typeName(t.type) + " format (kLINEAR)";
  return true;
}

// Weights held in typed fields instead of raw_data are counted at four bytes per element: dims 3
// and 4 give 48, no dims give 4.
int64_t initializerBytes(const onnx::TensorProto& t) {
  if (!t.raw_data().empty()) return static_cast<int64_t>(t.raw_data().size());
  int64_t count = 1;
  for (const int64_t d : t.dims()) count *= d;
  return count * 4;
}

}  // namespace

bool readModelInfo(const void* data, size_t size, ModelInfo& out, std::string& error) {
  onnx::ModelProto model;
  // ParseFromArray takes an int length, so the size is bounded before the cast.
  if (data == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX) ||
      !model.ParseFromArray(data, static_cast<int>(size))) {
    error = "the engine bytes are not an ONNX model";
    return false;
  }
  if (!model.has_graph() || model.graph().node_size() == 0) {
    error = "the engine bytes hold no ONNX graph";
    return false;
  }
  const auto& g = model.graph();
  std::set<std::string> initialised;
  // The failures above leave out untouched; the ones below may leave it partly filled.
  out = ModelInfo();
  out.name = g.name();
  out.nodes = g.node_size();
  for (const auto& init : g.initializer()) {
    initialised.insert(init.name());
    out.weightBytes += initializerBytes(init);
  }
  for (const auto& v : g.input()) {
    if (initialised.count(v.name()) != 0) continue;  // older models list weights as inputs
    TensorInfo t;
    if (!describe(v, nvinfer1::TensorIOMode::kINPUT, t, error)) return false;
    out.tensors.push_back(std::move(t));
  }
  // Marks where the outputs begin, so an unchanged size after the next loop means that none was
  // added.
  const size_t inputs = out.tensors.size();
  for (const auto& v : g.output()) {
    TensorInfo t;
    if (!describe(v, nvinfer1::TensorIOMode::kOUTPUT, t, error)) return false;
    out.tensors.push_back(std::move(t));
  }
  if (inputs == 0 || out.tensors.size() == inputs) {
    error = "the ONNX graph has no input or no output tensor";
    return false;
  }
  return true;
}

}  // namespace nvinfer
}  // namespace gpu_layer
