// The connection layer over real TCP on 127.0.0.1 with raw-socket clients: what reaches the
// handler, refusals of hostile input, time limits, the bounds on connections, and stopping under
// load.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "param_server/http_response.hpp"
#include "param_server/http_server.hpp"
#include "payload_test/wait.hpp"
#include "test_support.hpp"

using namespace param_server;
using namespace std::chrono_literals;
using web_test::Reply;
using web_test::roundtrip;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Echoes what the handler received, one line per field.
std::string describe(const HttpRequest& r) {
  std::string out = "method=" + r.method + "\npath=" + r.path + "\nquery=" + r.query +
                    "\nbody=" + r.body + "\npeer=" + r.peer_address + "\n";
  for (const auto& [k, v] : r.headers) out += "h:" + k + "=" + v + "\n";
  for (const auto& [k, v] : r.query_params) out += "q:" + k + "=" + v + "\n";
  return out;
}

class ServerFixture : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    HttpHandlers handlers;
    handlers.body_limit = [this](const HttpRequest& r) {
      return r.path == "/upload" ? upload_limit_ : 16 * 1024;
    };
    handlers.handle = [this](int fd, const HttpRequest& r) {
      if (r.path == "/block") {
        std::unique_lock<std::mutex> lock(gate_mutex_);
        ++blocked_;
        gate_cv_.notify_all();
        gate_cv_.wait(lock, [this] { return open_; });
      }
      if (r.path == "/throw") throw std::runtime_error("boom");
      if (r.path == "/sleep") std::this_thread::sleep_for(300ms);  // file work, a password check
      if (r.path == "/big") {
        write_response(fd, "200 OK", "text/plain", std::string(8 << 20, 'x'));
        return;
      }
      write_response(fd, "200 OK", "text/plain", describe(r));
    };
    server_ =
        std::make_unique<HttpServer>(options, handlers, [this](LogLevel, const std::string& text) {
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_ += text + "\n";
        });
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    port_ = server_->port();
  }

  void open_gate() {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    open_ = true;
    gate_cv_.notify_all();
  }

  bool wait_blocked(int count) {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    return gate_cv_.wait_for(lock, payload_test::kDefaultWait, [&] { return blocked_ >= count; });
  }

  std::string log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  void TearDown() override {
    open_gate();
    if (server_) server_->stop();
  }

  Reply get(const std::string& target = "/ok") {
    return roundtrip(port_, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  // Asks for `target` (from `source`) until the answer has `status`, pausing 50 ms between
  // tries as a client would: for a state the server reaches once it has seen connections
  // come or go, which the client cannot see.
  bool answered_within(std::chrono::milliseconds limit, const std::string& target,
                       const char* source, int status) {
    const auto end = SteadyClock::now() + limit;
    int last = -1;
    do {
      const int fd = web_test::connect_to(port_, source);
      if (fd >= 0) {
        web_test::send_text(fd, "GET " + target + " HTTP/1.0\r\n\r\n");
        last = web_test::parse_reply(web_test::read_until_close(fd, 5s)).status;
        ::close(fd);
        if (last == status) return true;
      }
      std::this_thread::sleep_for(50ms);
    } while (SteadyClock::now() < end);
    ADD_FAILURE() << target << ": last answer " << last << ", not " << status;
    return false;
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::uint64_t upload_limit_ = 1024 * 1024;
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool open_ = false;
  int blocked_ = 0;
  std::mutex log_mutex_;
  std::string log_;
};

}  // namespace

TEST_F(ServerFixture, HandlerSeesTheParsedRequest) {
  start();
  const std::string body = "0123456789";
  const struct {
    const char* why;
    std::vector<std::string> pieces;
    std::vector<std::string> expected_lines;
  } cases[] = {
      {"query split and decoded",
       {"GET /index.html?x=1&y=a%20b HTTP/1.1\r\n\r\n"},
       {"method=GET", "path=/index.html", "query=x=1&y=a%20b", "q:x=1", "q:y=a b",
        "peer=127.0.0.1"}},
      {"length in lower case, body in three pieces",
       {"POST /up HTTP/1.0\r\ncontent-length: 10\r\n\r\n012", "3456", "789"},
       {"method=POST", "body=0123456789"}},
      {"bytes after the body dropped",
       {"PUT /x HTTP/1.0\r\nCONTENT-LENGTH: 4\r\n\r\nabcdEXTRA"},
       {"method=PUT", "body=abcd"}},
      {"a GET body is read but not kept",
       {"GET /g HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"},
       {"method=GET", "body="}},
      {"no length: the request ends at the blank line",
       {"POST /p HTTP/1.0\r\n\r\nignored"},
       {"body="}},
      {"blanks after the colon removed, before it kept",
       {"GET / HTTP/1.0\r\nA:\t b\r\nB : c\r\nCookie: 1\r\nCookie: 2\r\n\r\n"},
       {"h:A=b", "h:B =c", "h:Cookie=2"}},
      {"request line without version still dispatched",
       {"GET /\r\nHost: h\r\n\r\n"},
       {"method=", "path=", "h:Host=h"}},
      {"head split inside the blank line",
       {"GET /split HTTP/1.0\r\nX: y\r", "\n\r", "\n"},
       {"path=/split", "h:X=y"}},
  };
  for (const auto& c : cases) {
    const Reply r = roundtrip(port_, c.pieces, 30ms);
    ASSERT_EQ(r.status, 200) << c.why << "\n" << r.raw;
    for (const std::string& line : c.expected_lines) {
      EXPECT_NE(("\n" + r.body).find("\n" + line + "\n"), std::string::npos)
          << c.why << ": " << line << "\n"
          << r.body;
    }
  }
}

TEST_F(ServerFixture, AnswersAreHttp10WithExactLength) {
  start();
  const Reply r = get("/ok");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.raw.rfind("HTTP/1.0 200 OK\r\nContent-Length: ", 0), 0u);
  EXPECT_EQ(std::stoul(r.header("Content-Length")), r.body.size());
  EXPECT_EQ(r.header("Connection"), "close");
  const Reply big = get("/big");
  EXPECT_EQ(big.body.size(), 8u << 20);
}

