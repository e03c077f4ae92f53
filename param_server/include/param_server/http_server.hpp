#pragma once
// The web console's connection layer: one listening socket, one I/O thread that accepts and reads
// requests without blocking, and a fixed pool of handler threads.
//
// Reading is bounded before anything is trusted: a header block of at most `max_header_bytes`, a
// body only up to what the request's route allows (asked once the head is known), `receive_timeout`
// without data and `request_deadline` in all. Idle or slow clients cost a socket and a small
// buffer, never a thread, so they cannot starve normal requests; one client address may hold at
// most `max_pending_per_address` of them, the last quarter of the table goes only to addresses
// holding none, and a newcomer finding it full takes the place of the oldest connection of the
// address holding the most, when that is more than its own. A complete request goes to a
// handler thread, shared the same way (`max_pending_per_address` requests in hand per address,
// the last quarter of the handlers for addresses with none); beyond, it is answered 503. A
// refused client is
// answered 503 and its request is read and discarded for a short while before the socket closes,
// so that it reads the answer instead of a reset. Warnings of the connection layer are rate
// limited (a flood of refusals writes a few lines and a count, not a line each).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "param_server/http_request.hpp"

namespace param_server {

enum class LogLevel { Info, Warn, Error };
using LogSink = std::function<void(LogLevel, const std::string&)>;

struct HttpServerOptions {
  std::string address = "0.0.0.0";             // numeric IPv4 or IPv6 address to listen on
  int port = 8080;                             // 0 takes any free port (see HttpServer::port)
  int max_connections = 32;                    // requests handled at once (handler threads)
  std::size_t max_pending_connections = 4096;  // connections still sending their request
  // Of those, from one client address: one client trickling bytes must not shut others out.
  std::size_t max_pending_per_address = 16;
  std::size_t max_header_bytes = 16 * 1024;
  std::chrono::milliseconds receive_timeout{5000};
  std::chrono::milliseconds request_deadline{30000};
  std::chrono::milliseconds send_timeout{5000};
  int backlog = 128;
};

struct HttpHandlers {
  // On the I/O thread, once the head is parsed: the most body bytes this request may carry.
  // A larger declared body is answered 413 without being read.
  std::function<std::uint64_t(const HttpRequest&)> body_limit;
  // On a handler thread: writes one answer to `fd` (blocking, with the send time-out). The
  // server closes `fd` afterwards.
  std::function<void(int fd, const HttpRequest&)> handle;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandlers handlers, LogSink log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts the threads. On failure returns false with a log text.
  bool start(std::string& error);
  // Stops accepting, drops requests still being read, cuts the sockets of requests being
  // answered and joins every thread. Idempotent.
  void stop();
  // Port actually bound (useful with port 0); 0 before a successful start.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace param_server
