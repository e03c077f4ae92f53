// KetroAlgo: static utilities (time, lines, geometry, metadata) and the engine folder search.
#include <ament_index_cpp/get_package_share_directory.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algomanager/AlgoPluginMetadata.hpp"
#include "ketro_plugin/EngineFiles.hpp"
#include "ketro_plugin/KetroAlgo.hpp"
#include "ketro_plugin/KetroTrackerPool.hpp"

namespace fs = std::filesystem;

const char* KetroAlgo::initPhaseName_(int phase) {
  switch (phase) {
    case kIdle:
      return "idle";
    case kWarmingUp:
      return "warming_up";
    case kWaitingAlignment:
      return "waiting_alignment";
    case kReady:
      return "ready";
    case kFailed:
      return "failed";
    default:
      return "unknown";
  }
}

double KetroAlgo::elapsedMs(std::chrono::steady_clock::time_point a,
                            std::chrono::steady_clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) /
         1e6;
}

uint64_t KetroAlgo::steadyNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void KetroAlgo::printPluginLine(const std::string& tag, const std::string& text) {
  flockfile(stdout);
  std::fputs("[AlgoPlugin INFO] [", stdout);
  std::fputs(tag.c_str(), stdout);
  std::fputs("] ", stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

ketro_plugin::TrackerOptions KetroAlgo::trackerOptionsFromConfig(const KetroConfig& c) {
  ketro_plugin::TrackerOptions o;
  o.context_amount = c.context_amount;
  o.lock_confidence_threshold = c.lock_confidence_threshold;
  o.lock_confidence_frames = c.lock_confidence_frames;
  o.lost_confidence_threshold = c.lost_confidence_threshold;
  o.lost_confidence_frames = c.lost_confidence_frames;
  o.reacquire_confidence_threshold = c.reacquire_confidence_threshold;
  o.reacquire_confidence_frames = c.reacquire_confidence_frames;
  o.locked_jump_ratio = c.locked_jump_ratio;
  o.searching_jump_ratio = c.searching_jump_ratio;
  o.reacquire_jump_ratio = c.reacquire_jump_ratio;
  return o;
}

bool KetroAlgo::trackerOptionsEqual(const ketro_plugin::TrackerOptions& a,
                                    const ketro_plugin::TrackerOptions& b) {
  return ketro_plugin::trackerOptionsEqual(a, b);
}

double KetroAlgo::clampSizeFromReference(double r, double c, double l, double h) {
  if (!std::isfinite(r) || !std::isfinite(c) || r <= 1e-6 || c <= 1e-6) return std::max(c, 1.0);
  const double low = std::max(l, 0.01);
  return std::min(r * std::max(low, h), std::max(r * low, c));
}

double KetroAlgo::normalizeAngle180(double deg) {
  return algo_meta::normalizeAngle180(deg);
}

double KetroAlgo::shortestAngleDeltaDeg(double a, double b) {
  return normalizeAngle180(b - a);
}

std::string KetroAlgo::bboxToString(const BBox& b) {
  return "[" + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.w) + "," +
         std::to_string(b.h) + "]";
}

std::string KetroAlgo::rectToString(const cv::Rect& r) {
  return "[" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) +
         "," + std::to_string(r.height) + "]";
}

bool KetroAlgo::readMetadataFlag(const vision::VisionPicture::BaseMetadata& meta,
                                 const std::string& key, bool& out) {
  return algo_meta::readFlag(meta, key, out);
}

bool KetroAlgo::readFiniteMetadataDouble(const vision::VisionPicture::BaseMetadata& meta,
                                         const std::string& key, double& out) {
  return algo_meta::readFiniteDouble(meta, key, out);
}

bool KetroAlgo::tryReadViewGeometry_(const vision::VisionPicture::BaseMetadata& meta, double& pan,
                                     double& tilt, double& hfov, double& vfov) {
  algo_meta::ViewGeometry g;
  if (!algo_meta::readViewGeometry(meta, g)) return false;
  pan = g.panDeg;
  tilt = g.tiltDeg;
  hfov = g.hfovDeg;
  vfov = g.vfovDeg;
  return true;
}

bool KetroAlgo::tryBuildPrepositionTarget_(const vision::VisionPicture::BaseMetadata& meta,
                                           const BBox& box, int width, int height, double& pan,
                                           double& tilt) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  if (width <= 0 || height <= 0 || box.w <= 0 || box.h <= 0) return false;
  double p = 0.0, t = 0.0, hfov = 0.0, vfov = 0.0;
  if (!readFiniteMetadataDouble(meta, Keys::kPanDeg, p) ||
      !readFiniteMetadataDouble(meta, Keys::kTiltDeg, t) ||
      !readFiniteMetadataDouble(meta, Keys::kHfovDeg, hfov) ||
      !readFiniteMetadataDouble(meta, Keys::kVfovDeg, vfov)) {
    return false;
  }
  const double outPan = p + ((box.x + 0.5 * box.w) / width - 0.5) * hfov;
  const double outTilt = t - ((box.y + 0.5 * box.h) / height - 0.5) * vfov;
  if (!std::isfinite(outPan) || !std::isfinite(outTilt)) return false;
  pan = outPan;
  tilt = outTilt;
  return true;
}