TEST_F(ServerFixture, HostileHeadsAreRefusedWhileNormalRequestsGoOn) {
  start();
  const std::string huge_cookie(1 << 20, 'c');
  const struct {
    const char* why;
    std::string request;
    int status;
  } cases[] = {
      {"64 KiB of headers", "GET / HTTP/1.0\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       431},
      {"1 MiB cookie", "GET / HTTP/1.0\r\nCookie: SESSIONID=" + huge_cookie + "\r\n\r\n", 431},
      {"20 KB without a blank line", "GET / HTTP/1.0\r\nX: " + std::string(20000, 'a'), 431},
      {"30,000 blanks before a length",
       "POST /upload HTTP/1.0\r\nContent-Length:" + std::string(30000, ' ') + "5\r\n\r\nhello",
       431},
      {"largest 64-bit length",
       "POST /upload HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n", 413},
      {"length over 64 bits",
       "POST /upload HTTP/1.0\r\nContent-Length: 18446744073709551616\r\n\r\n", 400},
      {"300,000,000 bytes announced", "POST /upload HTTP/1.0\r\nContent-Length: 300000000\r\n\r\n",
       413},
      {"over the route's cap", "POST /other HTTP/1.0\r\nContent-Length: 16385\r\n\r\n", 413},
      {"length not a number", "POST /upload HTTP/1.0\r\nContent-Length: abc\r\n\r\n", 400},
      {"chunked body",
       "POST /upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    const auto t0 = SteadyClock::now();
    const Reply r = roundtrip(port_, c.request);
    EXPECT_LT(SteadyClock::now() - t0, 2s) << c.why;
    // Even a client still sending when refused reads the answer.
    EXPECT_EQ(r.status, c.status) << c.why << "\n" << r.raw;
    EXPECT_NE(r.body.find("\"success\":false"), std::string::npos) << c.why;
    EXPECT_EQ(get("/after").status, 200) << c.why;
  }
  // An upload within the cap still passes.
  const Reply ok = roundtrip(port_, "POST /upload HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(ok.body.find("body=abc"), std::string::npos);
}

TEST_F(ServerFixture, SlowAndIdleClientsAreCutAtTheirLimits) {
  // Limits far apart, so that the order of the answers tells which limit cut each client,
  // however slowly a loaded machine runs.
  HttpServerOptions options;
  options.receive_timeout = 2000ms;
  options.request_deadline = 4000ms;
  start(options);

  // Silent: 408 after one receive time-out.
  auto silent = std::async(std::launch::async, [this] {
    const auto t0 = SteadyClock::now();
    const Reply r = roundtrip(port_, std::vector<std::string>{});
    return std::make_pair(r, SteadyClock::now() - t0);
  });
  // A byte every 200 ms never trips the receive time-out, but the whole request has a deadline:
  // the answer comes while the client is still sending (all of it would take 6 s).
  const std::string head = "GET /slow HTTP/1.0\r\nX: " + std::string(30, 'a');
  std::atomic<size_t> trickled{0};
  auto trickle = std::async(std::launch::async, [this, &head, &trickled] {
    const auto t0 = SteadyClock::now();
    const int fd = web_test::connect_to(port_);
    for (size_t i = 0; fd >= 0 && i < head.size(); ++i) {
      pollfd answer{fd, POLLIN, 0};
      if (::poll(&answer, 1, i == 0 ? 0 : 200) > 0) break;  // the client's pace, or the answer
      if (!web_test::send_text(fd, std::string(1, head[i]))) break;
      trickled = i + 1;
    }
    const Reply r = web_test::parse_reply(web_test::read_until_close(fd, 10s));
    if (fd >= 0) ::close(fd);
    return std::make_pair(r, SteadyClock::now() - t0);
  });
  // Served while both still wait for their answer: neither holds it back.
  ASSERT_TRUE(payload_test::waitUntil([&] { return trickled.load() >= 1; }, 10s));
  EXPECT_EQ(get("/normal").status, 200);
  EXPECT_EQ(silent.wait_for(0s), std::future_status::timeout) << "served after the silent one";
  EXPECT_EQ(trickle.wait_for(0s), std::future_status::timeout) << "served after the trickling one";

  const auto [silent_reply, silent_time] = silent.get();
  EXPECT_EQ(silent_reply.status, 408);
  EXPECT_GE(silent_time, 1950ms);
  // The trickling one outlasts the receive time-out that cut the silent one...
  EXPECT_EQ(trickle.wait_for(0s), std::future_status::timeout) << "cut by the receive time-out";
  const auto [trickle_reply, trickle_time] = trickle.get();
  EXPECT_EQ(trickle_reply.status, 408);
  EXPECT_GE(trickle_time, 3900ms);
  // ... and is cut by the deadline before it has sent its whole head.
  EXPECT_LT(trickled.load(), head.size()) << "cut only once it had sent all";
  EXPECT_NE(log().find("HTTP request read failed: request deadline passed"), std::string::npos);
  // The silent connection never sent a byte: answered, but not worth a warning.
  EXPECT_EQ(log().find("recv() failed"), std::string::npos) << log();
}

TEST_F(ServerFixture, TwoHundredIdleConnectionsDoNotHoldBackARequest) {
  HttpServerOptions options;
  options.max_connections = 4;
  // Held back behind the idle ones, a request would wait for their time-out: well apart from
  // being served at once, even on a loaded machine.
  options.receive_timeout = 4s;
  options.max_pending_per_address = 256;  // all from one address here; see the next test
  start(options);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = web_test::connect_to(port_);
    ASSERT_GE(fd, 0);
    web_test::send_text(fd, "GET /idle HTTP/1.0\r\n");  // and never the blank line
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);  // gives the server a turn to take the idle ones first
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/normal").status, 200);
  // All served before any idle one was answered: none waited for their time-out.
  std::vector<pollfd> answered;
  for (const int fd : idle) answered.push_back({fd, POLLIN, 0});
  EXPECT_EQ(::poll(answered.data(), answered.size(), 0), 0)
      << "served only once the idle connections timed out";
  // Each idle one is answered 408 once its time is up.
  int timed_out = 0;
  for (const int fd : idle) {
    if (web_test::parse_reply(web_test::read_until_close(fd, 8s)).status == 408) ++timed_out;
    ::close(fd);
  }
  EXPECT_EQ(timed_out, 200);
}

TEST_F(ServerFixture, OneTricklingAddressNeitherShutsOthersOutNorFloodsTheLog) {
  constexpr int kHostile = 300;  // far beyond the per-address limit
  HttpServerOptions options;
  options.max_pending_connections = 64;  // the whole table is far smaller than the hostile wave
  options.max_pending_per_address = 16;
  options.receive_timeout = 10s;
  start(options);
  std::vector<int> hostile;
  for (int i = 0; i < kHostile; ++i) {
    const int fd = web_test::connect_to(port_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    web_test::send_text(fd, "GET /slow HTTP/1.0\r\nX-A: ");  // and then nothing more
    hostile.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/normal").status, 200) << "request " << i;

  // The refused ones read their 503 (not a reset), though they had sent part of a request.
  int busy = 0;
  for (int i = 16; i < 48; ++i) {
    const Reply r = web_test::parse_reply(web_test::read_until_close(hostile[i], 2s));
    if (r.status == 503 && r.body.find("Server busy") != std::string::npos) ++busy;
  }
  EXPECT_EQ(busy, 32);
  for (const int fd : hostile) ::close(fd);

  const std::string text = log();
  const auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_LE(lines, 25) << text;
  EXPECT_NE(text.find("HTTP connection from 127.0.0.2 refused"), std::string::npos) << text;
  // Once the server has seen them go, the address may connect again.
  EXPECT_TRUE(answered_within(30s, "/back", "127.0.0.2", 200));
}

// Slow clients of a few addresses, each within its bound, fill the table of connections still
// sending their request (the kept quarter taken by addresses with one each): the operator's
// request still gets in, in the place of the oldest of the address that holds the most.
TEST_F(ServerFixture, SlowClientsOfAFewAddressesNeverKeepTheOperatorOut) {
  HttpServerOptions options;
  options.max_pending_connections = 16;  // four kept for new addresses
  options.max_pending_per_address = 4;
  options.receive_timeout = options.request_deadline = 60s;  // they outstay the test
  start(options);
  std::vector<int> slow;
  const char* sources[] = {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2",
                           "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3",
                           "127.0.0.4", "127.0.0.4", "127.0.0.4", "127.0.0.4",
                           "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  for (const char* source : sources) {
    const int fd = web_test::connect_to(port_, source);
    ASSERT_GE(fd, 0);
    web_test::send_text(fd, "GET /slow HTTP/1.0\r\nX-A: ");  // and then nothing more
    slow.push_back(fd);
  }
  // Turned away, the operator's client would try again, as its user would.
  EXPECT_TRUE(answered_within(10s, "/operator", "127.0.0.1", 200));
  // The first connection of 127.0.0.2 gave its place; the others of it and the rest wait on.
  EXPECT_EQ(web_test::read_until_close(slow[0], 5s), "");
  std::vector<pollfd> others;
  for (std::size_t i = 1; i < slow.size(); ++i) others.push_back({slow[i], POLLIN, 0});
  EXPECT_EQ(::poll(others.data(), others.size(), 0), 0) << "another slow client was dropped";
  EXPECT_NE(log().find("HTTP connection from 127.0.0.2 dropped"), std::string::npos) << log();
  for (const int fd : slow) ::close(fd);
}

// One address whose answers take long (or that never reads them) holds at most what is not
// kept for others of the handlers: another address's request is still handled.
TEST_F(ServerFixture, OneAddressNeverHoldsEveryHandler) {
  HttpServerOptions options;
  options.max_connections = 4;  // one kept for an address with no request in hand
  start(options);
  const auto blocked_from = [this](const char* source) {
    return std::async(std::launch::async, [this, source] {
      const int fd = web_test::connect_to(port_, source);
      web_test::send_text(fd, "GET /block HTTP/1.0\r\n\r\n");
      const Reply reply = web_test::parse_reply(web_test::read_until_close(fd, 10s));
      ::close(fd);
      return reply.status;
    });
  };
  std::vector<std::future<int>> hostile;
  for (int i = 0; i < 3; ++i) hostile.push_back(blocked_from("127.0.0.2"));
  ASSERT_TRUE(wait_blocked(3));
  EXPECT_EQ(blocked_from("127.0.0.2").get(), 503);
  auto operator_request = blocked_from("127.0.0.1");
  EXPECT_TRUE(wait_blocked(4)) << "the operator's request found no handler";
  open_gate();
  EXPECT_EQ(operator_request.get(), 200);
  for (auto& request : hostile) EXPECT_EQ(request.get(), 200);
}

TEST_F(ServerFixture, BusyHandlersAndFullTablesAnswer503) {
  HttpServerOptions options;
  options.max_connections = 2;
  options.max_pending_connections = 3;
  start(options);
  auto a = std::async(std::launch::async, [this] { return get("/block"); });
  auto b = std::async(std::launch::async, [this] { return get("/block"); });
  ASSERT_TRUE(wait_blocked(2));
  const Reply busy = get("/third");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("Server busy"), std::string::npos);
  open_gate();
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  EXPECT_EQ(get("/again").status, 200);

  // Three connections that send nothing fill the table of pending ones once the server has
  // taken them; from then on a fourth is refused, and once they are gone one is served again.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(web_test::connect_to(port_));
  EXPECT_TRUE(answered_within(30s, "/fourth", nullptr, 503));
  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(answered_within(30s, "/fifth", nullptr, 200));
}

TEST_F(ServerFixture, AFailingHandlerClosesOnlyItsConnection) {
  start();
  const Reply r = get("/throw");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(log().find("HTTP handler failed: boom"), std::string::npos);
  EXPECT_EQ(get("/ok").status, 200);
}

TEST_F(ServerFixture, StopsPromptlyWithTwentyConnectionsInFlight) {
  HttpServerOptions options;
  options.max_connections = 8;
  start(options);
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([this, i, &done] {
      const int kind = i % 4;
      for (int round = 0; round < 50 && !done.load(); ++round) {
        const int fd = web_test::connect_to(port_);
        if (fd < 0) return;
        if (kind == 0) web_test::send_text(fd, "GET /sleep HTTP/1.0\r\n\r\n");
        if (kind == 1) web_test::send_text(fd, "GET /big HTTP/1.0\r\n\r\n");  // never read
        if (kind == 2)
          web_test::send_text(fd, "POST /upload HTTP/1.0\r\nContent-Length: 100\r\n\r\nab");
        if (kind == 3) web_test::send_text(fd, "GET /ok HTTP/1.0\r\n\r\n");
        if (kind != 1)
          web_test::read_until_close(fd, 5s);
        else
          std::this_thread::sleep_for(50ms);
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(400ms);
  const auto t0 = SteadyClock::now();
  server_->stop();
  EXPECT_LT(SteadyClock::now() - t0, 2s);
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_LT(web_test::connect_to(port_), 0);
}
