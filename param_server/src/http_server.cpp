#include "param_server/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "param_server/http_response.hpp"

namespace param_server {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSweepPeriod = 100ms;
// After an accept error other than "nothing pending" (EMFILE, ENOBUFS...), which would
// otherwise repeat at once for ever.
constexpr auto kAcceptPause = 100ms;
constexpr std::size_t kReceiveChunk = 16 * 1024;
// After a refusal the rest of the request is read and thrown away for a while, so that the
// client, still sending, sees the answer instead of a reset connection.
constexpr auto kDrainTime = 2s;
constexpr std::size_t kMaxDrainBytes = 64 * 1024 * 1024;
// Connections refused at accept that are still being drained, in all. Beyond it a refused
// connection is closed at once (its client may then see a reset instead of the 503).
constexpr std::size_t kMaxRefusedDraining = 256;
// Warnings of the connection layer: at most kWarnBurst lines per kWarnWindow, then one count.
constexpr int kWarnBurst = 20;
constexpr auto kWarnWindow = 10s;

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof(buf));
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

// A refusal written before the request reached a handler. Refusals are small, so one
// non-blocking send fits in the socket buffer.
void refuse(int fd, const char* status, const char* message) {
  write_api_error(fd, status, message);
}

}  // namespace

struct HttpServer::Impl {
  struct Connection {
    int fd = -1;
    std::string peer;
    std::string buffer;
    std::size_t scanned = 0;      // head bytes already searched for the blank line
    std::size_t head_size = 0;    // 0 while the head is incomplete; else its size with "\r\n\r\n"
    std::uint64_t body_size = 0;  // declared body size, once the head is known
    ParsedHead head;
    SteadyClock::time_point started;
    SteadyClock::time_point last_data;
    bool draining = false;  // answered; what still arrives is discarded
    std::size_t drained = 0;
    bool refused_at_accept = false;  // never counted as one of its address's open connections
  };

  struct PeerCount {
    std::size_t open = 0;     // connections still sending their request
    std::size_t refused = 0;  // refused at accept, being drained
  };

  struct Job {
    int fd;
    HttpRequest request;
  };
  // Requests queued or being handled, by client address (under jobs_mutex).
  std::unordered_map<std::string, int> in_flight_from;

  HttpServerOptions options;
  HttpHandlers handlers;
  LogSink log;

  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  int bound_port = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  std::thread io_thread;
  std::unordered_map<int, Connection> pending;       // I/O thread only
  std::unordered_map<std::string, PeerCount> peers;  // I/O thread only
  std::size_t open_count = 0;                        // entries of `pending` not refused at accept
  std::size_t refused_count = 0;                     // entries of `pending` refused at accept
  SteadyClock::time_point warn_window_start{};
  int warn_in_window = 0;
  std::size_t warn_suppressed = 0;
  bool accept_paused = false;
  SteadyClock::time_point accept_resume;

  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<Job> jobs;
  std::unordered_set<int> active;  // sockets a handler is answering
  int in_flight = 0;               // queued + being handled
  bool workers_stop = false;
  std::vector<std::thread> workers;

  Impl(HttpServerOptions o, HttpHandlers h, LogSink l)
      : options(std::move(o)), handlers(std::move(h)), log(std::move(l)) {}

  // I/O thread only. A flood of hostile connections must not become a flood of log lines.
  void warn(const std::string& text) {
    if (!log) return;
    flush_suppressed(SteadyClock::now());
    if (warn_in_window < kWarnBurst) {
      ++warn_in_window;
      log(LogLevel::Warn, text);
    } else {
      ++warn_suppressed;
    }
  }

