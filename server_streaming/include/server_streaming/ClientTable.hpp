#pragma once
// The viewers' connections a back-end holds: each admitted under the client rule and the caps,
// the sessions it created and plays, whether it has spoken yet, and how its send queue fares.
// The RTSP and HTTP back-ends both keep their connections here, so that a full server gives a
// place to a new viewer the same way in both. Plain C++ (no GStreamer): connections and sessions
// are named by the back-end's own handles, and the tests drive the table directly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server_streaming/ClientAdmission.hpp"

namespace server_streaming {

class ClientTable {
 public:
  // A connection or a session, as the back-end names it (a pointer or a descriptor).
  using Id = std::uintptr_t;
  using Clock = std::chrono::steady_clock;
  using Verdict = ClientAdmission::Verdict;

  void setRule(const std::string& rule) { admission_.setRule(rule); }
  std::string rule() const { return admission_.rule(); }
  ClientFilter filter() const { return admission_.filter(); }
  void setLimits(const ClientLimits& limits) { admission_.setLimits(limits); }
  ClientLimits limits() const { return admission_.limits(); }

  struct Admission {
    Verdict verdict = Verdict::Filtered;
    // When the server was full, the connection that gave its place: the oldest that has not
    // sent a request yet, else an idle one (no session, nothing sent for the request time-out)
    // of the address that holds the most connections, more than the newcomer's. Its place is
    // free already; the back-end closes it.
    std::optional<Id> evicted;
  };
  // Admits connection `id` from `address` and tracks it from `now`, or says why not (nothing
  // kept then). Connections from many addresses that never speak, or that spoke once and hold
  // nothing, would otherwise keep every viewer out for as long as they stay; a viewer sends its
  // first request at once, and a viewer with a session (playing or set up) is never taken.
  Admission admit(Id id, const std::string& address, Clock::time_point now);

  struct Closed {
    bool found = false;
    std::string address;
  };
  // Forgets a connection that closed: its sessions and, unless given up already, its place.
  Closed close(Id id);
  // Runs `act` on connection `id` while the table still holds it, under the table's lock: a
  // back-end whose connections close on another thread (and are forgotten there by close())
  // may then use the handle, which is alive until that close() returns. False when it is gone.
  bool withClient(Id id, const std::function<void(Id)>& act) const;
  // Forgets every connection (the server stopped; its clients are gone with it).
  void clear();

  enum class Request { Allowed, ForeignSession, SessionRefused };
  struct RequestCheck {
    Request request = Request::Allowed;
    Verdict why = Verdict::Admitted;  // the session cap a refused session did not fit
    std::string address;
  };
  // Marks the connection as having spoken and says whether its request may go on. A session id
  // is a bearer token: a request may only act on a session (non-zero) its own connection
  // created. A request that creates a session costs a copy of the stream, so it must fit the
  // session caps. Unknown connections are let through (the back-end ends them itself).
  RequestCheck checkRequest(Id connection, Id session, bool createsSession, Clock::time_point now);
  // The connection has sent a whole request (one the back-end judges itself).
  void markRequested(Id connection, Clock::time_point now);

  // A session the connection created: counted under the session caps until it ends.
  void addSession(Id connection, Id session);
  // A session plays from its PLAY until its PAUSE or its end. A back-end without sessions (HTTP)
  // marks a connection that streams as playing its own id: it is then never idle.
  void setPlaying(Id connection, Id session, bool playing);
  void removeSession(Id session);

  // What one look at a connection's send queue found.
  struct SendQueue {
    int pendingBytes = 0;
    bool full = false;  // the socket had no room
  };
  struct Drop {
    Id id = 0;
    std::string address;
    const char* why = "";
  };
  // Gives up the connections that sent no request within the request time-out, those that hold
  // no session and sent no request for the session time-out, and those whose send queue (`look`,
  // false when it cannot tell) took nothing for the send time-out or was full for more than half of
  // one: the shared media is paced by what its slowest TCP viewer takes, so one that reads slower
  // than the stream holds it nearly as much as one that reads nothing. Their places are free at
  // once; the back-end closes them.
  std::vector<Drop> watch(Clock::time_point now, const std::function<bool(Id, SendQueue&)>& look);

  // Connections not given up that hold a session (whose pools may hold expired ones).
  std::vector<Id> withSessions() const;
  // Admitted connections with at least one session playing: the viewers a stalled stream would
  // fail.
  int playingConnections() const { return playing_.load(); }
  size_t size() const;
  int connections() const { return admission_.connections(); }
  int connectionsFrom(const std::string& address) const {
    return admission_.connectionsFrom(address);
  }
  int sessions() const { return admission_.sessions(); }
  // For log lines: "ip@handle/age_s=N,..." or "none".
  std::string describe(Clock::time_point now) const;
  // True at most once a second: refusals under a flood are logged, not each one.
  bool refusalLogDue(Clock::time_point now);

 private:
  struct Client {
    std::string address;
    Clock::time_point connectedAt;
    std::unordered_set<Id> sessions;
    std::unordered_set<Id> playing;
    bool requested = false;
    Clock::time_point lastRequest;
    // Bytes waiting in the send queue at the last look, and when it last drained or shrank.
    int pendingBytes = 0;
    Clock::time_point lastProgress;
    // How often its socket had no room, of the looks since `looksSince`.
    Clock::time_point looksSince;
    int looks = 0;
    int looksFull = 0;
    // Given up by us: its place is free at once, before the back-end gets round to closing it,
    // which a flood of new connections can delay.
    bool dropped = false;
  };
  void forgetPlayingLocked(Client& client, Id session);
  // Gives up a connection that makes room for `address` (its place released), if one does.
  std::optional<Id> evictForLocked(const std::string& address, Clock::time_point now);
  bool idleLocked(const Client& client, Clock::time_point now, int requestTimeoutMs) const;

  ClientAdmission admission_;
  mutable std::mutex mutex_;
  std::unordered_map<Id, Client> clients_;
  std::atomic<int> playing_{0};
  std::optional<Clock::time_point> lastRefusalLog_;
};

}  // namespace server_streaming
