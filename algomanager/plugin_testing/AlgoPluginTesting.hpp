// Helpers for tests of algorithm plugin libraries loaded through the catalogue: pictures made
// from BGR images, and the lookup of a plugin library's test seam functions.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "algomanager/IAlgoPlugin.hpp"
#include "vision/VisionPicture.hpp"

namespace algo_plugin_testing {

// A picture holding an 8-bit BGR image (even width and height), converted with the imaging
// layer's colour convention (full-range BT.601), so getBGR gives the image back within rounding.
inline std::shared_ptr<vision::VisionPicture> pictureFromBgr(const cv::Mat& bgr) {
  if (bgr.type() != CV_8UC3 || bgr.cols % 2 != 0 || bgr.rows % 2 != 0) {
    throw std::invalid_argument("pictureFromBgr: even-sized 8-bit BGR image expected");
  }
  cv::Mat ycrcb;
  cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
  cv::Mat planes[3];
  cv::split(ycrcb, planes);
  cv::Mat cr, cb;
  cv::resize(planes[1], cr, cv::Size(bgr.cols / 2, bgr.rows / 2), 0, 0, cv::INTER_AREA);
  cv::resize(planes[2], cb, cv::Size(bgr.cols / 2, bgr.rows / 2), 0, 0, cv::INTER_AREA);
  cv::Mat uv;
  cv::merge(std::vector<cv::Mat>{cb, cr}, uv);  // NV12: U (Cb) then V (Cr)
  auto picture = vision::VisionPicture::create(static_cast<uint32_t>(bgr.cols),
                                               static_cast<uint32_t>(bgr.rows));
  if (!picture || !picture->writeNv12(planes[0].data, planes[0].step, uv.data, uv.step)) {
    throw std::runtime_error("pictureFromBgr: picture could not be written");
  }
  return picture;
}

// A steady clock for a plugin's replaceable clock source (algo_plugin::SteadyClock), advanced by
// the test; it starts far from 0, which plugins read as "no time yet".
struct FakeClock {
  std::atomic<int64_t> ns{1'000'000'000'000};
  void advanceMs(double ms) { ns += static_cast<int64_t>(ms * 1e6); }
  static int64_t read(void* self) { return static_cast<FakeClock*>(self)->ns.load(); }
};

// The detections of the first "detection.v1" output among `outputs`, read back member by
// member (the payload's order: x, y, w, h, class_id, class_name, class_info, tracker_id, score);
// nothing when there is no such output.
inline std::optional<std::vector<DetectionResult::Det>> detectionsOf(
    const std::vector<AlgoOutput>& outputs) {
  for (const AlgoOutput& output : outputs) {
    if (output.type != "detection.v1") continue;
    std::vector<DetectionResult::Det> list;
    for (const AlgoValue& element : output.value.asObject().at(0).second.asArray()) {
      const AlgoObject& o = element.asObject();
      DetectionResult::Det d;
      d.x = static_cast<int32_t>(o.at(0).second.asInt());
      d.y = static_cast<int32_t>(o.at(1).second.asInt());
      d.w = static_cast<int32_t>(o.at(2).second.asInt());
      d.h = static_cast<int32_t>(o.at(3).second.asInt());
      d.class_id = static_cast<int32_t>(o.at(4).second.asInt());
      d.class_name = o.at(5).second.asString();
      d.class_info = o.at(6).second.asString();
      d.tracker_id = static_cast<int32_t>(o.at(7).second.asInt());
      d.score = static_cast<float>(o.at(8).second.asDouble());
      list.push_back(std::move(d));
    }
    return list;
  }
  return std::nullopt;
}

// A function exported by the library that defines `plugin`'s class (found from the object's
// virtual table), or null.
template <typename Fn>
Fn pluginSymbol(const IAlgoPlugin& plugin, const char* name) {
  const void* vtable = *reinterpret_cast<const void* const*>(&plugin);
  Dl_info info{};
  if (dladdr(vtable, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);  // balances this dlopen; the loader's reference keeps the library
  Fn fn = nullptr;
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

}  // namespace algo_plugin_testing
