/*
 * Serves the newest encoded picture to HTTP clients as an endless multipart response.
 * pushVideoFrame() copies a picture to host memory, has the Encoder turn it into one compressed
 * frame and publishes that to the FrameServer, whose client threads each send the latest one. One
 * accept thread looks after connections until their request head is complete and then hands the
 * descriptor to a thread of its own. Back-end settings are guarded by mutex_, while the encoder
 * and the frame server have their own locks. Both are held by shared pointers, so a push or client
 * thread under way can outlast stopServer().
 */
#include "server_streaming/HttpServer.hpp"

#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <unordered_map>

#include "media_backend/GstVideoBackend.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/VisionPicture.hpp"

using media_backend::GstVideoBackend;

namespace {

// A request line and its headers fit in this; anything longer is refused unread.
constexpr size_t kMaxRequestBytes = 8192;
// Connections still sending their request head, or being told why they are refused. They cost
// a descriptor and a small buffer each, so many can wait without taking a viewer's place.
constexpr size_t kMaxWaitingConnections = 512;
// How long a refused client has to read its answer and close before its connection is closed.
constexpr std::chrono::milliseconds kRefusalLinger{1000};

// There is no overall length because the body ends with the connection. The boundary word has to
// match the "--frame" line that streamTo() writes before each picture.
const char kOkHead[] =
    "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";
const char kTooLarge[] = "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n";
const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\n\r\n";

// Loops because send() may take only part of the data. False also covers an expired send time-out,
// after which part of the data may be out, so the connection cannot be used further. MSG_NOSIGNAL
// turns a vanished peer into an error instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of 0
// means no time-out to the socket, not an immediate one.
void setTimeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Rate limit of the encoder's failure lines: once per 2 s per thread, after the first 2 s.
bool encoderLogDue(std::chrono::steady_clock::time_point& first,
                   std::chrono::steady_clock::time_point& last) {
  const auto now = std::chrono::steady_clock::now();
  // A default time point means no failure so far on this thread. The first one is recorded but not
  // logged, so a single failed picture leaves no line.
  if (first.time_since_epoch().count() == 0) {
    first = last = now;
    return false;
  }
  if (now - last < std::chrono::seconds(2)) return false;
  last = now;
  return true;
}

}  // namespace

// ---- names -----------------------------------------------------------------------------

std::string HttpServer::normalizeCodec(const std::string& codec) {
  // The result is one of four lower-case names, the ones that mimeForCodec() and the Encoder
  // compare with. "HEVC" becomes "h265", and an unknown or empty name falls back to "mjpeg".
  std::string c = codec;
  for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (c == "h264") return "h264";
  if (c == "h265" || c == "hevc") return "h265";
  if (c == "av1") return "av1";
  return "mjpeg";
}

std::string HttpServer::mimeForCodec(const std::string& codec) {
  // Expects a name from normalizeCodec(): whatever matches none of the three tests gets the H265
  // type, even "H264" in capitals.
  if (codec == "mjpeg") return "image/jpeg";
  if (codec == "h264") return "video/H264";
  if (codec == "av1") return "video/AV1";
  return "video/H265";
}

std::string HttpServer::normalizeRoute(const std::string& route) {
  // The leading slash matters because the request line is compared with "GET ", the route and a
  // space: "cam" becomes "/cam".
  if (route.empty()) return "/video";
  if (route.front() == '/') return route;
  return "/" + route;
}

std::string HttpServer::normalizeClientFilter(const std::string& filter) {
  // The wildcard address and an empty text mean the same, so both become one value and switching
  // between them is no change of rule.
  if (filter.empty() || filter == "0.0.0.0") return "";
  return filter;
}

// ---- frame server ----------------------------------------------------------------------

class HttpServer::FrameServer : public std::enable_shared_from_this<FrameServer> {
 public:
  // Must be owned by a shared_ptr, since start() and the client threads take shared_from_this().
  // The last owner may be one of those threads, which is why stop() also copes with running on the
  // accept thread.
  ~FrameServer() { stop(); }

  static std::string describeClientFilterRule(const std::string& filter) {
    return server_streaming::ClientFilter(filter).describe();
  }

