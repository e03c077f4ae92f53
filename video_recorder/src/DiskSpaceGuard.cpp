/*
 * Measures how much a recording folder and its volume hold, decides whether more may be written,
 * and renders the result as a refusal text or a JSON status. A check runs from a timer that the
 * caller's factory makes: it copies the settings under the lock, measures without it, then hands
 * the figures to the callbacks. The folder size comes from a walk shared by a few threads, which
 * take listing and measuring tasks from one queue. `configure` comes before `start`, since without
 * a timer factory `start` does nothing.
 */
#include "video_recorder/DiskSpaceGuard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "SwJsonValue.h"

namespace fs = std::filesystem;

namespace {

// Stands for "no folder limit" in `dir_remaining_bytes`. `appendUnsigned` clamps it, so the JSON
// shows 9223372036854775807.
constexpr uint64_t kNoLimitRemaining = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kJsonIntegerMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Matches exactly "." and "..", which would lead the walk back to itself or upwards. Hidden files
// such as ".x" are not matched and count towards the size.
bool isDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Total size of the regular files below a folder (symbolic links followed for files, never into
// folders). Subfolders that deny access are skipped; any other error ends the walk with what
// was counted so far. One fstatat per entry is the whole cost (about 2.5 us on a virtual
// machine), so the entries are measured by a few threads: a recording folder of 10,000 files
// is then walked in a few milliseconds instead of blocking the caller for tens.
class DirectoryWalk {
 public:
  // The calling thread works too, so the walk still completes with no helper: 4 cores give 3
  // helpers, 2 give 1, and an unknown count (0) gives none. A root that is a link to a folder is
  // followed, unlike the links met below it.
  uint64_t run(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // No lock is needed here, because the helper threads do not exist yet.
    tasks_.push_back(Task{std::make_shared<Folder>(fd), {}, std::string()});
    const unsigned helpers = std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < helpers; ++i) {
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "disk-usage");
        work();
      });
    }
    work();
    for (std::thread& t : threads) t.join();
    return total_.load();
  }

 private:
  // An open folder, closed when the last task that needs it is done.
  struct Folder {
    // Takes ownership of the descriptor. Tasks share the folder through a shared_ptr, so the
    // descriptor stays valid for the `fstatat` and `openat` calls of tasks still queued after the
    // listing has ended.
    explicit Folder(int descriptor) : fd(descriptor) {}
    ~Folder() { ::close(fd); }
    int fd;
  };
  struct Entry {
    std::string name;
    unsigned char type;
  };
  // Either a folder to list (`subfolder` inside `parent`, or `parent` itself when empty) or
  // entries of `parent` to measure.
  struct Task {
    std::shared_ptr<Folder> parent;
    std::vector<Entry> entries;
    std::string subfolder;
  };
  static constexpr size_t kBatch = 256;

  // Loop of each thread. An empty queue alone does not end it, since a task in progress may still
  // push others; the walk is over when the queue is empty and `busy_` is 0, or when a task has
  // failed.
  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return failed_ || !tasks_.empty() || busy_ == 0; });
        if (failed_ || tasks_.empty()) {
          ready_.notify_all();
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
        // Raised under the same lock as the removal. Otherwise another thread could see an empty
        // queue with nobody busy and leave while this task is about to add work.
        ++busy_;
      }
      // A task without entries is a folder to list. `list` therefore pushes only full batches and
      // measures the remainder itself, even when it is empty.
      const bool ok = task.entries.empty() ? list(task) : (measure(task), true);
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      if (!ok) failed_ = true;
      // Wakes all the waiters, because the end of the last task or a failure must release every
      // thread, not just one.
      ready_.notify_all();
    }
  }

  // Takes `mutex_`, so it must not be called with that lock held. One new task needs only one
  // thread woken.
  void push(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }

  // Lists one folder: subfolders become tasks, other entries are grouped in batches. False stops
  // the whole walk; a subfolder that denies access returns true and simply counts for nothing.
  bool list(const Task& task) {
    std::shared_ptr<Folder> folder = task.parent;
    if (!task.subfolder.empty()) {
      const int fd = ::openat(task.parent->fd, task.subfolder.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno == EACCES || errno == EPERM;
      folder = std::make_shared<Folder>(fd);
    }
    // `closedir` closes the descriptor its stream was given, so the stream gets a duplicate and
    // `folder->fd` stays open for the batches.
    const int streamFd = ::dup(folder->fd);
    DIR* dir = streamFd >= 0 ? ::fdopendir(streamFd) : nullptr;
    if (dir == nullptr) {
      if (streamFd >= 0) ::close(streamFd);
      return false;
    }
    Task batch{folder, {}, std::string()};
    bool ok = true;
    for (;;) {
      // `readdir` returns null both at the end and on an error; only `errno`, cleared before the
      // call, tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        ok = errno == 0;
        break;
      }
      if (isDotEntry(entry->d_name)) continue;
      if (entry->d_type == DT_DIR) {
        push(Task{folder, {}, entry->d_name});
        continue;
      }
      batch.entries.push_back({entry->d_name, entry->d_type});
      // With 600 files, two batches of 256 go to the queue and the last 88 are measured by this
      // thread after the loop.
      if (batch.entries.size() == kBatch) {
        push(std::move(batch));
        batch = Task{folder, {}, std::string()};
      }
    }
    ::closedir(dir);
    // Runs after a read error too, so that the entries already seen are still counted.
    measure(batch);
    return ok;
  }

  // Adds up file lengths (`st_size`), not allocated blocks, and updates the shared total once per
  // batch. An entry that has vanished since the listing is skipped without failing the walk.
  void measure(const Task& task) {
    uint64_t bytes = 0;
    struct stat st {};
    for (const Entry& entry : task.entries) {
      unsigned char type = entry.type;
      // Some file systems give no type in the directory entry, so it is found with a stat of the
      // entry itself. A folder discovered this way is queued like those found by `list`.
      if (type == DT_UNKNOWN) {
        if (::fstatat(task.parent->fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          push(Task{task.parent, {}, entry.name});
          continue;
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        // This stat already gave the size of a regular file, so the second one below is spared.
        if (type == DT_REG) {
          bytes += static_cast<uint64_t>(st.st_size);
          continue;
        }
      }
      if (type != DT_REG && type != DT_LNK) continue;
      // Only a link is followed. The check of the result then drops links to folders, and a broken
      // link fails the call.
      const int flags = type == DT_REG ? AT_SYMLINK_NOFOLLOW : 0;
      if (::fstatat(task.parent->fd, entry.name.c_str(), &st, flags) == 0 && S_ISREG(st.st_mode)) {
        bytes += static_cast<uint64_t>(st.st_size);
      }
    }
    total_.fetch_add(bytes);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  // Tasks taken but not finished, guarded by `mutex_` like `tasks_` and `failed_`.
  unsigned busy_ = 0;
  bool failed_ = false;
  std::atomic<uint64_t> total_{0};
};

uint64_t directoryBytes(const fs::path& root) {
  return DirectoryWalk().run(root);
}

// Leaves a trailing comma, so another member must follow. Values above the signed 64-bit maximum
// are clamped to it, for readers that hold JSON integers in that type.
void appendUnsigned(std::string& out, const char* key, uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value < kJsonIntegerMax ? value : kJsonIntegerMax);
  out += ',';
}

void appendEscaped(std::string& out, const std::string& text) {
  out += '"';
  SwJsonValue::appendEscaped(out, text.data(), text.size());
  out += '"';
}

}  // namespace

