// The viewers' table both back-ends keep: admission under the caps, who owns which session, and
// which connections are given up (silent, or not taking their stream).
#include <gtest/gtest.h>

#include <map>

#include "server_streaming/ClientTable.hpp"

namespace server_streaming {
// Verdicts in failure messages by name.
void PrintTo(ClientAdmission::Verdict verdict, std::ostream* out) {
  *out << ClientAdmission::describe(verdict);
}
}  // namespace server_streaming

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
  table.markRequested(2, t0);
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
  table.markRequested(5, t0);
  table.checkRequest(6, 0, false, t0);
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
  EXPECT_EQ(table.checkRequest(1, 0, true, t0).request, Request::Allowed);
  table.addSession(1, 101);
  table.addSession(1, 101);  // reported twice, counted once
  EXPECT_EQ(table.sessions(), 1);

  EXPECT_EQ(table.checkRequest(1, 101, false, t0).request, Request::Allowed);
  EXPECT_EQ(table.checkRequest(2, 101, false, t0).request, Request::ForeignSession);
  EXPECT_EQ(table.checkRequest(1, 999, false, t0).request, Request::ForeignSession);
  // A connection the table does not know is the library's to end.
  EXPECT_EQ(table.checkRequest(77, 101, false, t0).request, Request::Allowed);

  table.addSession(1, 102);
  const auto perAddress = table.checkRequest(1, 0, true, t0);
  EXPECT_EQ(perAddress.request, Request::SessionRefused);
  EXPECT_EQ(perAddress.why, Verdict::AddressFull);
  EXPECT_EQ(perAddress.address, "10.0.0.1");
  table.addSession(2, 201);
  EXPECT_EQ(table.checkRequest(2, 0, true, t0).why, Verdict::ServerFull);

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
  EXPECT_EQ(table.checkRequest(2, 0, true, t0).request, Request::Allowed);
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
  for (ClientTable::Id id = 2; id <= 5; ++id) table.markRequested(id, t0);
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

// The rule every shared pool of the back-ends keeps: a cap per address and the last quarter of
// the places for addresses that hold none, so that it takes many addresses to fill a pool.
TEST(SharedPlaces, TheLastQuarterIsKeptForAddressesThatHoldNone) {
  using server_streaming::ClientAdmission;
  struct Case {
    int held, total, limit, perAddress;
    Verdict verdict;
  };
  const Case cases[] = {
      {0, 0, 8, 4, Verdict::Admitted},    {3, 5, 8, 4, Verdict::Admitted},
      {3, 6, 8, 4, Verdict::Reserved},    {0, 6, 8, 4, Verdict::Admitted},
      {0, 7, 8, 4, Verdict::Admitted},    {0, 8, 8, 4, Verdict::ServerFull},
      {4, 5, 8, 4, Verdict::AddressFull}, {5, 5, 0, 0, Verdict::Admitted},
      {2, 2, 3, 3, Verdict::Admitted},  // nothing is kept of a pool of three
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAdmission::judge(c.held, c.total, c.limit, c.perAddress), c.verdict)
        << c.held << " held, " << c.total << " of " << c.limit << " taken";
  }
  // The fewest addresses that fill a pool when each takes all it may, for the deployed caps:
  // RTSP connections and sessions, HTTP streaming clients.
  struct Fill {
    int limit, perAddress, fewest;
  };
  for (const Fill& f : {Fill{128, 16, 38}, Fill{64, 8, 22}, Fill{16, 4, 7}}) {
    int total = 0, addresses = 0;
    while (total < f.limit && addresses < 1000) {
      ++addresses;
      for (int held = 0;
           ClientAdmission::judge(held, total, f.limit, f.perAddress) == Verdict::Admitted;
           ++held) {
        ++total;
      }
    }
    EXPECT_EQ(addresses, f.fewest) << f.limit << " places, " << f.perAddress << " per address";
  }
}

TEST(ClientTable, SessionsOfAFewAddressesLeaveAPlaceForANewOne) {
  ClientTable table;
  table.setLimits(limits(0, 0, 8, 4));
  for (ClientTable::Id id = 1; id <= 3; ++id) table.admit(id, "10.0.0." + std::to_string(id), t0);
  ClientTable::Id session = 100;
  for (int i = 0; i < 4; ++i) table.addSession(1, ++session);
  table.addSession(2, ++session);
  table.addSession(2, ++session);
  // Six of eight taken: what is left goes to an address without a session.
  EXPECT_EQ(table.checkRequest(2, 0, true, t0).why, Verdict::Reserved);
  EXPECT_EQ(table.checkRequest(1, 0, true, t0).why, Verdict::AddressFull);
  EXPECT_EQ(table.checkRequest(3, 0, true, t0).request, Request::Allowed);
}

