// The back-ends' shared pools over real sockets on loopback, from several source addresses: a
// few addresses never take every place, and idle connections give theirs to a newcomer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>

#include "payload_test/wait.hpp"
#include "server_streaming/HttpServer.hpp"
#include "server_streaming/RtspServer.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using payload_test::waitUntil;
using streaming_test::connectLoopback;
using streaming_test::readUntil;
using streaming_test::RtspSocketClient;

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// Connections from 127.0.0.2-8 that asked for OPTIONS once and then say nothing fill the
// server (each address within its cap, the kept places taken by four of them). The operator's
// player, from an address of its own, gets in as soon as they are idle; nobody else is closed.
TEST(ViewerPlaces, RtspOperatorGetsInWhileIdleConnectionsOfAFewAddressesFillTheServer) {
  AbstractStreamServer::ensureGstInit();
  auto server = std::make_shared<RtspServer>();
  server->setRtspTransport("all");
  ASSERT_TRUE(server->startServer(0, "video", "H264", 2000000, 1, 1, "0.0.0.0", 1));
  server_streaming::ClientLimits limits;
  limits.maxConnections = 16;  // four kept for new addresses
  limits.maxConnectionsPerAddress = 4;
  limits.requestTimeoutMs = 2000;  // idle once it has sent nothing this long
  server->setClientLimits(limits);
  const int port = server->boundPort();
  std::vector<std::unique_ptr<RtspSocketClient>> idle;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RtspSocketClient>(port, source));
  }
  for (const char* source : {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
    idle.push_back(std::make_unique<RtspSocketClient>(port, source));
  }
  for (auto& client : idle) {
    ASSERT_EQ(statusLine(client->request("OPTIONS", client->url())), "RTSP/1.0 200 OK");
  }
  ASSERT_EQ(server->activeClients(), 16);
  // A player that finds the server full is closed unanswered and tries again.
  std::unique_ptr<RtspSocketClient> player;
  const bool served = waitUntil(
      [&] {
        player = std::make_unique<RtspSocketClient>(port, "127.0.0.1");
        return statusLine(player->request("OPTIONS", player->url())) == "RTSP/1.0 200 OK";
      },
      20s, 50ms);
  EXPECT_TRUE(served) << "the operator was kept out by idle connections";
  // One place changed hands: the holders that held the most gave it, the others are kept.
  EXPECT_TRUE(waitUntil([&] { return server->activeClients() == 16; }));
  int open = 0;
  for (auto& client : idle) {
    open += client->request("OPTIONS", client->url()).empty() ? 0 : 1;
  }
  EXPECT_EQ(open, 15);
  server->stopServer();
}

// Streaming clients: two per address of eight places, and the last two only for addresses
// that stream nothing yet. One address took all sixteen places before.
TEST(ViewerPlaces, HttpStreamingPlacesAreSharedBetweenAddresses) {
  AbstractStreamServer::ensureGstInit();
  HttpServer server;
  server.setHttpClientLimits(8, 1000);
  ASSERT_TRUE(server.startServer(0, "video", "mjpeg", 1000000, 0, 0, "", 0));
  std::vector<int> held;
  auto watch = [&](const char* source) {
    const int fd = connectLoopback(server.boundPort(), 3s, source);
    held.push_back(fd);
    const std::string request = "GET /video HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return statusLine(readUntil(fd, "\r\n\r\n"));
  };
  const std::string ok = "HTTP/1.1 200 OK", busy = "HTTP/1.1 503 Service Unavailable";
  struct Step {
    const char* source;
    const std::string& answer;
  };
  const Step steps[] = {
      {"127.0.0.2", ok},   {"127.0.0.2", ok}, {"127.0.0.2", busy},  // two per address
      {"127.0.0.3", ok},   {"127.0.0.3", ok}, {"127.0.0.4", ok},
      {"127.0.0.4", ok},   {"127.0.0.5", ok},  // the first kept place
      {"127.0.0.5", busy},                     // kept for new addresses
      {"127.0.0.6", ok},                       // the last one
      {"127.0.0.7", busy},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(watch(steps[i].source), steps[i].answer) << "step " << i << ", " << steps[i].source;
  }
  EXPECT_EQ(server.clientCount(), 8);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(waitUntil([&] { return server.clientCount() == 0; }));
  server.stopServer();
}

}  // namespace