DiskSpaceGuard::~DiskSpaceGuard() {
  stop();
}

// May be called again while running: the next check reads the new folder, limits and callbacks,
// but the timer already made is kept.
void DiskSpaceGuard::configure(TimerFactory timerFactory, const std::string& basePath,
                               uint64_t maxDirBytes, uint64_t minFreeBytes,
                               ExceededCallback onExceeded, StatsCallback onStats) {
  const fs::path directory = directoryOf(basePath);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timerFactory_ = std::move(timerFactory);
    directory_ = directory;
    maxDirBytes_ = maxDirBytes;
    minFreeBytes_ = minFreeBytes;
    onExceeded_ = std::move(onExceeded);
    onStats_ = std::move(onStats);
  }
  // A failure is not reported here; `measure` then finds the folder missing and says so.
  std::error_code ec;
  fs::create_directories(directory, ec);
}

void DiskSpaceGuard::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The factory is tested first, so that a start without one leaves `running_` false and a later
  // start can succeed. A second start changes nothing.
  if (!timerFactory_ || running_.exchange(true)) return;
  // Called with `mutex_` held, so the factory must not run the check itself before returning: the
  // check takes the same lock.
  timer_ = timerFactory_(kCheckPeriod, [this] { check_(); });
}

void DiskSpaceGuard::stop() {
  // Cleared before the timer is released, so that a check beginning from now on returns at once.
  running_ = false;
  TimerHandle released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released = std::move(timer_);
  }
  // Released outside the lock: this may run inside the timer's own callback.
  released.reset();
}

