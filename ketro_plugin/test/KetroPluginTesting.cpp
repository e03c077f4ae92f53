/*
 * Drives one KetroAlgo instance with single pictures and reads back its state. Calls to init() and
 * update() wrap the picture in the list the plugin expects and return its outputs with the success
 * flag. The text, number and box readers each fetch and parse the whole property report again, so
 * two reads in a row may see different states while the plugin is working.
 */
#include "KetroPluginTesting.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "AlgoPluginCatalog.hpp"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "rclcpp/logging.hpp"

namespace ketro_test {

namespace {

AlgoPluginCatalog& catalog() {
  static AlgoPluginCatalog instance;
  static std::once_flag built;
  // The catalogue is built on first use and shared by all instances; call_once also makes threads
  // that arrive meanwhile wait for the finished build.
  std::call_once(built, [] { instance.rebuild(rclcpp::get_logger("ketro_test"), false); });
  return instance;
}

}  // namespace

Plugin::Plugin() {
  plugin_ = catalog().createSharedInstance("KetroAlgo");
  if (!plugin_) throw std::runtime_error("KetroAlgo is not in the catalogue");
  plugin_->getUuid();
  plugin_->getName();
  plugin_->getOutputDeclarations();
}

std::vector<AlgoOutput> Plugin::init(const std::shared_ptr<vision::VisionPicture>& picture,
                                     const cv::Rect& box, bool* ok) {
  BBox roi;
  roi.x = box.x;
  roi.y = box.y;
  roi.w = box.width;
  roi.h = box.height;
  bool flag = true;
  AlgoPictureList pictures;
  // A null picture becomes an empty list, so a test can try a call without a frame.
  if (picture) pictures.push_back(picture);
  auto out = plugin_->init(pictures, roi, &flag);
  if (ok != nullptr) *ok = flag;
  return out;
}

std::vector<AlgoOutput> Plugin::update(const std::shared_ptr<vision::VisionPicture>& picture,
                                       bool* ok) {
  bool flag = true;
  AlgoPictureList pictures;
  if (picture) pictures.push_back(picture);
  auto out = plugin_->update(pictures, &flag);
  if (ok != nullptr) *ok = flag;
  return out;
}

std::vector<AlgoOutput> Plugin::updateUntilInstalled(
    const std::shared_ptr<vision::VisionPicture>& picture) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<AlgoOutput> out;
  // Sleeps alone add up to 4000 * 5 ms = 20 s, so both limits are alike. Any status other than
  // warming up ends the loop, a failure too, so callers should check status() afterwards.
  for (int i = 0; i < 4000; ++i) {
    out = update(picture);
    if (status() != "update_skip_warming_up") break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

SwJsonObject Plugin::properties() {
  SwJsonDocument doc;
  SwString error;
  const std::string text = plugin_->property("anything");
  if (!doc.loadFromJson(text, error) || !doc.root().isObject()) {
    throw std::runtime_error("property() is not a JSON object: " + text);
  }
  return doc.root().toObject();
}

std::string Plugin::text(const char* key) {
  const SwJsonObject p = properties();
  const SwJsonValue& v = p[key];
  if (v.isString()) return v.stringValue();
  if (v.isNull()) return "";
  // Values that are neither text nor null come back as their JSON text.
  return SwJsonDocument(v).toJson().toStdString();
}

double Plugin::number(const char* key) {
  const SwJsonObject p = properties();
  const SwJsonValue& v = p[key];
  if (v.isDouble()) return v.doubleValue();
  if (v.isInteger()) return static_cast<double>(v.intValue());
  // Flags read as 1 or 0, so tests can compare them like other numbers.
  if (v.isBool()) return v.boolValue() ? 1.0 : 0.0;
  throw std::runtime_error(std::string("property ") + key + " is not a number");
}

cv::Rect Plugin::box(const char* key) {
  const SwJsonObject p = properties();
  const SwJsonArray a = p[key].toArray();
  return {static_cast<int>(a[0].intValue()), static_cast<int>(a[1].intValue()),
          static_cast<int>(a[2].intValue()), static_cast<int>(a[3].intValue())};
}

}  // namespace ketro_test
