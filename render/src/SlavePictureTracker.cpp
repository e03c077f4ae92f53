/*
 * Keeps the latest slave pictures with their arrival times and picks one to go with a main frame.
 * The topic given to configure decides the registry namespace in which saveFrame looks up an id,
 * and candidateForMain then chooses among the stored entries by time. An entry holds a shared
 * pointer, so its picture stays alive while stored. One mutex guards the entries, the namespace
 * and the age limit.
 */
#include "render/SlavePictureTracker.hpp"

#include <vector>

#include "vision/VisionPictureRegistry.hpp"

namespace render_node_pkg {

std::string SlavePictureTracker::trim_(const std::string& text) {
  static constexpr char kBlanks[] = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Drops the last two segments of an absolute topic: "/cam/left/image_metadata/image" gives
// "/cam/left", and "/render/image" gives "/". A relative or blank topic falls back to the local
// namespace.
std::string SlavePictureTracker::resolveSourceNamespace_(const std::string& topic,
                                                         const std::string& localNamespace) {
  const std::string local = localNamespace.empty() ? std::string("/") : localNamespace;
  const std::string trimmed = trim_(topic);
  if (trimmed.empty() || trimmed.front() != '/') return local;
  std::vector<std::string> segments;
  size_t pos = 0;
  while (pos <= trimmed.size()) {
    const size_t slash = trimmed.find('/', pos);
    const size_t end = slash == std::string::npos ? trimmed.size() : slash;
    // Empty segments are skipped, so doubled or trailing slashes do not count towards the two.
    if (end > pos) segments.push_back(trimmed.substr(pos, end - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (segments.size() <= 2) return "/";
  std::string result;
  for (size_t i = 0; i + 2 < segments.size(); ++i) result += "/" + segments[i];
  return result;
}

void SlavePictureTracker::configure(const std::string& slaveTopic,
                                    const std::string& localNamespace) {
  std::string ns = resolveSourceNamespace_(slaveTopic, localNamespace);
  std::lock_guard<std::mutex> lock(mutex_);
  sourceNamespace_ = std::move(ns);
  frames_.clear();
}

std::string SlavePictureTracker::configuredSourceNamespace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sourceNamespace_;
}

bool SlavePictureTracker::saveFrame(uint64_t pictureId) {
  if (pictureId == 0) return false;
  std::string ns = configuredSourceNamespace();
  if (ns.empty()) ns = "/";
  // The registry is asked without our lock: it takes its own.
  std::shared_ptr<vision::VisionPicture> picture =
      vision::VisionPictureRegistry::instance(ns).get(pictureId);
  if (!picture) return false;
  StoredFrame frame{pictureId, std::move(ns), std::move(picture), std::chrono::steady_clock::now()};
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.push_back(std::move(frame));
  while (frames_.size() > kMaxFrames) frames_.pop_front();
  return true;
}

SlavePictureTracker::Candidate SlavePictureTracker::candidateForMain(TimePoint mainFrameAt) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const StoredFrame* chosen = nullptr;
  // Searches back from the last stored entry and stops at the first picture that had arrived by
  // the main frame's time.
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->picture && it->pictureId != 0 && it->receivedAt <= mainFrameAt) {
      chosen = &*it;
      break;
    }
  }
  // If none had arrived by then, the last stored one is used: for a main frame at 100 ms and
  // pictures at 105 and 110, the one at 110.
  if (!chosen && !frames_.empty() && frames_.back().picture && frames_.back().pictureId != 0) {
    chosen = &frames_.back();
  }
  Candidate candidate;
  if (!chosen) return candidate;
  // A zero or negative limit turns the check off. With 50 ms, a main frame at 200 and pictures at
  // 120 and 210, the choice is 120, which is 80 old, so nothing is found and 210 is not tried. A
  // picture newer than the main frame has a negative age and passes.
  if (maxAge_.count() > 0 && mainFrameAt - chosen->receivedAt > maxAge_) return candidate;
  candidate.pictureId = chosen->pictureId;
  candidate.picture = chosen->picture;
  candidate.found = true;
  candidate.sourceNamespace = !chosen->sourceNamespace.empty() ? chosen->sourceNamespace
                              : !sourceNamespace_.empty()      ? sourceNamespace_
                                                               : std::string("/");
  return candidate;
}

void SlavePictureTracker::setMaxAge(std::chrono::milliseconds maxAge) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxAge_ = maxAge;
}

void SlavePictureTracker::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

}  // namespace render_node_pkg
