/*
 * Replaces files as a whole and judges directory entries before use. A replacement is written to a
 * uniquely named temporary file, synced, closed and only then renamed over the target, so the
 * target name never refers to half-written bytes. Failing steps report through a bool or -1 plus
 * the errno text in error.
 */
#include "param_server/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "param_server/http_response.hpp"

namespace fs = std::filesystem;

namespace param_server {

int create_unique_file(const fs::path& dir, const std::string& prefix, mode_t mode, fs::path& path,
                       std::string& error) {
  std::string name = (dir / (prefix + "XXXXXX")).string();
  // mkostemp overwrites the six X characters in place, so it needs a writable buffer with its own
  // terminating NUL.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  path = buf.data();
  // mkostemp creates the file with owner-only access. fchmod then sets the requested bits exactly,
  // since the umask does not apply to it.
  if (::fchmod(fd, mode) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

// Takes over fd: it is closed on success and on failure alike, so the caller must not close it
// again.
bool write_sync_close(int fd, std::string_view bytes, std::string& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                       std::string& error) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path temp;
  // The temporary file sits in the target's own directory because rename cannot move a file across
  // file systems.
  const int fd =
      create_unique_file(dir, "." + target.filename().string() + ".tmp-", mode, temp, error);
  if (fd < 0) return false;
  if (!write_sync_close(fd, bytes, error)) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // Syncing the directory makes the new name itself durable. It is best effort: the rename has
  // already happened, so a failure here does not change the result.
  sync_directory(dir);
  return true;
}

fs::path canonical_or_self(const fs::path& dir) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(dir, ec);
  return ec ? dir : c;
}

// dir must already be in canonical form, because a link's resolved target is compared with it
// component by component. A dangling link is Missing if its target would lie inside dir and
// Outside if not.
EntryKind classify_entry(const fs::path& dir, const fs::path& entry) {
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(entry, ec);
  if (ec || !fs::exists(link)) return EntryKind::Missing;
  if (fs::is_symlink(link)) {
    // Followed by hand: weakly_canonical keeps the name of a dangling link as it is.
    fs::path p = entry;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
      const fs::path target = fs::read_symlink(p, ec);
      if (ec) return EntryKind::Outside;
      p = target.is_absolute() ? target : p.parent_path() / target;
    }
    const fs::path target = fs::weakly_canonical(p, ec);
    if (ec || !path_is_within(dir, target)) return EntryKind::Outside;
  }
  const fs::file_status st = fs::status(entry, ec);
  if (ec || !fs::exists(st)) return EntryKind::Missing;
  return fs::is_regular_file(st) ? EntryKind::Regular : EntryKind::Other;
}

}  // namespace param_server
