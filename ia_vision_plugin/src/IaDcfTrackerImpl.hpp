// The state of IADcfTracker: the track table and its host-side logic (association, new tracks,
// output, box geometry), and the VPI objects of the DCF stages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ia_vision_plugin/IADcfTracker.hpp"
#include "vpi/Array.h"
#include "vpi/Image.h"
#include "vpi/Payload.h"
#include "vpi/Stream.h"
#include "vpi/algo/DCFTracker.h"

namespace ia_vision {

BBox clampBox(const BBox& box, int32_t width, int32_t height);
float iou(const BBox& a, const BBox& b);
float sizeSimilarity(const BBox& a, const BBox& b);
// Whether a DCF move from `previous` to `next` is believable: a bounded centre move and an area
// change within five times either way.
bool plausibleDcfStep(const BBox& previous, const BBox& next, int32_t width, int32_t height);
// Minimum-cost assignment of rows to columns (row-major costs); -1 for an unassigned row.
std::vector<int32_t> hungarianMin(const std::vector<float>& cost, int32_t rows, int32_t cols);

}  // namespace ia_vision

struct IADcfTracker::Impl {
  struct Slot {
    bool active = false;
    int32_t track_id = 0;
    int32_t class_id = -1;
    float score = 0.0f;
    BBox box{0, 0, 1, 1};
    int32_t age = 0;
    int32_t hits = 0;
    int32_t misses = 0;
    bool confirmed = false;
    int32_t state = 0;
  };

  static constexpr uint64_t kNv12Format = 0x200180240a2a10d1ULL;

  // Track table (plain data).
  void associateDetections(const std::vector<DetectionResult::Det>& dets,
                           std::vector<int32_t>& matches, int32_t width, int32_t height,
                           const TrackerConfig& config);
  std::vector<int32_t> associate(const std::vector<int32_t>& tracks,
                                 const std::vector<int32_t>& detections,
                                 const std::vector<DetectionResult::Det>& dets, float normaliser,
                                 const TrackerConfig& config) const;
  void createTracksForUnmatchedDetections(const std::vector<DetectionResult::Det>& dets,
                                          std::vector<int32_t>& matches, int32_t width,
                                          int32_t height, const TrackerConfig& config,
                                          int32_t maxTrackers);
  void writeOutputs(std::vector<DetectionResult::Det>& dets, const std::vector<int32_t>& matches,
                    const ClassNameFn& classNameFn, const TrackerConfig& config,
                    int32_t maxTrackers, int32_t width, int32_t height) const;
  // Empties the slots that lost their object or left the frame and, on a detection pass, those
  // whose last matched detection is more than max_age frames old. A frame the stride skips
  // never retires a track for misses: the detector did not look, so nothing was missed, and
  // only the next pass can say whether the object is still there.
  void retire(const TrackerConfig& config, bool detectionPass);

  // VPI stages.
  void destroyVpi();
  bool ensureResources(int32_t width, int32_t height, int32_t cap);
  bool wrapFrame(const std::shared_ptr<vision::VisionPicture>& picture);
  int32_t activeExtent() const;
  bool writeRecords(int32_t n);
  bool readRecords(VPIArray array, int32_t n, std::vector<VPIDCFTrackedBoundingBox>& out);
  // Applies the DCF's records to the slots; `aging` counts the step in each slot's age.
  void applyRecords(const std::vector<VPIDCFTrackedBoundingBox>& records, bool aging);
  bool localize();
  bool updateFilters();
  bool vpiOk(int status, const char* label);

  std::string last_error;
  int32_t width = 0;
  int32_t height = 0;
  int32_t capacity = 0;
  uint64_t frame_format = kNv12Format;
  std::vector<Slot> slots;
  std::shared_ptr<vision::VisionPicture> picture;
  VPIStream stream = nullptr;
  VPIImage frame_image = nullptr;
  VPIImage patches_image = nullptr;
  VPIArray objects_a = nullptr;
  VPIArray objects_b = nullptr;
  VPIPayload dcf = nullptr;
  VPIPayload crop_scaler = nullptr;
  VPIDCFTrackerParams dcf_params{};
};

std::string vpiErrorText(const char* label, int status);