  void flush_suppressed(SteadyClock::time_point now) {
    if (now - warn_window_start < kWarnWindow) return;
    if (warn_suppressed > 0 && log) {
      log(LogLevel::Warn,
          std::to_string(warn_suppressed) + " more HTTP connection warnings in the last " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(now - warn_window_start)
                      .count()) +
              " s (not shown)");
    }
    warn_window_start = now;
    warn_in_window = 0;
    warn_suppressed = 0;
  }

  bool open_listener(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(options.port);
    const int gai = ::getaddrinfo(options.address.c_str(), port_text.c_str(), &hints, &found);
    if (gai != 0 || found == nullptr) {
      error = "adresse d'écoute invalide '" + options.address + "' : " + ::gai_strerror(gai);
      return false;
    }
    listen_fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
      error = "socket() a échoué : " + errno_text(errno);
      ::freeaddrinfo(found);
      return false;
    }
    const int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(listen_fd, found->ai_addr, found->ai_addrlen) != 0) {
      error = "bind() échoué sur le port " + port_text + " : " + errno_text(errno);
      ::freeaddrinfo(found);
      close_listener();
      return false;
    }
    ::freeaddrinfo(found);
    if (::listen(listen_fd, options.backlog) != 0) {
      error = "listen() a échoué : " + errno_text(errno);
      close_listener();
      return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    bound_port = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    return true;
  }

  void close_listener() {
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }

  bool start(std::string& error) {
    if (started) return true;
    if (!open_listener(error)) return false;
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd < 0 || wake_fd < 0) {
      error = "epoll/eventfd a échoué : " + errno_text(errno);
      close_all_fds();
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
    ev.data.fd = wake_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);

    started = true;
    for (int i = 0; i < options.max_connections; ++i) {
      workers.emplace_back([this] {
        pthread_setname_np(pthread_self(), "http-worker");
        work();
      });
    }
    io_thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "http-io");
      io_loop();
    });
    return true;
  }

  void close_all_fds() {
    close_listener();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    epoll_fd = wake_fd = -1;
  }

  void stop() {
    if (!started) return;
    started = false;
    stopping.store(true);
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
    if (io_thread.joinable()) io_thread.join();
    {
      std::lock_guard<std::mutex> lock(jobs_mutex);
      workers_stop = true;
      // A handler blocked on a slow reader returns at once instead of after its send time-out.
      for (const int fd : active) ::shutdown(fd, SHUT_RDWR);
    }
    jobs_cv.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
    for (Job& job : jobs) ::close(job.fd);
    jobs.clear();
    close_all_fds();
  }

  // ---- I/O thread -------------------------------------------------------------------------

  void io_loop() {
    epoll_event events[128];
    auto next_sweep = SteadyClock::now() + kSweepPeriod;
    while (!stopping.load(std::memory_order_acquire)) {
      const int n = ::epoll_wait(epoll_fd, events, 128, static_cast<int>(kSweepPeriod.count()));
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd) {
          accept_ready();
        } else if (fd == wake_fd) {
          std::uint64_t v;
          (void)!::read(wake_fd, &v, sizeof(v));
        } else {
          read_ready(fd);
        }
      }
      const auto now = SteadyClock::now();
      if (now >= next_sweep) {
        sweep(now);
        next_sweep = now + kSweepPeriod;
      }
    }
    for (auto& [fd, conn] : pending) ::close(fd);
    pending.clear();
    peers.clear();
    open_count = refused_count = 0;
  }

  void accept_ready() {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        pause_accept();
        return;
      }
      std::string who = peer_text(peer);
      PeerCount& count = peers[who];
      if (count.open >= options.max_pending_per_address) {
        refuse_at_accept(fd, std::move(who),
                         std::to_string(count.open) + " connections already open from it");
        continue;
      }
      if (!has_place(count.open, open_count, options.max_pending_connections) &&
          !make_room_for(who, count.open)) {
        refuse_at_accept(fd, std::move(who),
                         open_count >= options.max_pending_connections
                             ? "connection table full"
                             : "the places left are kept for new addresses");
        continue;
      }
      ++count.open;
      ++open_count;
      Connection& c = pending[fd];
      c.fd = fd;
      c.peer = std::move(who);
      c.started = c.last_data = SteadyClock::now();
      watch(fd);
    }
  }

  // The last quarter of a shared table goes only to addresses that hold none of it, so that a
  // few addresses, each within its own bound, never fill it.
  static bool has_place(std::size_t held, std::size_t taken, std::size_t limit) {
    if (taken >= limit) return false;
    return held == 0 || taken < limit - limit / 4;
  }

  // A full table of connections still sending their request: the oldest one of the address
  // that holds the most gives its place to a newcomer whose address holds fewer. Slow clients
  // from a few hundred addresses filled it and turned the operators away (a normal request is
  // read in milliseconds); a place that changes hands leaves as many kept for new addresses.
  bool make_room_for(const std::string& who, std::size_t held) {
    std::size_t most = 0;
    for (const auto& [address, count] : peers) most = std::max(most, count.open);
    if (most <= held) return false;
    const Connection* victim = nullptr;
    for (const auto& [fd, c] : pending) {
      if (c.refused_at_accept || (victim != nullptr && c.started >= victim->started)) continue;
      const auto count = peers.find(c.peer);
      if (count != peers.end() && count->second.open == most) victim = &c;
    }
    if (victim == nullptr) return false;
    warn("HTTP connection from " + victim->peer + " dropped: its address holds " +
         std::to_string(most) + " of the waiting connections, " + who + " " + std::to_string(held));
    close_pending(victim->fd);
    return true;
  }

  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }

  // Answers 503 at once. The client may still be sending its request: our side is shut and what
  // arrives is discarded for a while, so that it reads the answer rather than a reset. Draining
  // is bounded in all and per address; beyond, the socket is closed at once.
  void refuse_at_accept(int fd, std::string who, const std::string& reason) {
    warn("HTTP connection from " + who + " refused: " + reason);
    refuse(fd, "503 Service Unavailable", "Server busy");
    PeerCount& count = peers[who];
    if (refused_count >= kMaxRefusedDraining || count.refused >= options.max_pending_per_address) {
      ::close(fd);
      forget_peer_if_idle(who);
      return;
    }
    ::shutdown(fd, SHUT_WR);
    ++count.refused;
    ++refused_count;
    Connection& c = pending[fd];
    c.fd = fd;
    c.peer = std::move(who);
    c.draining = true;
    c.refused_at_accept = true;
    c.started = c.last_data = SteadyClock::now();
    watch(fd);
  }

  void forget_peer_if_idle(const std::string& who) {
    const auto it = peers.find(who);
    if (it != peers.end() && it->second.open == 0 && it->second.refused == 0) peers.erase(it);
  }

  // The connection leaves `pending` (closed, or handed to a handler): its address's counts drop.
  void release(const Connection& c) {
    const auto it = peers.find(c.peer);
    if (c.refused_at_accept) {
      --refused_count;
      if (it != peers.end()) --it->second.refused;
    } else {
      --open_count;
      if (it != peers.end()) --it->second.open;
    }
    forget_peer_if_idle(c.peer);
  }

  void pause_accept() {
    epoll_event ev{};
    ev.data.fd = listen_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    accept_paused = true;
    accept_resume = SteadyClock::now() + kAcceptPause;
  }

  void close_pending(int fd) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    const auto it = pending.find(fd);
    if (it == pending.end()) return;
    release(it->second);
    pending.erase(it);
  }

  void drop(int fd, const std::string& reason, const char* status = nullptr,
            const char* message = nullptr) {
    // A connection that never sent a byte (a browser's speculative connection) is no failed
    // request worth a warning.
    const auto it = pending.find(fd);
    if (it == pending.end() || !it->second.buffer.empty()) {
      warn("HTTP request read failed: " + reason);
    }
    if (status != nullptr) refuse(fd, status, message);
    close_pending(fd);
  }

  // Refuses a request whose client may still be sending: answer, end our side, then discard
  // its bytes until it closes or kDrainTime has passed.
  void refuse_and_drain(Connection& c, const std::string& reason, const char* status,
                        const char* message) {
    warn("HTTP request read failed: " + reason);
    refuse(c.fd, status, message);
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.started = SteadyClock::now();
    std::string().swap(c.buffer);
    c.head = ParsedHead{};
  }

  void drain(Connection& c) {
    char chunk[kReceiveChunk];
    for (;;) {
      const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      c.drained += n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n <= 0 || c.drained > kMaxDrainBytes) {
        close_pending(c.fd);
        return;
      }
    }
  }

  void read_ready(int fd) {
    const auto it = pending.find(fd);
    if (it == pending.end()) return;
    Connection& c = it->second;
    if (c.draining) {
      drain(c);
      return;
    }
    char chunk[kReceiveChunk];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n == 0) {
        drop(fd, "Connection closed while reading request");
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        drop(fd, "recv() failed: " + errno_text(errno));
        return;
      }
      c.last_data = SteadyClock::now();
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      if (c.head_size == 0 && !take_head(c)) {
        // Refused (then anything more is drained), dropped, or the head is still incomplete.
        if (c.draining) drain(c);
        return;
      }
      if (c.head_size != 0 && c.buffer.size() >= c.head_size + c.body_size) {
        dispatch(fd);
        return;
      }
    }
  }

  // False when the connection was dropped or its head is still incomplete.
  bool take_head(Connection& c) {
    const std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
    const std::size_t end = c.buffer.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      c.scanned = c.buffer.size();
      if (c.buffer.size() > options.max_header_bytes) {
        refuse_and_drain(c, "Request header too large", "431 Request Header Fields Too Large",
                         "Request header fields too large");
      }
      return false;
    }
    if (end > options.max_header_bytes) {
      refuse_and_drain(c, "Request header too large", "431 Request Header Fields Too Large",
                       "Request header fields too large");
      return false;
    }
    c.head = parse_request_head(std::string_view(c.buffer).substr(0, end));
    c.head.request.peer_address = c.peer;
    if (c.head.error == HeadError::InvalidContentLength) {
      refuse_and_drain(c, "Invalid Content-Length", "400 Bad Request", "Invalid Content-Length");
      return false;
    }
    if (c.head.error == HeadError::TransferEncoding) {
      refuse_and_drain(c, "Transfer-Encoding not supported", "501 Not Implemented",
                       "Transfer-Encoding is not supported; send a Content-Length");
      return false;
    }
    const std::uint64_t limit = handlers.body_limit ? handlers.body_limit(c.head.request) : 0;
    if (c.head.content_length > limit) {
      refuse_and_drain(c, "Request too large", "413 Payload Too Large", "Request body too large");
      return false;
    }
    c.head_size = end + 4;
    c.body_size = c.head.content_length;
    c.buffer.reserve(static_cast<std::size_t>(c.head_size + c.body_size));
    return true;
  }

  void dispatch(int fd) {
    auto node = pending.extract(fd);
    Connection& c = node.mapped();
    release(c);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    HttpRequest request = std::move(c.head.request);
    if (request.method == "POST" || request.method == "PUT") {
      request.body.assign(c.buffer, c.head_size, static_cast<std::size_t>(c.body_size));
    }
    std::unique_lock<std::mutex> lock(jobs_mutex);
    // Handlers are shared as the waiting table is: one address whose answers it does not read
    // held every handler for its send time-out, again and again.
    const std::size_t mine = in_flight_from.count(request.peer_address) != 0
                                 ? static_cast<std::size_t>(in_flight_from[request.peer_address])
                                 : 0;
    const auto handlers_in_all = static_cast<std::size_t>(std::max(options.max_connections, 0));
    if (mine >= options.max_pending_per_address ||
        !has_place(mine, static_cast<std::size_t>(in_flight), handlers_in_all)) {
      lock.unlock();
      warn("HTTP request refused: " + std::to_string(in_flight) + " of " +
           std::to_string(options.max_connections) + " handlers busy, " + std::to_string(mine) +
           " with requests of " + request.peer_address);
      refuse(fd, "503 Service Unavailable", "Server busy");
      ::close(fd);
      return;
    }
    ++in_flight;
    ++in_flight_from[request.peer_address];
    // Handlers write with blocking sends, bounded by the send time-out.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto ms = options.send_timeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    jobs.push_back(Job{fd, std::move(request)});
    lock.unlock();
    jobs_cv.notify_one();
  }

  void sweep(SteadyClock::time_point now) {
    if (warn_suppressed > 0) flush_suppressed(now);
    if (accept_paused && now >= accept_resume) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listen_fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
      accept_paused = false;
    }
    std::vector<std::pair<int, const char*>> late;
    std::vector<int> drained;
    for (const auto& [fd, c] : pending) {
      if (c.draining) {
        if (now - c.started >= kDrainTime) drained.push_back(fd);
      } else if (now - c.started >= options.request_deadline) {
        late.emplace_back(fd, "request deadline passed");
      } else if (now - c.last_data >= options.receive_timeout) {
        late.emplace_back(fd, "recv() failed: Resource temporarily unavailable");
      }
    }
    for (const auto& [fd, why] : late) {
      drop(fd, why, "408 Request Timeout", "Request timeout");
    }
    for (const int fd : drained) close_pending(fd);
  }

  // ---- handler threads --------------------------------------------------------------------

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(jobs_mutex);
        jobs_cv.wait(lock, [this] { return workers_stop || !jobs.empty(); });
        if (workers_stop) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        active.insert(job.fd);
      }
      try {
        handlers.handle(job.fd, job.request);
      } catch (const std::exception& e) {
        if (log) log(LogLevel::Error, std::string("HTTP handler failed: ") + e.what());
      } catch (...) {
        if (log) log(LogLevel::Error, "HTTP handler failed");
      }
      {
        // Under the lock: stop() must never shut down a number already reused by another socket.
        std::lock_guard<std::mutex> lock(jobs_mutex);
        active.erase(job.fd);
        ::close(job.fd);
        --in_flight;
        const auto from = in_flight_from.find(job.request.peer_address);
        if (from != in_flight_from.end() && --from->second <= 0) in_flight_from.erase(from);
      }
    }
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandlers handlers, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handlers), std::move(log))) {}

HttpServer::~HttpServer() {
  stop();
}

bool HttpServer::start(std::string& error) {
  return impl_->start(error);
}

void HttpServer::stop() {
  impl_->stop();
}

int HttpServer::port() const {
  return impl_->bound_port;
}

}  // namespace param_server
