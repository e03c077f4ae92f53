#pragma once
// Answers of the web console (HTTP/1.0, "Connection: close", exact Content-Length) and its static
// documents: content types and the resolution of a request path to a file under the web root.

#include <filesystem>
#include <string>
#include <string_view>

namespace param_server {

// Header lines every HTML answer carries: no content sniffing, and documents, scripts and frames
// from this origin only.
extern const char kHtmlSecurityHeaders[];

// Sends every byte unless the peer is gone or stops reading for the socket's send time-out.
// Never raises SIGPIPE. Returns false when not everything was sent.
bool send_all(int fd, std::string_view head, std::string_view body = {});

// One complete answer: status line, Content-Length, Content-Type (when not empty), the extra
// lines (each ending in "\r\n"), "Connection: close", blank line, body. Does not close fd.
void write_response(int fd, std::string_view status, std::string_view content_type,
                    std::string_view body, std::string_view extra_headers = {});
// write_response with "application/json; charset=utf-8" and "Cache-Control: no-store".
void write_json_response(int fd, std::string_view status, std::string_view body,
                         std::string_view extra_headers = {});
// {"success":false,"message":...}
void write_api_error(int fd, std::string_view status, std::string_view message);
// {"success":true,"message":...,"file":...}
std::string json_success_with_file(std::string_view message, std::string_view file);
// The same with "takes_effect": when the stored file is used ("next_start": the programs read
// their files when they start; "never": nothing reads it).
std::string json_success_with_file(std::string_view message, std::string_view file,
                                   std::string_view takesEffect);

// Content type of the path's extension (letter case significant), "application/octet-stream"
// for any other.
std::string mime_type(const std::filesystem::path& path);

// Reads a whole file; on failure returns false with the reason in `error`.
bool read_file(const std::filesystem::path& path, std::string& out, std::string& error);

// The web root, made canonical once.
struct StaticFileHandler {
  std::filesystem::path root;
};

struct StaticFileResult {
  bool ok = false;
  std::string content_type;
  std::string body;  // document bytes when ok, else "Not found", "Access denied" or
                     // "File read error: <reason>"
};

// Request path (still percent-encoded) to a document under `root`: "/" and directories give
// their index.html, a last component without extension gets ".html", anything that leaves the
// root after decoding and resolving links is "Access denied".
StaticFileResult resolve_static_file(const std::filesystem::path& root, std::string_view path);

// Answers a resolution: 200 with the document, 404, 403 or 500 as plain text.
void write_static_answer(int fd, const StaticFileResult& result);

// True when `p` is `dir` or lies inside it, compared component by component (both already
// absolute and normalised).
bool path_is_within(const std::filesystem::path& dir, const std::filesystem::path& p);

}  // namespace param_server