// The server is full of connections that spoke and hold nothing (set up and torn down, or only
// OPTIONS now and then): a newcomer takes the place of one of them, never that of a viewer.
TEST(ClientTable, ANewcomerTakesThePlaceOfAnIdleConnectionOfTheAddressHoldingTheMost) {
  ClientTable table;
  table.setLimits(limits(8, 4, 0, 0));  // two places kept for new addresses
  const std::string a = "10.0.0.1", b = "10.0.0.2";
  // a: 1 and 2 idle, 3 with a session set up, 4 playing; b: 5 and 6 idle.
  for (ClientTable::Id id = 1; id <= 6; ++id) table.admit(id, id <= 4 ? a : b, t0);
  const std::map<ClientTable::Id, milliseconds> spoke = {
      {1, milliseconds(0)}, {2, milliseconds(100)}, {3, milliseconds(0)},
      {4, milliseconds(0)}, {5, milliseconds(0)},   {6, milliseconds(50)}};
  for (const auto& [id, at] : spoke) table.checkRequest(id, 0, id == 3 || id == 4, t0 + at);
  table.addSession(3, 301);
  table.addSession(4, 401);
  table.setPlaying(4, 401, true);
  EXPECT_EQ(table.admit(9, b, t0).verdict, Verdict::Reserved);
  // Two new addresses take the kept places and speak.
  EXPECT_EQ(table.admit(7, "10.0.1.1", t0).verdict, Verdict::Admitted);
  EXPECT_EQ(table.admit(8, "10.0.1.2", t0).verdict, Verdict::Admitted);
  table.markRequested(7, t0 + milliseconds(500));
  table.markRequested(8, t0 + milliseconds(500));
  // Nobody has been idle for a request time-out yet.
  EXPECT_EQ(table.admit(10, "10.0.2.1", t0 + milliseconds(900)).verdict, Verdict::ServerFull);

  struct Step {
    ClientTable::Id id;
    std::string address;
    int atMs;
    Verdict verdict;
    ClientTable::Id evicted;  // 0: none
  };
  const Step steps[] = {
      {10, "10.0.2.1", 1500, Verdict::Admitted, 1},  // a holds the most: its longest idle
      {11, "10.0.2.2", 1600, Verdict::Admitted, 2},  // a still holds 3
      {12, "10.0.2.3", 1700, Verdict::Admitted, 5},  // a's others are a session and a viewer
      // b holds one now, and a nothing idle: nobody holds more than b, so it takes nobody's.
      {13, b, 1800, Verdict::ServerFull, 0},
      // A new address holds less than anyone: b's idle one, the longest idle of all.
      {14, "10.0.2.4", 1900, Verdict::Admitted, 6},
  };
  for (const Step& step : steps) {
    const auto now = t0 + milliseconds(step.atMs);
    const auto admission = table.admit(step.id, step.address, now);
    EXPECT_EQ(admission.verdict, step.verdict) << "connection " << step.id;
    EXPECT_EQ(admission.evicted.value_or(0), step.evicted) << "connection " << step.id;
    if (admission.evicted) table.close(*admission.evicted);
    table.markRequested(step.id, now);  // a viewer speaks at once
  }
  EXPECT_EQ(table.connections(), 8);
  // Once its session ends, a's connection 3 is idle too: it has sent nothing since.
  table.removeSession(301);
  EXPECT_EQ(table.admit(15, "10.0.2.5", t0 + milliseconds(2000)).evicted.value_or(0), 3u);
  EXPECT_EQ(table.playingConnections(), 1);
}

TEST(ClientTable, AConnectionWithoutASessionIsClosedOnceIdleForTheSessionTimeOut) {
  ClientTable table;
  ClientLimits l = limits(0, 0, 0, 0);
  l.sessionTimeoutMs = 3000;
  table.setLimits(l);
  for (ClientTable::Id id = 1; id <= 5; ++id) table.admit(id, "10.0.0." + std::to_string(id), t0);
  // 1 asked for OPTIONS once; 2 set a session up and keeps it (the library ends it when it
  // expires); 3 set one up, played and tore it down (DESCRIBE, SETUP, PLAY, TEARDOWN); 4 asks
  // for OPTIONS every 2 s; 5 plays and says nothing more.
  table.checkRequest(1, 0, false, t0);
  table.checkRequest(4, 0, false, t0);
  table.checkRequest(2, 0, true, t0);
  table.addSession(2, 201);
  table.checkRequest(3, 0, true, t0);
  table.addSession(3, 301);
  table.setPlaying(3, 301, true);
  table.checkRequest(3, 301, false, t0 + milliseconds(500));
  table.removeSession(301);
  table.checkRequest(5, 0, true, t0);
  table.addSession(5, 501);
  table.setPlaying(5, 501, true);
  std::map<ClientTable::Id, int> dropped;  // when, in ms
  for (int ms = 100; ms <= 8000; ms += 100) {
    const auto now = t0 + milliseconds(ms);
    if (ms % 2000 == 0) table.checkRequest(4, 0, false, now);
    for (const auto& drop : table.watch(now, {})) {
      EXPECT_STREQ(drop.why, "idle without a session");
      dropped.emplace(drop.id, ms);
    }
  }
  const std::map<ClientTable::Id, int> expected = {{1, 3000}, {3, 3500}};
  EXPECT_EQ(dropped, expected);
}

}  // namespace
