#include "video_recorder/RecorderFileTime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "vision/VisionPicture.hpp"

namespace fs = std::filesystem;

namespace video_recorder::time {

namespace {

constexpr size_t kMaxSegmentDigits = 9;

std::string attemptSuffix(int attempt) {
  return attempt > 0 ? "_" + std::to_string(attempt) : std::string();
}

struct SplitPrefix {
  fs::path directory;
  std::string name;
};

SplitPrefix splitPrefix(const std::string& prefix) {
  const fs::path path(prefix);
  SplitPrefix out{path.parent_path(), path.filename().string()};
  if (out.directory.empty()) out.directory = ".";
  return out;
}

}  // namespace

std::string localFileTimestamp(TimePoint time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::string();
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return std::string(text, length);
}

std::string makeRecordingPrefix(const std::string& base, TimePoint time, int attempt) {
  return base + localFileTimestamp(time) + attemptSuffix(attempt);
}

std::string makeSnapshotPath(const std::string& base, TimePoint time, int attempt) {
  return base + localFileTimestamp(time) + attemptSuffix(attempt) + ".jpg";
}

std::pair<TimePoint, bool> pictureUtcTime(const vision::VisionPicture& picture) {
  if (!picture.hasBaseMetadata()) return {TimePoint{}, false};
  const auto value =
      picture.baseMetadata().getUInt64(vision::VisionPicture::BaseMetadata::Keys::kUtcTimestampUs);
  // Times past the year 2262 do not fit the clock's nanosecond count.
  constexpr uint64_t kMaxUs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  if (!value || *value < kMinimumUtcTimestampUs || *value > kMaxUs) return {TimePoint{}, false};
  return {TimePoint(std::chrono::duration_cast<TimePoint::duration>(
              std::chrono::microseconds(static_cast<int64_t>(*value)))),
          true};
}

bool applyFileTimestamp(const fs::path& path, TimePoint time, std::string* error) {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds.count());
  times[0].tv_nsec = static_cast<long>((sinceEpoch - seconds).count());
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) return true;
  if (error != nullptr) *error = std::strerror(errno);
  return false;
}

std::vector<RecordingFile> recordingFilesForPrefix(const std::string& prefix) {
  std::vector<RecordingFile> files;
  const SplitPrefix split = splitPrefix(prefix);
  std::error_code ec;
  if (!fs::is_directory(split.directory, ec) || ec) return files;
  fs::directory_iterator it(split.directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < split.name.size() + 4 ||
        name.compare(0, split.name.size(), split.name) != 0 ||
        name.compare(name.size() - 3, 3, ".ts") != 0) {
      continue;
    }
    const std::string digits = name.substr(split.name.size(), name.size() - split.name.size() - 3);
    if (digits.size() > kMaxSegmentDigits ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || typeError) continue;
    files.push_back({it->path(), static_cast<int32_t>(std::stol(digits))});
  }
  std::sort(files.begin(), files.end(),
            [](const RecordingFile& a, const RecordingFile& b) { return a.index < b.index; });
  return files;
}

TimePoint segmentTime(TimePoint start, int32_t index, int32_t splitSeconds) {
  // At most about 2^62 s: exact in 64 bits, but beyond the clock's range (year 2262) for odd
  // file names such as nine-digit segment numbers, hence the saturation.
  const int64_t offset = static_cast<int64_t>(index) * static_cast<int64_t>(splitSeconds);
  const int64_t startSeconds =
      std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
  const int64_t maxSeconds =
      std::chrono::floor<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count() - 1;
  const int64_t minSeconds =
      std::chrono::ceil<std::chrono::seconds>(TimePoint::min().time_since_epoch()).count() + 1;
  if (offset > 0 && offset > maxSeconds - startSeconds) return TimePoint::max();
  if (offset < 0 && offset < minSeconds - startSeconds) return TimePoint::min();
  return start + std::chrono::seconds(offset);
}

std::vector<RecordingFile> applySegmentTimestamps(
    const std::string& prefix, TimePoint start, int32_t splitSeconds,
    const std::function<void(const std::string&, const std::string&)>& onFailure) {
  std::vector<RecordingFile> files = recordingFilesForPrefix(prefix);
  for (const RecordingFile& file : files) {
    std::string error;
    if (!applyFileTimestamp(file.path, segmentTime(start, file.index, splitSeconds), &error) &&
        onFailure) {
      onFailure(file.path.string(), error);
    }
  }
  return files;
}

std::string reserveRecordingPrefix(const std::string& base, TimePoint time, std::string* error) {
  const SplitPrefix split = splitPrefix(base);
  std::error_code ec;
  fs::create_directories(split.directory, ec);
  std::string last;
  for (int attempt = 0; attempt < kMaxRecordingNameAttempts; ++attempt) {
    const std::string prefix = makeRecordingPrefix(base, time, attempt);
    // Older segments of the same name (a first segment removed by hand) would be overwritten.
    if (!recordingFilesForPrefix(prefix).empty()) continue;
    last = prefix + kFirstSegmentSuffix;
    const int fd = ::open(last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return prefix;
    }
    if (errno != EEXIST) {
      if (error != nullptr) *error = last + ": " + std::strerror(errno);
      return std::string();
    }
  }
  if (error != nullptr) {
    *error = "no free recording name for " + makeRecordingPrefix(base, time) + " after " +
             std::to_string(kMaxRecordingNameAttempts) + " attempts";
  }
  return std::string();
}

void releaseRecordingPrefix(const std::string& prefix) {
  const std::string first = prefix + kFirstSegmentSuffix;
  struct stat st {};
  if (::lstat(first.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::unlink(first.c_str());
  }
}

}  // namespace video_recorder::time