  // Binds and listens; the accept thread only starts on a listening socket.
  bool start(int port, const std::string& route, int maxClients, int requestTimeoutMs) {
    // A second start while serving reports success and changes nothing, not even the port. Each
    // failure below clears the flag again, so a later attempt is possible.
    if (serving.exchange(true)) return true;
    // These settings are written without a lock before the accept thread exists, and creating the
    // thread makes them visible to it. Changing route, maxClients or requestTimeoutMs while it
    // runs would be a data race.
    this->port = port;
    this->route = route;
    this->maxClients = maxClients;
    this->requestTimeoutMs = requestTimeoutMs;
    // Non-blocking, because acceptPending() keeps accepting until the queue is empty and would
    // otherwise hang on the last call.
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) {
      std::cerr << "[Http] socket() failed: " << std::strerror(errno) << std::endl;
      serving.store(false);
      return false;
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
      std::cerr << "[Http] eventfd() failed: " << std::strerror(errno) << std::endl;
      ::close(listenFd);
      listenFd = -1;
      serving.store(false);
      return false;
    }
    // Allows a restart on the same port while connections of the previous run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd, 10) != 0) {
      std::cerr << "[Http] bind/listen failed addr=0.0.0.0 port=" << port
                << " err=" << std::strerror(errno) << std::endl;
      ::close(listenFd);
      listenFd = -1;
      ::close(wakeFd);
      wakeFd = -1;
      serving.store(false);
      return false;
    }
    // With port 0 the system picks a free port, and only the socket can tell which one.
    socklen_t len = sizeof(addr);
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      boundPort = ntohs(addr.sin_port);
    }
    {
      std::lock_guard<std::mutex> lock(configMutex);
      std::cerr << "[Http] listening on 0.0.0.0:" << boundPort << route << " mime=" << mime
                << " client_filter=" << clientTable.filter().describe() << std::endl;
    }
    // The thread owns a reference to the server, so the object cannot go away under the loop.
    acceptThread = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "mjpeg-accept");
      self->acceptLoop();
    });
    return true;
  }

  // The order matters: clear the flag, wake the sleepers, join, and only then close the
  // descriptors the accept thread polls. Client threads are not joined; each holds its own
  // reference and cleans up after itself. A repeated call finds the descriptors at -1 and does no
  // harm.
  void stop() {
    serving.store(false);
    if (wakeFd >= 0) {
      const uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof(one));
    }
    {
      std::lock_guard<std::mutex> lock(clientsMutex);
      // Shut down, not closed: the client's thread still uses the descriptor and closes it itself
      // in removeClient().
      for (const auto& entry : clients) ::shutdown(entry.first, SHUT_RDWR);
    }
    {
      // A client thread between its look at `serving` and its wait would miss this wake-up.
      std::lock_guard<std::mutex> lock(frameMutex);
    }
    frameCondition.notify_all();
    if (acceptThread.joinable()) {
      // A thread cannot join itself, so when the stop runs on the accept thread it is let go
      // instead.
      if (acceptThread.get_id() == std::this_thread::get_id()) {
        acceptThread.detach();
      } else {
        acceptThread.join();
      }
    }
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    if (wakeFd >= 0) ::close(wakeFd);
    wakeFd = -1;
  }

  // A connection the accept thread looks after until its request head is complete (or its
  // time for it has run out), and a refused one until its client has read the refusal.
  struct Waiting {
    // A value of -1 marks an entry as finished, either closed or handed to a client thread;
    // acceptLoop() removes it later.
    int fd = -1;
    std::string ip;
    std::string head;
    std::chrono::steady_clock::time_point deadline;
    bool refused = false;
  };

  // One thread accepts, reads request heads and refuses, all without blocking: the time-out
  // bounds a whole head, and a client that sends its head slowly holds no viewer's place
  // (the client limit counts streaming clients only).
  void acceptLoop() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    bool accepting = true;
    while (serving.load()) {
      auto now = std::chrono::steady_clock::now();
      // Without waiting connections poll() sleeps until a newcomer or stop() wakes it.
      int timeoutMs = -1;
      for (const Waiting& w : waiting) {
        // Rounded up: with 0.4 ms left a time-out of 0 would make the loop spin until the
        // deadline, while 1 ms sleeps past it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
        const int ms = static_cast<int>(std::max<int64_t>(left, 0));
        timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
      }
      // poll() skips negative descriptors, so once accepting has failed the listening socket is
      // left out while the waiting connections are still served. The two fixed entries come first,
      // so waiting[i] is polled[i + 2].
      polled.assign({{wakeFd, POLLIN, 0}, {accepting ? listenFd : -1, POLLIN, 0}});
      for (const Waiting& w : waiting) polled.push_back({w.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR) {
        std::cerr << "[Http] poll() failed: " << std::strerror(errno) << std::endl;
        break;
      }
      if (!serving.load()) break;
      // Read again because poll() may have slept for a long time.
      now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        if (polled[i + 2].revents != 0) {
          serviceWaiting(w, now);
        } else if (now >= w.deadline) {
          closeWaiting(w);  // the whole head did not come in time, or the refusal was not read
        }
      }
      // Removed after the pass, not during it, because erasing earlier would shift the indices
      // that pair waiting with polled.
      waiting.erase(
          std::remove_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return w.fd < 0; }),
          waiting.end());
      // Accepting comes last, since new entries have no polled slot in this round. An eviction in
      // here can leave an entry with descriptor -1, which poll() ignores and the next pass erases.
      if (accepting && polled[1].revents != 0) accepting = acceptPending(waiting, now);
    }
    for (Waiting& w : waiting) closeWaiting(w);
  }

  // Can be called on an entry that is already finished. Every admitted connection that ends before
  // streaming must come through here, or its address would keep the place in the table.
  void closeWaiting(Waiting& w) {
    if (w.fd < 0) return;
    // Out of the table before the descriptor is closed and its number can be reused.
    clientTable.close(static_cast<server_streaming::ClientTable::Id>(w.fd));
    ::close(w.fd);
    w.fd = -1;
  }

  // Accepts what the listen queue holds. False when accepting failed for good.
  bool acceptPending(std::vector<Waiting>& waiting, std::chrono::steady_clock::time_point now) {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      // The accepted socket itself stays blocking. The accept thread passes MSG_DONTWAIT on each
      // call instead, and the client thread relies on blocking sends with a time-out.
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // An interrupted call, or a client that left before it was accepted, says nothing about
        // the listening socket, so the loop goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (serving.load())
          std::cerr << "[Http] accept() failed: " << std::strerror(errno) << std::endl;
        return false;
      }
      char text[INET_ADDRSTRLEN] = {0};
      std::string ip;
      if (peer.sin_family == AF_INET && ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text))) {
        ip = text;
      }
      // The bound is tested first, so a connection beyond it is closed without having entered the
      // table. One that admitted() refuses has no entry either, so closing the descriptor is
      // enough in both cases.
      if (waiting.size() >= kMaxWaitingConnections || !admitted(fd, ip, waiting, now)) {
        ::close(fd);
        continue;
      }
      Waiting w;
      w.fd = fd;
      w.ip = ip;
      w.deadline = now + std::chrono::milliseconds(requestTimeoutMs);
      waiting.push_back(std::move(w));
    }
  }

  // Admits and counts a new connection (released when it closes), or logs why not. When the
  // server is full, the oldest connection still sending its head gives its place to it.
  bool admitted(int fd, const std::string& ip, std::vector<Waiting>& waiting,
                std::chrono::steady_clock::time_point now) {
    using Verdict = server_streaming::ClientAdmission::Verdict;
    const auto admission =
        clientTable.admit(static_cast<server_streaming::ClientTable::Id>(fd), ip, now);
    // The table has only marked the evicted connection; its descriptor is still open and is closed
    // here. Streaming clients are marked as playing, so the one given up is still in the waiting
    // list.
    if (admission.evicted) {
      for (Waiting& w : waiting) {
        if (w.fd >= 0 &&
            static_cast<server_streaming::ClientTable::Id>(w.fd) == *admission.evicted) {
          closeWaiting(w);
        }
      }
    }
    if (admission.verdict == Verdict::Admitted) return true;
    if (admission.verdict == Verdict::Filtered) {
      std::cerr << "[Http] reject client ip=" << (ip.empty() ? "(unknown)" : ip)
                << " filter=" << clientTable.filter().describe() << std::endl;
      return false;
    }
    if (clientTable.refusalLogDue(now)) {
      std::cerr << "[Http] reject client ip=" << ip << " ("
                << server_streaming::ClientAdmission::describe(admission.verdict) << ", "
                << clientTable.connectionsFrom(ip) << " from it, " << clientTable.connections()
                << " in all)" << std::endl;
    }
    return false;
  }

  // Reads what a waiting connection sent; closes it (fd -1) or hands it over when done.
  void serviceWaiting(Waiting& w, std::chrono::steady_clock::time_point now) {
    char buffer[1024];
    if (w.refused) {
      // Drained until the client closes, so that its close is orderly on both sides.
      ssize_t n;
      while ((n = ::recv(w.fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {}
      // Zero means the client closed. A read that merely found nothing keeps the connection until
      // the client closes or the linger time ends.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closeWaiting(w);
      return;
    }
    // Keeps the head within its limit: with 7800 bytes held, at most 392 more are read. The room
    // is never 0, because a head that reaches the limit without its end is refused below and
    // cleared; a read of 0 bytes would look like a closed connection.
    const size_t room = std::min(sizeof(buffer), kMaxRequestBytes - w.head.size());
    const ssize_t n = ::recv(w.fd, buffer, room, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closeWaiting(w);
      return;
    }
    if (n < 0) return;
    w.head.append(buffer, static_cast<size_t>(n));
    // The whole head is searched each time, because the blank line that ends it can be split
    // between two reads.
    if (w.head.find("\r\n\r\n") == std::string::npos) {
      if (w.head.size() >= kMaxRequestBytes) refuse(w, kTooLarge, sizeof(kTooLarge) - 1, now);
      return;
    }
    // The closing space makes the route match exactly: for "/video", neither "/video2" nor
    // "/video?x=1" is accepted. The header lines are not looked at.
    const std::string expected = "GET " + route + " ";
    if (w.head.compare(0, expected.size(), expected) != 0) {
      refuse(w, kNotFound, sizeof(kNotFound) - 1, now);
      return;
    }
    const auto id = static_cast<server_streaming::ClientTable::Id>(w.fd);
    clientTable.markRequested(id, now);
    if (!clientTable.filter().admits(w.ip)) {  // the filter may have changed meanwhile
      closeWaiting(w);
      return;
    }
    // Being admitted as a connection does not grant a stream; this second limit counts streaming
    // clients only.
    const auto verdict = takeStreamingPlace(w.fd, w.ip);
    if (verdict != server_streaming::ClientAdmission::Verdict::Admitted) {
      if (clientTable.refusalLogDue(now)) {
        std::cerr << "[Http] reject client ip=" << w.ip << " ("
                  << server_streaming::ClientAdmission::describe(verdict) << ", client limit "
                  << maxClients << ", " << maxClientsPerAddress(maxClients) << " per address)"
                  << std::endl;
      }
      refuse(w, kBusy, sizeof(kBusy) - 1, now);
      return;
    }
    // A streaming client is never an idle one that a newcomer could take the place of.
    clientTable.setPlaying(id, id, true);
    const int fd = w.fd;
    // Ownership of the descriptor passes to the client thread. With -1 here the accept loop drops
    // the entry without closing a socket that is in use.
    w.fd = -1;
    try {
      std::thread([self = shared_from_this(), fd] {
        pthread_setname_np(pthread_self(), "mjpeg-client");
        self->clientThread(fd);
      }).detach();
    } catch (...) {
      // No thread could be started, so the streaming place, the table entry and the descriptor are
      // all given back here.
      removeClient(fd);
    }
  }

  // Streaming places are shared as connections are: no address takes more than a quarter of
  // them (one address took every place), and the last quarter goes to addresses streaming none.
  server_streaming::ClientAdmission::Verdict takeStreamingPlace(int fd, const std::string& ip) {
    // Judging and entering happen under one lock, so the number held by the address cannot change
    // between the two.
    std::lock_guard<std::mutex> lock(clientsMutex);
    const int held = static_cast<int>(std::count_if(
        clients.begin(), clients.end(), [&](const auto& entry) { return entry.second == ip; }));
    const auto verdict = server_streaming::ClientAdmission::judge(
        held, clientCount.load(), maxClients, maxClientsPerAddress(maxClients));
    if (verdict == server_streaming::ClientAdmission::Verdict::Admitted) {
      clients[fd] = ip;
      clientCount.fetch_add(1);
    }
    return verdict;
  }

  // Answers and shuts the sending side, then waits (bounded) for the client to close: closing
  // with its request unread would reset the connection instead.
  void refuse(Waiting& w, const char* answer, size_t size,
              std::chrono::steady_clock::time_point now) {
    // A refused client has spoken: it no longer gives its place to a newcomer.
    clientTable.markRequested(static_cast<server_streaming::ClientTable::Id>(w.fd), now);
    ::send(w.fd, answer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(w.fd, SHUT_WR);
    // From now on serviceWaiting() only drains the connection, and the deadline changes from the
    // request time-out to the shorter linger, at whose end acceptLoop() closes it.
    w.refused = true;
    w.head.clear();
    w.deadline = now + kRefusalLinger;
  }

  // Each client has its thread and takes the newest picture when it is ready for one, so a
  // slow client skips pictures; one that takes nothing for the send time-out is dropped.
  void clientThread(int fd) {
    // Read once per client, so a changed send time-out applies to clients that start streaming
    // afterwards. With 0 a send may block until the peer or stop() ends the connection.
    const int sendTimeoutMs = clientTable.limits().sendTimeoutMs;
    if (sendTimeoutMs > 0) setTimeout(fd, SO_SNDTIMEO, sendTimeoutMs);
    if (sendAll(fd, kOkHead, sizeof(kOkHead) - 1)) streamTo(fd);
    removeClient(fd);
  }

  void streamTo(int fd) {
    // Picture numbers start at 1, so 0 means nothing sent: a client that joins late gets the
    // latest picture at once, and one that joins before the first waits for it.
    uint64_t lastSent = 0;
    while (serving.load()) {
      if (peerGone(fd)) return;
      std::vector<uint8_t> frame;
      {
        std::unique_lock<std::mutex> lock(frameMutex);
        // The 200 ms bound lets the loop come back to peerGone() when no pictures arrive. Numbers
        // are compared, not queued: if 5 was sent and 8 is current, 6 and 7 are skipped.
        frameCondition.wait_for(lock, std::chrono::milliseconds(200),
                                [&] { return frameSeq != lastSent || !serving.load(); });
        if (!serving.load()) return;
        if (frameSeq == lastSent) continue;
        // Copied under the lock and sent without it, so a slow client holds up neither publish()
        // nor the other clients.
        frame = latestFrame;
        lastSent = frameSeq;
      }
      std::string type;
      {
        std::lock_guard<std::mutex> lock(configMutex);
        type = mime;
      }
      const std::string head = "--frame\r\nContent-Type: " + type +
                               "\r\nContent-Length: " + std::to_string(frame.size()) + "\r\n\r\n";
      // The length excludes the final line break, which only separates the picture from the next
      // boundary line.
      if (!sendAll(fd, head.data(), head.size()) ||
          !sendAll(fd, reinterpret_cast<const char*>(frame.data()), frame.size()) ||
          !sendAll(fd, "\r\n", 2)) {
        return;
      }
    }
  }

  // A client that closed (or was shut down) is noticed while no picture is being sent too.
  static bool peerGone(int fd) {
    char byte;
    // Peeking leaves any data in place. Zero bytes mean the peer closed or the socket was shut
    // down by stop() or a filter change; an empty but open connection reports EAGAIN.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // The descriptor leaves the table before it is closed, so a descriptor number reused by a
  // new connection is never shut down in its place.
  void removeClient(int fd) {
    {
      std::lock_guard<std::mutex> lock(clientsMutex);
      clients.erase(fd);
    }
    clientTable.close(static_cast<server_streaming::ClientTable::Id>(fd));
    ::close(fd);
    // Lowered last, so the place becomes free only after the descriptor is closed.
    clientCount.fetch_sub(1);
  }

  void setClientFilter(const std::string& filter) {
    if (filter == clientTable.rule()) return;
    // The new rule is set before the sweep, so newcomers are already judged by it while streaming
    // clients are checked. Connections still waiting are not swept; serviceWaiting() tests them
    // when their head is complete.
    clientTable.setRule(filter);
    const server_streaming::ClientFilter rule = clientTable.filter();
    std::vector<std::string> dropped;
    {
      // Shut down under the lock: a listed descriptor cannot be closed and reused meanwhile.
      std::lock_guard<std::mutex> lock(clientsMutex);
      for (const auto& [fd, ip] : clients) {
        if (!rule.admits(ip)) {
          ::shutdown(fd, SHUT_RDWR);
          dropped.push_back(ip);
        }
      }
    }
    for (const auto& ip : dropped) {
      std::cerr << "[Http] disconnect client ip=" << ip << " filter=" << rule.describe()
                << std::endl;
    }
  }

  // The picture and its number change together under the lock, so a client never pairs an old
  // picture with a new number. Clients still busy sending work on their own copy.
  void publish(std::vector<uint8_t> bytes) {
    {
      std::lock_guard<std::mutex> lock(frameMutex);
      latestFrame = std::move(bytes);
      ++frameSeq;
    }
    frameCondition.notify_all();
  }

  int port = 8081;
  // Differs from port when that was 0.
  int boundPort = 0;
  int listenFd = -1;
  int wakeFd = -1;  // written by stop() to wake the accept thread
  std::string route = "/video";
  // Keyed by descriptor number, which is why an entry has to leave before its descriptor is
  // closed.
  server_streaming::ClientTable clientTable;
  // Guarded by configMutex, as setCodecType() can change it while clients are streaming.
  std::string mime = "image/jpeg";
  int maxClients = HttpServer::kDefaultMaxClients;
  int requestTimeoutMs = HttpServer::kDefaultRequestTimeoutMs;
  std::atomic<bool> serving{false};
  std::thread acceptThread;
  std::mutex frameMutex;
  std::condition_variable frameCondition;
  // Guarded by frameMutex, together with frameSeq.
  std::vector<uint8_t> latestFrame;
  uint64_t frameSeq = 0;
  // Streaming clients only. Atomic, so that pushVideoFrame() can check for an audience without
  // taking clientsMutex.
  std::atomic<int> clientCount{0};
  std::mutex clientsMutex;
  // Descriptor and address of each streaming client, guarded by clientsMutex; waiting connections
  // are not in here.
  std::unordered_map<int, std::string> clients;
  std::mutex configMutex;
};

// ---- encoder ---------------------------------------------------------------------------

class HttpServer::Encoder {
 public:
  ~Encoder() {
    std::lock_guard<std::mutex> lock(mutex);
    releaseLocked();
  }

  // Called before each encoded picture, so the usual case returns early. A new codec or size
  // rebuilds the pipeline, while a new bitrate is applied to the running one and ignored for
  // mjpeg. After a failure no pipeline is left, so the next call tries again from the start.
  bool ensureInit(const std::string& codecIn, int w, int h, int rate) {
    std::lock_guard<std::mutex> lock(mutex);
    AbstractStreamServer::ensureGstInit();
    const std::string c = HttpServer::normalizeCodec(codecIn);
    if (pipeline && c == codec && w == width && h == height) {
      if (rate != bitrate && c != "mjpeg") {
        bitrate = rate;
        applyBitrateLocked();
      }
      return true;
    }
    releaseLocked();
    if (w < 1 || h < 1) return false;
    codec = c;
    width = w;
    height = h;
    bitrate = rate;
    const GstVideoBackend& backend = GstVideoBackend::instance();
    GstVideoBackend::EncoderConfig config;
    config.codec = GstVideoBackend::codecFromString(codec);
    config.bitrate = static_cast<uint32_t>(std::max(bitrate, 0));
    config.iframeInterval = 30;
    config.idrInterval = 30;
    if (!backend.available() || !backend.supports(config.codec)) return false;
    const char* colorimetry = AbstractStreamServer::rawNv12Colorimetry(w, h);
    // The names in this text are used later: "src" is set here, while "sink" and "encoder" are
    // expected from the back-end's chains. The one-buffer leaky queue lets a new picture replace
    // one still waiting, so delay does not build up.
    const std::string description =
        "appsrc name=src is-live=true block=false format=time do-timestamp=true "
        "caps=video/x-raw,format=NV12,width=" +
        std::to_string(w) + ",height=" + std::to_string(h) +
        ",framerate=0/1,colorimetry=" + colorimetry + " " +
        "! queue max-size-buffers=1 max-size-time=0 max-size-bytes=0 leaky=downstream " +
        backend.httpUploadChain(colorimetry) + backend.httpEncoderChain(config);
    GError* error = nullptr;
    GstElement* created = gst_parse_launch(description.c_str(), &error);
    // The parser can return an element together with an error, so both are released and a partly
    // built pipeline is never used.
    if (error || !created) {
      if (error) g_error_free(error);
      if (created) gst_object_unref(created);
      return false;
    }
    pipeline = created;
    // Each lookup returns a reference of its own, which releaseLocked() gives back separately from
    // the pipeline's.
    source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    if (!source || !sink) {
      releaseLocked();
      return false;
    }
    if (codec != "mjpeg") applyBitrateLocked();
    // Holds a single encoded picture and lets a newer one push it out, so a result nobody fetched
    // does not block the encoder.
    gst_app_sink_set_max_buffers(GST_APP_SINK(sink), 1);
    gst_app_sink_set_drop(GST_APP_SINK(sink), TRUE);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    return true;
  }

  void setBitrate(int rate) {
    std::lock_guard<std::mutex> lock(mutex);
    // Without a pipeline the value is not kept here: pushVideoFrame() passes the current bitrate
    // to ensureInit() when one is built.
    if (!pipeline || codec == "mjpeg") return;
    bitrate = rate;
    applyBitrateLocked();
  }

  // Pushes one picture and waits up to 50 ms for the encoder's next output. That output can belong
  // to an earlier picture when the encoder lags behind. On failure out is left unchanged.
  bool encodeNv12(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!source || !sink) return false;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (!buffer) return false;
    gst_buffer_fill(buffer, 0, data, size);
    // No time stamp is given, so the source stamps the buffer itself as it arrives (do-timestamp
    // in the pipeline text).
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    // The push takes over the buffer whatever it returns, so the failure path must not release it.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    thread_local std::chrono::steady_clock::time_point pushFirst, pushLast, waitFirst, waitLast;
    if (flow != GST_FLOW_OK) {
      if (encoderLogDue(pushFirst, pushLast)) {
        std::cerr << "[Http] encoder push failed: " << gst_flow_get_name(flow) << std::endl;
      }
      return false;
    }
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 50 * GST_MSECOND);
    if (!sample) {
      if (encoderLogDue(waitFirst, waitLast)) {
        std::cerr << "[Http] encoder timeout waiting for appsink sample" << std::endl;
      }
      return false;
    }
    bool ok = false;
    // The buffer belongs to the sample and is valid only until the sample is released, hence the
    // copy into out before that.
    if (GstBuffer* encoded = gst_sample_get_buffer(sample)) {
      GstMapInfo map;
      if (gst_buffer_map(encoded, &map, GST_MAP_READ)) {
        out.assign(map.data, map.data + map.size);
        gst_buffer_unmap(encoded, &map);
        ok = true;
      }
    }
    gst_sample_unref(sample);
    return ok;
  }

  // The object stays usable. A push that still holds it may build another pipeline afterwards,
  // which the destructor then releases.
  void teardown() {
    std::lock_guard<std::mutex> lock(mutex);
    releaseLocked();
  }

 private:
  // Requires a pipeline. One without an element called "encoder" is left as it is, and a negative
  // bitrate is passed on as 0.
  void applyBitrateLocked() {
    if (GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "encoder")) {
      GstVideoBackend::instance().applyEncoderBitrate(enc,
                                                      static_cast<uint64_t>(std::max(bitrate, 0)));
      gst_object_unref(enc);
    }
  }
  void releaseLocked() {
    if (pipeline) {
      // GStreamer requires an element to be in the NULL state before its last reference goes; this
      // also stops the streaming threads.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (source) gst_object_unref(source);
    if (sink) gst_object_unref(sink);
    // Cleared so that a repeated release does nothing and encodeNv12() sees that there is no
    // pipeline.
    pipeline = source = sink = nullptr;
  }

  std::mutex mutex;
  std::string codec = "mjpeg";
  int width = 0;
  int height = 0;
  int bitrate = 0;
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  GstElement* sink = nullptr;
};

// ---- back-end --------------------------------------------------------------------------

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
  stopServer();
}

void HttpServer::setClientLimits(const server_streaming::ClientLimits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept for the next start and also applied to a server that is already running.
  clientLimits_ = limits;
  if (frameServer_) frameServer_->clientTable.setLimits(limits);
}

void HttpServer::setHttpClientLimits(int maxClients, int requestTimeoutMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Values below 1 are raised to 1. Both are read by startServer(), so a running server keeps the
  // limits it started with.
  maxClients_ = std::max(1, maxClients);
  requestTimeoutMs_ = std::max(1, requestTimeoutMs);
}

bool HttpServer::startServer(int port, const std::string& path, const std::string& codec,
                             int bitrate, int, int, const std::string& address, int) {
  // The old server goes first, so that its port is free when the same one is bound again.
  stopServer();
  if (port < 0 || port > 65535) {
    std::cerr << "[Http] port out of range: " << port << std::endl;
    return false;
  }
  const std::string normalizedCodec = normalizeCodec(codec);
  const std::string route = normalizeRoute(path);
  const std::string filter = normalizeClientFilter(address);
  // No pipeline is built yet: that happens at the first picture pushed while a client is
  // streaming, when the size is known.
  auto encoder = std::make_shared<Encoder>();
  auto frameServer = std::make_shared<FrameServer>();
  {
    std::lock_guard<std::mutex> lock(frameServer->configMutex);
    frameServer->mime = mimeForCodec(normalizedCodec);
  }
  // Rule, type and limits are set before start(), so the first connection already meets them.
  frameServer->setClientFilter(filter);
  int maxClients, timeoutMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frameServer->clientTable.setLimits(clientLimits_);
    httpPort_ = port;
    httpRoute_ = route;
    httpFilter_ = filter.empty() ? "0.0.0.0" : filter;
    encoder_ = encoder;
    httpBitrate_ = bitrate;
    frameServer_ = frameServer;
    maxClients = maxClients_;
    timeoutMs = requestTimeoutMs_;
  }
  codecType_ = normalizedCodec;
  if (!frameServer->start(port, route, maxClients, timeoutMs)) {
    // The flags need no change here, since stopServer() above has already cleared running_.
    std::lock_guard<std::mutex> lock(mutex_);
    encoder_.reset();
    frameServer_.reset();
    return false;
  }
  // Set only once the server listens; until then pushVideoFrame() returns false.
  shuttingDown_.store(false);
  running_.store(true);
  needData_.store(true);
  return true;
}

