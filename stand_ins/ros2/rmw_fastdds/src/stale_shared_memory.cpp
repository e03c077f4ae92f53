// Shared-memory segments of participants whose process is gone (see removeStaleSharedMemory).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "rmw_fastdds/participant.hpp"

namespace rmw_fastdds {
namespace {

// The middleware names a participant's segment "fastrtps_" and 16 hexadecimal digits; its ports
// ("fastrtps_port7411") are shared by every participant of a domain and reused: not touched.
constexpr std::string_view kSegmentPrefix = "fastrtps_";
constexpr size_t kSegmentIdDigits = 16;
constexpr std::string_view kLockSuffix = "_el";

bool isSegmentName(std::string_view name) {
  if (name.size() != kSegmentPrefix.size() + kSegmentIdDigits ||
      name.substr(0, kSegmentPrefix.size()) != kSegmentPrefix) {
    return false;
  }
  return std::all_of(name.begin() + kSegmentPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

StaleSharedMemory removeStaleSharedMemory(const std::string& directory, size_t maxEntries) {
  StaleSharedMemory removed;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return removed;
  const int dir = ::dirfd(listing);
  // Segments named by their lock files: a segment without one is left (its owner's lock file is
  // made first), and so is a lock file whose owner lives.
  std::set<std::string> segments;
  size_t seen = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (++seen > maxEntries) break;
    const std::string_view name(entry->d_name);
    if (name.size() > kLockSuffix.size() &&
        name.substr(name.size() - kLockSuffix.size()) == kLockSuffix &&
        isSegmentName(name.substr(0, name.size() - kLockSuffix.size()))) {
      segments.emplace(name.substr(0, name.size() - kLockSuffix.size()));
    }
  }
  for (const std::string& segment : segments) {
    const std::string lock = segment + std::string(kLockSuffix);
    const int fd = ::openat(dir, lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held by the segment's owner for as long as the segment is there.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(dir, segment.c_str(), 0) == 0) {
      ++removed.segments;
      removed.bytes += static_cast<uint64_t>(st.st_blocks) * 512;  // what it held in memory
    }
    ::unlinkat(dir, lock.c_str(), 0);
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

std::set<std::string> sharedMemorySegments(const std::string& directory) {
  std::set<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return names;
  size_t seen = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (++seen > 65536) break;
    if (isSegmentName(entry->d_name)) names.emplace(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

bool reserveSharedMemory(const std::string& directory, const std::set<std::string>& names,
                         std::string* error) {
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // gone meanwhile: nothing to back
    struct stat st {};
    int result = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (result == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      result = ::posix_fallocate(fd, 0, st.st_size);
    }
    ::close(fd);
    if (result != 0) {
      if (error != nullptr) {
        *error = "its segment " + path + " (" + std::to_string(st.st_size / (1024 * 1024)) +
                 " MiB) cannot be backed with memory: " + std::strerror(result);
      }
      return false;
    }
  }
  return true;
}

int64_t freeSharedMemoryBytes(const std::string& directory) {
  struct statvfs vfs {};
  if (::statvfs(directory.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

}  // namespace rmw_fastdds
