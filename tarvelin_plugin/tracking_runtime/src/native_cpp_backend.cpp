/*
 * Puts one tracker interface in front of an ATOM runtime backend that is picked by normalised
 * name, and forwards calls to it. The choice is made in the constructor, and updateConfig repeats
 * it only while there is no backend. Without one, the tracking calls return false and put the
 * rejected name in the status string if the caller passed one. The config, name and cancel flag
 * are kept here too, so that a backend built later starts from them.
 */
#include "tracking_runtime/native_cpp_backend.hpp"

#include <cctype>
#include <utility>

#include "tracking_runtime/cuda_runtime_backend.hpp"

namespace brisal_tracker::tracking_runtime::parameter::atom {

tracker::atom::NativeCppBackend::Config parameters() {
  return {};
}

}  // namespace brisal_tracker::tracking_runtime::parameter::atom

namespace brisal_tracker::tracking_runtime::tracker::atom {

std::string normalize_backend_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Whitespace is dropped wherever it stands, not just at the ends: "CUDA Non Torch" becomes
    // "cudanontorch", which create_runtime_backend accepts.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// Returns null for an unknown name and leaves the reporting to the caller. An empty name, or one
// made only of whitespace, selects CUDA.
std::unique_ptr<AtomRuntimeBackend> create_runtime_backend(NativeCppBackend::Config config) {
  const std::string name = normalize_backend_name(config.runtime_backend);
  if (name.empty() || name == "cuda" || name == "non_torch" || name == "nontorch" ||
      name == "cuda_non_torch" || name == "cudanontorch")
    return std::make_unique<CudaRuntimeBackend>(std::move(config));
  return nullptr;
}

namespace {
std::string name_or_cuda(const std::string& runtime_backend) {
  std::string name = normalize_backend_name(runtime_backend);
  return name.empty() ? std::string("cuda") : name;
}
}  // namespace

// The name is read from config_ because the parameter has already been moved from, so config_ must
// be declared before backendName_.
NativeCppBackend::NativeCppBackend(Config config)
    : config_(std::move(config)), backendName_(normalize_backend_name(config_.runtime_backend)) {
  backend_ = create_runtime_backend(config_);
  if (backendName_.empty()) backendName_ = "cuda";
}

NativeCppBackend::~NativeCppBackend() {
  backend_.reset();
}

bool NativeCppBackend::initialize(const cv::Mat& image, const cv::Rect& box, std::string* status) {
  if (backend_) return backend_->initialize(image, box, status);
  if (status) *status = "unsupported ATOM runtime backend: " + backendName_;
  return false;
}

bool NativeCppBackend::track(const cv::Mat& image, base::BBox* box, float* score,
                             std::string* status) {
  if (backend_) return backend_->track(image, box, score, status);
  if (status) *status = "unsupported_backend_" + backendName_;
  return false;
}

bool NativeCppBackend::track(const std::shared_ptr<vision::VisionPicture>& picture,
                             float view_scale_x, float view_scale_y, int view_width,
                             int view_height, base::BBox* box, float* score, std::string* status) {
  if (backend_)
    return backend_->track(picture, view_scale_x, view_scale_y, view_width, view_height, box, score,
                           status);
  if (status) *status = "unsupported_backend_" + backendName_;
  return false;
}

bool NativeCppBackend::teleport(const base::BBox& box, base::BBox* newBox, std::string* status) {
  if (backend_) return backend_->teleport(box, newBox, status);
  if (status) *status = "unsupported_backend_" + backendName_;
  return false;
}

bool NativeCppBackend::zoomChanged(float scaleFactor, base::BBox* newBox, std::string* status) {
  if (backend_) return backend_->zoomChanged(scaleFactor, newBox, status);
  if (status) *status = "unsupported_backend_" + backendName_;
  return false;
}

bool NativeCppBackend::updateConfig(Config config, std::string* status) {
  std::string note;
  const std::string requested = normalize_backend_name(config.runtime_backend);
  // Names are compared as normalised text, so "nontorch" counts as a change from "cuda" although
  // both select the same class. The old name is put back and the other settings still go through.
  if (!requested.empty() && requested != backendName_) {
    note = "runtime_backend requires reinit";
    config.runtime_backend = config_.runtime_backend;
  }
  if (backend_) {
    std::string text;
    // config_ and backendName_ change only after the backend accepts, so a refusal leaves the last
    // accepted values in place.
    if (!backend_->updateConfig(&config, &text)) {
      if (status) *status = text;
      return false;
    }
    config_ = std::move(config);
    backendName_ = name_or_cuda(config_.runtime_backend);
    if (status) {
      *status = note;
      if (!text.empty()) {
        if (!status->empty()) *status += "; ";
        *status += text;
      }
    }
    return true;
  }
  config_ = std::move(config);
  backendName_ = name_or_cuda(config_.runtime_backend);
  // An empty requested name passes the check above, so it can replace an unsupported name and give
  // a CUDA backend here.
  backend_ = create_runtime_backend(config_);
  // The new backend has not seen earlier setCancelFlag calls, so it gets the stored flag.
  if (backend_) backend_->setCancelFlag(cancel_);
  if (status) *status = note;
  return backend_ != nullptr;
}

void NativeCppBackend::setCancelFlag(CancelFlag cancel) {
  cancel_ = std::move(cancel);
  if (backend_) backend_->setCancelFlag(cancel_);
}

void NativeCppBackend::holdLearning(bool held) {
  if (backend_) backend_->holdLearning(held);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