void HttpServer::stopServer() {
  std::shared_ptr<Encoder> encoder;
  std::shared_ptr<FrameServer> frameServer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but stopped outside it, because stop() waits for the accept thread
    // and other callers should not wait with it. A second call finds both pointers empty.
    encoder.swap(encoder_);
    frameServer.swap(frameServer_);
  }
  shuttingDown_.store(true);
  running_.store(false);
  needData_.store(false);
  if (frameServer) frameServer->stop();
  if (encoder) encoder->teardown();
}

bool HttpServer::pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t, uint64_t,
                                std::shared_ptr<void> keepAlive) {
  if (shuttingDown_.load() || !running_.load()) return false;
  std::shared_ptr<Encoder> encoder;
  std::shared_ptr<FrameServer> frameServer;
  int bitrate;
  {
    // Copies of the pointers keep both objects alive for this push even if stopServer() runs
    // meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    encoder = encoder_;
    frameServer = frameServer_;
    bitrate = httpBitrate_;
  }
  const std::string codec = normalizeCodec(codecType_);
  if (!encoder || !frameServer) return false;
  // With nobody watching, the picture counts as handled and the cost of copying and encoding is
  // saved.
  if (frameServer->clientCount.load() == 0) return true;
  // The cast is unchecked: keepAlive must really hold a VisionPicture. Only a null one is
  // detected.
  auto picture = std::static_pointer_cast<vision::VisionPicture>(keepAlive);
  if (!picture) return false;
  const int width = static_cast<int>(frame.width != 0 ? frame.width : picture->width());
  const int height = static_cast<int>(frame.height != 0 ? frame.height : picture->height());
  if (width <= 0 || height <= 0) return false;
  // NV12 has one byte of brightness per pixel and half as much colour: 640 x 480 gives 307200 +
  // 153600 = 460800 bytes.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  // Reused between calls on the same thread and never shrunk, so it can be larger than the
  // picture; the encoder is therefore given bytes, not its size.
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < bytes) scratch.resize(bytes);
  picture->copyToNv12Host(scratch.data(), static_cast<uint64_t>(width));
  if (!encoder->ensureInit(codec, width, height, bitrate)) return false;
  std::vector<uint8_t> encoded;
  if (!encoder->encodeNv12(scratch.data(), bytes, encoded)) return false;
  frameServer->publish(std::move(encoded));
  return true;
}

