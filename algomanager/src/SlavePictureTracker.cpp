/*
 * Keeps a short history of slave pictures and picks the one to pair with a main picture. configure
 * sets the registry namespace, saveFrame resolves an id there and stores the picture with its
 * arrival time, and candidateForMain searches the history. mutex_ guards the history and the
 * namespace.
 */
#include "SlavePictureTracker.hpp"

#include <vector>

#include "SwString.h"
#include "vision/VisionPictureRegistry.hpp"

namespace algo_host {

std::string SlavePictureTracker::namespaceForTopic(const std::string& topic, const std::string& nodeNamespace) {
  const std::string base = nodeNamespace.empty() ? "/" : nodeNamespace;
  const std::string trimmed = SwString(topic).trimmed();
  if (trimmed.empty() || trimmed.front() != '/') return base;
  std::vector<std::string> segments;
  size_t pos = 0;
  while (pos <= trimmed.size()) {
    const size_t slash = trimmed.find('/', pos);
    const size_t end = slash == std::string::npos ? trimmed.size() : slash;
    // Empty segments are dropped, so doubled or trailing slashes do not count. "/a/b/c/d" gives
    // four segments and the result "/a/b".
    if (end > pos) segments.push_back(trimmed.substr(pos, end - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (segments.size() <= 2) return "/";
  std::string result;
  for (size_t i = 0; i + 2 < segments.size(); ++i) result += "/" + segments[i];
  return result;
}

void SlavePictureTracker::configure(const std::string& slaveTopic, const std::string& nodeNamespace) {
  const std::string ns = namespaceForTopic(slaveTopic, nodeNamespace);
  std::lock_guard<std::mutex> lock(mutex_);
  sourceNamespace_ = ns;
  // Stored pictures came from the previous namespace, so they must not be paired after a change.
  frames_.clear();
}

bool SlavePictureTracker::saveFrame(uint64_t id) {
  if (id == 0) return false;
  // The getter locks mutex_, which is not recursive, so it has to be called before the lock below.
  const std::string ns = sourceNamespace();
  std::shared_ptr<vision::VisionPicture> picture =
      vision::VisionPictureRegistry::instance(ns.empty() ? "/" : ns).get(id);
  if (!picture) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The shared pointer keeps the picture alive while it is in the history. The ninth entry pushes
  // out the oldest.
  frames_.push_back(Frame{id, std::move(picture), std::chrono::steady_clock::now()});
  while (frames_.size() > kMaxFrames) frames_.pop_front();
  return true;
}

SlavePictureTracker::Candidate SlavePictureTracker::candidateForMain(std::chrono::steady_clock::time_point at) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Candidate candidate;
  const Frame* chosen = nullptr;
  // Searches from newest to oldest, so the first entry that arrived no later than the given time
  // is the closest one.
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->picture && it->id != 0 && it->arrival <= at) {
      chosen = &*it;
      break;
    }
  }
  // If each stored picture arrived later than the given time, the newest is used instead of none.
  if (!chosen && !frames_.empty() && frames_.back().picture && frames_.back().id != 0) chosen = &frames_.back();
  if (!chosen) return candidate;
  candidate.id = chosen->id;
  candidate.sourceNamespace = sourceNamespace_.empty() ? "/" : sourceNamespace_;
  candidate.picture = chosen->picture;
  candidate.valid = true;
  return candidate;
}

void SlavePictureTracker::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

std::string SlavePictureTracker::sourceNamespace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sourceNamespace_;
}

}  // namespace algo_host