cv::Rect KetroAlgo::fitRectInsidePreserveSize_(const cv::Rect& r, int width, int height) {
  const int W = std::max(width, 1);
  const int H = std::max(height, 1);
  cv::Rect out;
  out.width = std::min(std::max(r.width, 1), W);
  out.height = std::min(std::max(r.height, 1), H);
  out.x = std::max(r.x, 0);
  out.y = std::max(r.y, 0);
  if (out.x + out.width > W) out.x = W - out.width;
  if (out.y + out.height > H) out.y = H - out.height;
  return out;
}

BBox KetroAlgo::fitRectInsidePreserveSize_(const BBox& box, int width, int height) {
  const cv::Rect r =
      fitRectInsidePreserveSize_(cv::Rect(box.x, box.y, box.w, box.h), width, height);
  BBox out;
  out.x = r.x;
  out.y = r.y;
  out.w = r.width;
  out.h = r.height;
  return out;
}

namespace {

// Single precision, halves away from zero.
int roundToInt(float v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

BBox KetroAlgo::mapProcToFullLocked_(const cv::Rect2f& rect) const {
  BBox box;
  box.x = roundToInt(procToFullScaleX_ * rect.x);
  box.y = roundToInt(procToFullScaleY_ * rect.y);
  box.w = std::max(roundToInt(procToFullScaleX_ * rect.width), 1);
  box.h = std::max(roundToInt(procToFullScaleY_ * rect.height), 1);
  return fitRectInsidePreserveSize_(box, std::max(sourceWidth_, 1), std::max(sourceHeight_, 1));
}

// --- Engine folder search ---------------------------------------------------------------------

bool KetroAlgo::containsKetroEngine(const fs::path& path) {
  if (path.empty()) return false;
  for (const fs::path& candidate : ketro_plugin::detail::discoverEngineCandidates(path)) {
    if (fs::is_regular_file(candidate)) return true;
  }
  return false;
}

namespace {

constexpr const char* kDefaultEngineDir = "models/IA_engine/tracker/ketro_search288_fp16";

struct DirCandidate {
  fs::path path;
  fs::path root;  // the folder it must stay inside once links are followed; empty: free
};

// True when `path`, with every link followed, lies inside `root` (also resolved).
bool staysInside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path resolvedRoot = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = resolvedRoot.begin();
  auto p = resolved.begin();
  for (; r != resolvedRoot.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

fs::path KetroAlgo::resolveEngineDir_(const std::string& configured) {
  return resolveEngine_(configured).dir;
}

KetroAlgo::ResolvedEngine KetroAlgo::resolveEngine_(const std::string& configured) {
  std::vector<DirCandidate> candidates;
  // Deployment's own choice: taken as it stands.
  const char* env = std::getenv("KETRO_ENGINE_DIR");
  if (env != nullptr && *env != '\0') candidates.push_back({fs::path(env), {}});

  fs::path share;
  fs::path base;
  try {
    share = ament_index_cpp::get_package_share_directory("ketro_plugin");
    base = share.parent_path().parent_path().parent_path();
  } catch (...) {
    share.clear();
    base.clear();
  }

  std::string refused;
  if (!configured.empty()) {
    // The configured folder comes from an operator's configuration and its engine files are
    // deserialised: it may only name a folder below the model roots.
    const fs::path rel(configured);
    bool escapes = false;
    for (const fs::path& part : rel) {
      if (part == "..") escapes = true;
    }
    if (rel.has_root_directory() || rel.has_root_name()) {
      refused = "absolute path not allowed";
    } else if (escapes) {
      refused = "'..' not allowed";
    } else {
      candidates.push_back({rel, fs::path("models")});
      if (!base.empty()) candidates.push_back({base / rel, base});
      if (!share.empty()) candidates.push_back({share / rel, share});
    }
  } else {
    if (!base.empty()) candidates.push_back({base / kDefaultEngineDir, base});
    if (!share.empty()) candidates.push_back({share / "artifacts", share});
    candidates.push_back({fs::path("artifacts"), fs::path("artifacts")});
  }

  for (const DirCandidate& candidate : candidates) {
    if (candidate.path.empty()) continue;
    if (!candidate.root.empty() && !staysInside(candidate.path, candidate.root)) {
      std::error_code ec;
      if (refused.empty() && fs::exists(candidate.path, ec)) {
        refused = candidate.path.string() + " leaves " + candidate.root.string();
      }
      continue;
    }
    if (!containsKetroEngine(candidate.path)) continue;
    if (candidate.root.empty()) return {candidate.path, candidate.path};
    // The folder stays inside its root; the file it holds may still be a link to anywhere.
    const fs::path file = ketro_plugin::detail::resolveEngineFile(candidate.path).selected;
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !staysInside(real, candidate.root)) {
      if (refused.empty()) refused = file.string() + " leaves " + candidate.root.string();
      continue;
    }
    // The checked file itself is loaded, unless its real name is no engine name (a link
    // "x.engine" to "x.trt"): the engine-file rules would refuse that one, so the link is.
    return {candidate.path, ketro_plugin::detail::isEngineFile(real) ? real : file};
  }
  std::string message = "Unable to resolve Ketro engine directory";
  if (!configured.empty()) message += " from '" + configured + "'";
  if (!refused.empty()) message += " (refused: " + refused + ")";
  throw std::runtime_error(message);
}
