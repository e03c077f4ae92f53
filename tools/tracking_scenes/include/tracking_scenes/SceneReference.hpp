// OpenCV CSRT's run on a scene, computed once per build tree: every scene test of every plugin
// compares with the same reference, and CSRT is most of a scene test's time. An entry is keyed by
// the frames' pixels and the designation box, the OpenCV version and CSRT's parameters, so a
// changed scene or library never reads a stale result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tracking_scenes {

class Scene;

// CSRT's answer on one frame after the designation frame.
struct CsrtFrame {
  bool found = false;
  cv::Rect box;
  double ms = 0.0;  // time of the update when it was computed
};

struct CsrtReference {
  double startupMs = 0.0;
  std::vector<CsrtFrame> frames;  // frames 1 .. n-1 of the scene
};

// Accumulates the key of a reference: every frame CSRT sees, in order, then the designation box.
class ReferenceKey {
 public:
  ReferenceKey();
  void addFrame(const cv::Mat& bgr);
  // The key, in hex: the frames, `initBox`, the OpenCV version and CSRT's default parameters.
  std::string finish(const cv::Rect& initBox) const;

 private:
  uint64_t lanes_[2];
  uint64_t frames_ = 0;
};

// CSRT with its defaults on the frames of `scene`, now.
CsrtReference computeCsrtReference(const Scene& scene);

// The file that holds the entry of `key` in `cacheDir`.
std::string referenceEntryPath(const std::string& cacheDir, const std::string& key);

// The entry of `key` in `cacheDir`, or `compute`'s result, stored there. The computation holds an
// exclusive lock on the entry, so a second process asking for the same key waits and reads it; an
// entry that does not read back whole is computed again. `computed` (optional) tells which.
// Throws std::runtime_error when the directory or the entry cannot be written.
CsrtReference cachedCsrtReference(const std::string& cacheDir, const std::string& key,
                                  const std::function<CsrtReference()>& compute,
                                  bool* computed = nullptr);

// Where the scene tests keep their references: scene_reference_cache/ in the build tree
// (PAYLOAD_BINARY_DIR, which every test gets); empty (compute live) without it.
std::string defaultReferenceCacheDir();

}  // namespace tracking_scenes