bool HttpServer::setPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only stored: a running server stays on its port, and startServer() replaces this with its own
  // argument.
  httpPort_ = port;
  return true;
}

void HttpServer::setCodecType(const std::string& codec) {
  const std::string normalized = normalizeCodec(codec);
  // The encoder is not touched here; ensureInit() sees the different name at the next picture and
  // rebuilds the pipeline.
  codecType_ = normalized;
  std::shared_ptr<FrameServer> frameServer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frameServer = frameServer_;
  }
  if (frameServer) {
    std::lock_guard<std::mutex> lock(frameServer->configMutex);
    frameServer->mime = mimeForCodec(normalized);
  }
}

void HttpServer::setRtspPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only stored, as the running frame server answers on the route it was started with.
  httpRoute_ = normalizeRoute(path);
}

void HttpServer::setAddress(const std::string& address) {
  const std::string filter = normalizeClientFilter(address);
  std::shared_ptr<FrameServer> frameServer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    httpFilter_ = filter.empty() ? "0.0.0.0" : filter;
    frameServer = frameServer_;
  }
  // Applied at once, disconnecting streaming clients the new rule excludes. Done after mutex_ is
  // released, as it takes other locks and writes log lines.
  if (frameServer) frameServer->setClientFilter(filter);
}

void HttpServer::setBitrateInternal(uint32_t v) {
  std::shared_ptr<Encoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Limited to the largest signed value: 3000000000 becomes 2147483647, where a plain conversion
    // would turn negative and end up as a bitrate of 0.
    httpBitrate_ = static_cast<int32_t>(std::min<uint32_t>(v, 0x7fffffff));
    encoder = encoder_;
  }
  if (encoder) encoder->setBitrate(static_cast<int>(std::min<uint32_t>(v, 0x7fffffff)));
}

int HttpServer::boundPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Gives -1 without a server, which no real port can be.
  return frameServer_ ? frameServer_->boundPort : -1;
}

int HttpServer::clientCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts clients that are being streamed to, not connections still sending their request.
  return frameServer_ ? frameServer_->clientCount.load() : 0;
}