fs::path DiskSpaceGuard::directory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return directory_.empty() ? fs::path(".") : directory_;
}

// Copies the settings and measures unlocked, so that a long walk does not block `stop` or
// `configure`.
DiskSpaceGuard::Stats DiskSpaceGuard::collect() const {
  fs::path directory;
  uint64_t limit = 0;
  uint64_t minimum = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    directory = directory_.empty() ? fs::path(".") : directory_;
    limit = maxDirBytes_;
    minimum = minFreeBytes_;
  }
  return measure(directory, limit, minimum);
}

// The base is a folder plus a file name prefix: "/data/rec/cam" gives "/data/rec", and a bare
// "cam" gives ".".
fs::path DiskSpaceGuard::directoryOf(const std::string& basePath) {
  fs::path directory = fs::path(basePath).parent_path();
  return directory.empty() ? fs::path(".") : directory;
}

DiskSpaceGuard::Stats DiskSpaceGuard::measure(const fs::path& directory, uint64_t limit,
                                              uint64_t minimum) {
  Stats stats;
  stats.path = directory.string();
  stats.limit_bytes = limit;
  stats.min_free_bytes = minimum;
  struct stat st {};
  stats.folder_missing = ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  stats.dir_bytes = stats.folder_missing ? 0 : directoryBytes(directory);
  // A missing folder still has a volume: the one its nearest existing parent is on, not an
  // empty one (a removed folder on a volume with room is no lack of space).
  fs::path volumePath = directory;
  // Climbs to the first folder that exists. The root has no relative part, which ends the loop.
  while (stats.folder_missing && volumePath.has_relative_path() &&
         (::stat(volumePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    volumePath = volumePath.parent_path();
  }
  struct statvfs volume {};
  const bool measured = ::statvfs(volumePath.c_str(), &volume) == 0;
  if (measured) {
    // `f_bavail` leaves out the blocks reserved for the superuser, so these count as used below.
    stats.fs_free_bytes = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    stats.fs_total_bytes = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
  }
  // Covers a folder whose permissions refuse writing as well as a volume mounted read-only.
  stats.read_only = !stats.folder_missing && ::access(directory.c_str(), W_OK) != 0;
  stats.fs_used_bytes =
      stats.fs_free_bytes <= stats.fs_total_bytes ? stats.fs_total_bytes - stats.fs_free_bytes : 0;
  // What may still be written before the free-space floor is reached.
  const uint64_t aboveFloor = stats.fs_free_bytes > minimum ? stats.fs_free_bytes - minimum : 0;
  // With a limit of 8192 MiB, 8000 MiB in the folder, 1500 MiB free and a floor of 1024 MiB, 192
  // MiB remain in the folder and 476 above the floor, so `remaining_bytes` is 192 MiB and
  // `percent_used` 97.656.
  if (limit > 0) {
    stats.dir_remaining_bytes = stats.dir_bytes < limit ? limit - stats.dir_bytes : 0;
    stats.max_bytes = limit;
    stats.remaining_bytes = std::min(stats.dir_remaining_bytes, aboveFloor);
    stats.percent_used = static_cast<double>(stats.dir_bytes) * 100.0 / static_cast<double>(limit);
  } else {
    // Without a limit the percentage describes the whole volume instead of the folder.
    stats.dir_remaining_bytes = kNoLimitRemaining;
    stats.max_bytes = stats.fs_total_bytes;
    stats.remaining_bytes = aboveFloor;
    stats.percent_used = stats.fs_total_bytes > 0
                             ? static_cast<double>(stats.fs_used_bytes) * 100.0 /
                                   static_cast<double>(stats.fs_total_bytes)
                             : 0.0;
  }
  if (stats.folder_missing || stats.read_only) stats.remaining_bytes = 0;
  // Reaching the limit exactly already counts as exceeded.
  stats.quota_exceeded = limit > 0 && stats.dir_bytes >= limit;
  // A volume that could not be measured is not said to be full.
  stats.low_space = measured && minimum > 0 && stats.fs_free_bytes < minimum;
  // Several conditions can hold at once and the first one names the reason. `refusalText` tests
  // them in the same order, so both must change together.
  if (stats.folder_missing) {
    stats.reason = kMissingReason;
  } else if (stats.quota_exceeded) {
    stats.reason = kQuotaReason;
  } else if (stats.low_space) {
    stats.reason = kLowSpaceReason;
  } else if (stats.read_only) {
    stats.reason = kReadOnlyReason;
  }
  return stats;
}

std::string DiskSpaceGuard::refusalText(const Stats& stats) {
  constexpr uint64_t kMiB = 1048576;
  // Rounds down: one byte less than 1024 MiB is shown as 1023 MiB.
  auto mib = [](uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; };
  if (stats.folder_missing) return std::string(kMissingReason) + " (" + stats.path + ")";
  if (stats.quota_exceeded) {
    return std::string(kQuotaReason) + " : " + mib(stats.dir_bytes) + " dans " + stats.path +
           ", limite " + mib(stats.limit_bytes);
  }
  if (stats.low_space) {
    return std::string(kLowSpaceReason) + " : libre " + mib(stats.fs_free_bytes) + " sur " +
           mib(stats.fs_total_bytes) + ", minimum " + mib(stats.min_free_bytes);
  }
  if (stats.read_only) return std::string(kReadOnlyReason) + " (" + stats.path + ")";
  return "";
}

// The callbacks are copied and then called without the lock, so they may call `stop` or `collect`
// on this guard. `onExceeded` is called again at each check for as long as writing is refused.
void DiskSpaceGuard::check_() {
  if (!running_.load()) return;
  const Stats stats = collect();
  ExceededCallback onExceeded;
  StatsCallback onStats;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onExceeded = onExceeded_;
    onStats = onStats_;
  }
  if (onStats) onStats(stats);
  if (stats.refusesWrites() && onExceeded) onExceeded(stats.reason, stats);
}

std::string diskStatusJson(const DiskSpaceGuard::Stats& stats, bool recording, bool stopping,
                           bool triggered, const std::string& reason, const std::string& failure,
                           std::optional<std::uint64_t> recordingElapsedMs) {
  std::string out;
  out.reserve(512 + stats.path.size() + reason.size() + stats.reason.size());
  out += '{';
  appendUnsigned(out, "max_bytes", stats.max_bytes);
  appendUnsigned(out, "remaining_bytes", stats.remaining_bytes);
  char percent[64];
  // `to_chars` ignores the locale, so the decimal separator is always a point, as JSON requires. A
  // value too long for the buffer is written as 0.000.
  const auto written = std::to_chars(percent, percent + sizeof percent, stats.percent_used,
                                     std::chars_format::fixed, 3);
  out += "\"percent_used\":";
  if (written.ec == std::errc()) {
    out.append(percent, written.ptr);
  } else {
    out += "0.000";
  }
  out += ',';
  appendUnsigned(out, "dir_bytes", stats.dir_bytes);
  appendUnsigned(out, "limit_bytes", stats.limit_bytes);
  appendUnsigned(out, "dir_remaining_bytes", stats.dir_remaining_bytes);
  appendUnsigned(out, "fs_free_bytes", stats.fs_free_bytes);
  appendUnsigned(out, "fs_total_bytes", stats.fs_total_bytes);
  appendUnsigned(out, "fs_used_bytes", stats.fs_used_bytes);
  out += "\"recording\":";
  out += recording ? "true" : "false";
  out += ',';
  if (recording && recordingElapsedMs)
    appendUnsigned(out, "recording_elapsed_ms", *recordingElapsedMs);
  out += "\"state\":\"";
  // Recording wins over stopping, and both win over a failure; the failure text is still added as
  // "error" below whatever the state.
  out += recording ? "recording" : stopping ? "stopping" : failure.empty() ? "idle" : "failed";
  out += "\",\"quota_exceeded\":";
  // Wider than its name: true for any cause that refuses writes, or when the caller says the guard
  // has triggered. The folder limit alone is in "dir_quota_reached".
  out += triggered || stats.refusesWrites() ? "true" : "false";
  out += ",\"reason\":";
  // The caller's reason takes precedence over the one just measured.
  appendEscaped(out, reason.empty() ? stats.reason : reason);
  out += ",\"path\":";
  appendEscaped(out, stats.path);
  out += ",\"min_free_bytes\":";
  // Clamped as in `appendUnsigned`, but written by hand because the next piece brings its own
  // comma.
  out += std::to_string(std::min(stats.min_free_bytes, kJsonIntegerMax));
  out += ",\"dir_quota_reached\":";
  out += stats.quota_exceeded ? "true" : "false";
  out += ",\"low_space\":";
  out += stats.low_space ? "true" : "false";
  out += ",\"can_record\":";
  // Depends on the current measurement only, so it can be true while `triggered` keeps
  // "quota_exceeded" true.
  out += stats.refusesWrites() ? "false" : "true";
  if (!failure.empty()) {
    out += ",\"error\":";
    appendEscaped(out, failure);
  }
  out += '}';
  return out;
}
