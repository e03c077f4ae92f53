/*
 * Builds HTTP responses and sends them over a socket, and finds the files behind static URLs. The
 * JSON and error writers add their headers and pass on to write_response, which puts the head
 * together and hands it to send_all with the body. For static content, resolve_static_file turns a
 * URL path into a result holding either the file or an error text, and write_static_answer turns
 * that result into a status. None of the writers closes the socket; that stays with the caller.
 */
#include "param_server/http_response.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "param_server/http_codec.hpp"

namespace fs = std::filesystem;

namespace param_server {

// Each header line ends in CRLF because write_response copies this text into the head unchanged.
const char kHtmlSecurityHeaders[] =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; "
    "frame-ancestors 'self'; form-action 'self'\r\n";

namespace {

const std::map<std::string, std::string, std::less<>>& mime_map() {
  static const std::map<std::string, std::string, std::less<>> kMimeMap = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "application/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".txt", "text/plain"},
      {".ts", "application/javascript"},
      {".tsx", "application/javascript"},
      {".mjs", "application/javascript"},
  };
  return kMimeMap;
}

}  // namespace

// Returns true only once both parts have been handed to the kernel in full. On false, part of the
// response may already have been sent, so a second response must not follow on the same
// connection.
bool send_all(int fd, std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  // One call for head and body: two sends would let Nagle hold the body back until the peer
  // acknowledges the head, which with delayed acknowledgements costs tens of milliseconds.
  while (first < 2) {
    // Empty parts are stepped over, so a response without a body ends the loop instead of calling
    // sendmsg with nothing to send.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = static_cast<std::size_t>(2 - first);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // peer gone, or no progress within the send time-out
    }
    auto left = static_cast<std::size_t>(n);
    // A short send may stop inside either part. With a head of 100 bytes, a body of 50 and 120
    // sent, the head is used up, the body pointer moves on by 20 and 30 bytes remain for the next
    // call.
    while (left > 0 && first < 2) {
      const std::size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return true;
}

// extra_headers must be empty or consist of complete lines, each ending in CRLF, since the
// Connection line follows directly. An empty content_type leaves that header out.
void write_response(int fd, std::string_view status, std::string_view content_type,
                    std::string_view body, std::string_view extra_headers) {
  std::string head;
  head.reserve(128 + extra_headers.size());
  head.append("HTTP/1.0 ").append(status).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
  head.append(extra_headers);
  head.append("Connection: close\r\n\r\n");
  // A peer that left early is its own business: nothing to report.
  (void)send_all(fd, head, body);
}

void write_json_response(int fd, std::string_view status, std::string_view body,
                         std::string_view extra_headers) {
  std::string extra = "Cache-Control: no-store\r\n";
  extra.append(extra_headers);
  write_response(fd, status, "application/json; charset=utf-8", body, extra);
}

void write_api_error(int fd, std::string_view status, std::string_view message) {
  write_json_response(fd, status,
                      "{\"success\":false,\"message\":\"" + json_escape(message) + "\"}");
}

std::string json_success_with_file(std::string_view message, std::string_view file) {
  return "{\"success\":true,\"message\":\"" + json_escape(message) + "\",\"file\":\"" +
         json_escape(file) + "\"}";
}

std::string json_success_with_file(std::string_view message, std::string_view file,
                                   std::string_view takesEffect) {
  std::string out = json_success_with_file(message, file);
  // The shorter overload ends with the closing brace. Removing it lets one more member be added
  // before the object is closed again, so this depends on that exact ending.
  out.pop_back();
  return out + ",\"takes_effect\":\"" + json_escape(takesEffect) + "\"}";
}

// The lookup is case-sensitive: "a.png" gives image/png, but "a.PNG" falls back to
// application/octet-stream.
std::string mime_type(const fs::path& path) {
  const std::string ext = path.extension().string();
  const auto& map = mime_map();
  const auto it = map.find(ext);
  return it == map.end() ? "application/octet-stream" : it->second;
}

// out is replaced only after the file has been opened and examined. If a later read fails, it
// holds the bytes read so far, so callers must look at the result first.
bool read_file(const fs::path& path, std::string& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  out.clear();
  // The size is only a hint for the allocation. Reading goes on to end of file, so a file that
  // grows or reports size 0 is still read.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Compares whole components, so "/srv/www2/a" is not within "/srv/www" although the text begins
// alike. It works on names alone without touching the disk, so both paths must already be
// canonical for links and ".." to count.
bool path_is_within(const fs::path& dir, const fs::path& p) {
  auto d = dir.begin();
  auto q = p.begin();
  for (; d != dir.end(); ++d, ++q) {
    if (d->empty()) continue;  // trailing separator of dir
    if (q == p.end() || *d != *q) return false;
  }
  return true;
}

// root must be canonical, as the resolved file is compared with it. When ok is false, body carries
// the error text instead of file content.
StaticFileResult resolve_static_file(const fs::path& root, std::string_view path) {
  StaticFileResult r;
  std::string decoded = url_decode(path);
  // A NUL would cut the path short inside the system calls while the checks see all of it.
  if (decoded.find('\0') != std::string::npos) {
    r.body = "Not found";
    return r;
  }
  // Joining an absolute path to root would discard root, so the leading slash has to go. If a
  // second one remains, the path does become absolute and the containment check below decides.
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);

  std::error_code ec;
  fs::path candidate;
  if (decoded.empty()) {
    candidate = root / "index.html";
  } else {
    candidate = root / decoded;
    // A directory stands for its index.html, and a name without extension gets .html: "about"
    // becomes "about.html", while "app.js" stays as it is.
    if (fs::is_directory(candidate, ec)) {
      candidate /= "index.html";
    } else if (!candidate.filename().has_extension()) {
      candidate.replace_extension(".html");
    }
  }

  // Resolves links and ".." before the containment check. A file that does not exist is no error
  // yet, which is why existence is tested separately below.
  const fs::path canonical = fs::weakly_canonical(candidate, ec);
  if (ec) {
    r.body = "Not found";
    return r;
  }
  if (!path_is_within(root, canonical)) {
    r.body = "Access denied";
    return r;
  }
  const fs::file_status st = fs::status(canonical, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) {
    r.body = "Not found";
    return r;
  }
  std::string error;
  if (!read_file(canonical, r.body, error)) {
    r.body = "File read error: " + error;
    return r;
  }
  r.content_type = mime_type(canonical);
  r.ok = true;
  return r;
}

// The status is chosen by comparing the body with the exact texts set in resolve_static_file.
// Rewording "Not found" or "Access denied" in one place only would turn those answers into a 500.
void write_static_answer(int fd, const StaticFileResult& result) {
  if (result.ok) {
    write_response(fd, "200 OK", result.content_type, result.body, kHtmlSecurityHeaders);
  } else if (result.body == "Not found") {
    write_response(fd, "404 Not Found", "text/plain", result.body, kHtmlSecurityHeaders);
  } else if (result.body == "Access denied") {
    write_response(fd, "403 Forbidden", "text/plain", result.body, kHtmlSecurityHeaders);
  } else {
    write_response(fd, "500 Internal Server Error", "text/plain", result.body,
                   kHtmlSecurityHeaders);
  }
}

}  // namespace param_server
