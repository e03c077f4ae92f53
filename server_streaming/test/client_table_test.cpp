// The viewers' table both back-ends keep: admission under the caps, who owns which session, and
// which connections are given up (silent, or not taking their stream).
#include <gtest/gtest.h>

#include <map>

#include "server_streaming/ClientTable.hpp"

namespace {

using server_streaming::ClientLimits;
using server_streaming::ClientTable;
using Verdict = ClientTable::Verdict;
using Request = ClientTable::Request;
using std::chrono::milliseconds;

const ClientTable::Clock::time_point t0{std::chrono::seconds(100)};

ClientLimits limits(int connections, int perAddress, int sessions, int sessionsPerAddress) {
  ClientLimits l;
  l.maxConnections = connections;
  l.maxConnectionsPerAddress = perAddress;
  l.maxSessions = sessions;
  l.maxSessionsPerAddress = sessionsPerAddress;
  l.requestTimeoutMs = 1000;
  l.sendTimeoutMs = 1000;
  return l;
}

TEST(ClientTable, AFullServerTakesThePlaceOfTheOldestSilentConnectionOnly) {
  ClientTable table;
  table.setRule("10.0.0.0/8");
  table.setLimits(limits(3, 2, 0, 0));
  EXPECT_EQ(table.admit(1, "192.168.1.5", t0).verdict, Verdict::Filtered);
  EXPECT_EQ(table.admit(2, "10.0.0.1", t0).verdict, Verdict::Admitted);
  EXPECT_EQ(table.admit(3, "10.0.0.1", t0 + milliseconds(1)).verdict, Verdict::Admitted);
  EXPECT_EQ(table.admit(4, "10.0.0.1", t0 + milliseconds(2)).verdict, Verdict::AddressFull);
  EXPECT_EQ(table.admit(5, "10.0.0.2", t0 + milliseconds(3)).verdict, Verdict::Admitted);
  EXPECT_EQ(table.size(), 3u);

  // Connection 2 has spoken: the oldest silent one is 3, which gives its place at once.
  table.markRequested(2);
  const auto full = table.admit(6, "10.0.0.3", t0 + milliseconds(4));
  EXPECT_EQ(full.verdict, Verdict::Admitted);
  ASSERT_TRUE(full.evicted.has_value());
  EXPECT_EQ(*full.evicted, 3u);
  EXPECT_EQ(table.connections(), 3);
  // Its close, when the back-end gets round to it, frees nothing a second time.
  EXPECT_TRUE(table.close(3).found);
  EXPECT_EQ(table.connections(), 3);
  EXPECT_FALSE(table.close(3).found);

  // Everyone has spoken: a newcomer is refused and nobody is evicted.
  table.markRequested(5);
  table.checkRequest(6, 0, false);
  const auto refused = table.admit(7, "10.0.0.4", t0 + milliseconds(5));
  EXPECT_EQ(refused.verdict, Verdict::ServerFull);
  EXPECT_FALSE(refused.evicted.has_value());
  EXPECT_EQ(table.size(), 3u);

  table.clear();
  EXPECT_EQ(table.connections(), 0);
  EXPECT_EQ(table.admit(8, "10.0.0.1", t0).verdict, Verdict::Admitted);
}

TEST(ClientTable, ASessionIsDrivenOnlyFromItsConnectionAndItsCapsHold) {
  ClientTable table;
  table.setLimits(limits(0, 0, 3, 2));
  table.admit(1, "10.0.0.1", t0);
  table.admit(2, "10.0.0.2", t0);
  EXPECT_EQ(table.checkRequest(1, 0, true).request, Request::Allowed);
  table.addSession(1, 101);
  table.addSession(1, 101);  // reported twice, counted once
  EXPECT_EQ(table.sessions(), 1);

  EXPECT_EQ(table.checkRequest(1, 101, false).request, Request::Allowed);
  EXPECT_EQ(table.checkRequest(2, 101, false).request, Request::ForeignSession);
  EXPECT_EQ(table.checkRequest(1, 999, false).request, Request::ForeignSession);
  // A connection the table does not know is the library's to end.
  EXPECT_EQ(table.checkRequest(77, 101, false).request, Request::Allowed);

  table.addSession(1, 102);
  const auto perAddress = table.checkRequest(1, 0, true);
  EXPECT_EQ(perAddress.request, Request::SessionRefused);
  EXPECT_EQ(perAddress.why, Verdict::AddressFull);
  EXPECT_EQ(perAddress.address, "10.0.0.1");
  table.addSession(2, 201);
  EXPECT_EQ(table.checkRequest(2, 0, true).why, Verdict::ServerFull);

  // Playing counts connections, not sessions; a session's end and its connection's end both
  // let go of what they held.
  table.setPlaying(1, 101, true);
  table.setPlaying(1, 102, true);
  table.setPlaying(2, 201, true);
  EXPECT_EQ(table.playingConnections(), 2);
  table.removeSession(101);
  EXPECT_EQ(table.playingConnections(), 2);
  table.setPlaying(2, 201, false);
  EXPECT_EQ(table.playingConnections(), 1);
  EXPECT_EQ(table.sessions(), 2);
  EXPECT_EQ(table.checkRequest(2, 0, true).request, Request::Allowed);
  const auto closed = table.close(1);
  EXPECT_EQ(closed.address, "10.0.0.1");
  EXPECT_EQ(table.playingConnections(), 0);
  EXPECT_EQ(table.sessions(), 1);
  EXPECT_EQ(table.withSessions(), std::vector<ClientTable::Id>{2});
}

// Each connection's send queue as seen at each look (bytes waiting, socket full).
struct Look {
  int pending;
  bool full;
};

TEST(ClientTable, SilentAndStalledConnectionsAreGivenUpWhenTheirTimeRunsOut) {
  ClientTable table;
  table.setLimits(limits(0, 0, 0, 0));
  // 1 never speaks; 2 reads everything; 3 reads nothing; 4 reads, but its socket stays full;
  // 5's queue cannot be looked at.
  for (ClientTable::Id id = 1; id <= 5; ++id) table.admit(id, "10.0.0." + std::to_string(id), t0);
  for (ClientTable::Id id = 2; id <= 5; ++id) table.markRequested(id);
  table.addSession(3, 301);
  table.addSession(4, 401);
  int shrinking = 100000;
  const auto look = [&](ClientTable::Id id, ClientTable::SendQueue& queue) {
    shrinking -= 1000;
    const std::map<ClientTable::Id, Look> looks = {
        {2, {0, false}}, {3, {5000, true}}, {4, {shrinking, true}}};
    auto it = looks.find(id);
    if (it == looks.end()) return false;
    queue.pendingBytes = it->second.pending;
    queue.full = it->second.full;
    return true;
  };
  std::map<ClientTable::Id, std::pair<int, std::string>> dropped;  // look number, why
  for (int i = 1; i <= 12; ++i) {
    for (const auto& drop : table.watch(t0 + milliseconds(100 * i), look)) {
      EXPECT_TRUE(dropped.emplace(drop.id, std::make_pair(i, std::string(drop.why))).second);
    }
  }
  const std::map<ClientTable::Id, std::pair<int, std::string>> expected = {
      {1, {10, "no request"}},
      {3, {10, "takes nothing of its stream"}},
      {4, {10, "cannot keep up with its stream"}}};
  EXPECT_EQ(dropped, expected);
  // Their places are free before they close, and they no longer count as holding sessions.
  EXPECT_EQ(table.connections(), 2);
  EXPECT_TRUE(table.withSessions().empty());
  EXPECT_EQ(table.size(), 5u);
  for (ClientTable::Id id = 1; id <= 5; ++id) table.close(id);
  EXPECT_EQ(table.connections(), 0);
  EXPECT_EQ(table.sessions(), 0);
}

}  // namespace
