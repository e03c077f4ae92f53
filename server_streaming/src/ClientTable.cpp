/*
 * Keeps one record for each connection under a single mutex and ties it to the per-address counts
 * that admission_ holds. A connection enters through admit(), collects sessions and playing marks
 * while it is used, and leaves through close(), which gives back what is still counted for it. A
 * record can be marked dropped earlier, by an eviction or by watch(): its connection place is then
 * already given up, though the record stays until close(). Methods ending in Locked expect the
 * caller to hold mutex_.
 */
#include "server_streaming/ClientTable.hpp"

#include <algorithm>
#include <sstream>

namespace server_streaming {

// Eviction is tried just for ServerFull and Reserved; other refusals stand as they are. A refused
// connection gets no record, so there is nothing to close for it afterwards.
ClientTable::Admission ClientTable::admit(Id id, const std::string& address,
                                          Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Admission result;
  result.verdict = admission_.admitConnection(address);
  if (result.verdict == Verdict::ServerFull || result.verdict == Verdict::Reserved) {
    result.evicted = evictForLocked(address, now);
    if (result.evicted) result.verdict = Verdict::Admitted;
  }
  if (result.verdict != Verdict::Admitted) return result;
  Client& client = clients_[id];
  // Identifiers can come back, so the record is reset to a blank one before it is filled in.
  client = Client{};
  client.address = address;
  // The time limits in watch() count from these stamps, so they start at the moment of admission.
  client.connectedAt = client.lastProgress = client.looksSince = client.lastRequest = now;
  return result;
}

// Idle means the client has made a request, holds no session, plays nothing and has been quiet for
// the whole time-out. A negative time-out counts as 0, which makes such a client idle at once.
bool ClientTable::idleLocked(const Client& client, Clock::time_point now,
                             int requestTimeoutMs) const {
  return client.requested && client.sessions.empty() && client.playing.empty() &&
         now - client.lastRequest >= std::chrono::milliseconds(std::max(requestTimeoutMs, 0));
}

std::optional<ClientTable::Id> ClientTable::evictForLocked(const std::string& address,
                                                           Clock::time_point now) {
  const int requestTimeoutMs = admission_.limits().requestTimeoutMs;
  std::unordered_map<std::string, int> held;
  for (const auto& [id, client] : clients_) {
    // Dropped records wait for close() but no longer hold a place, so counting them would
    // overstate what their address holds.
    if (!client.dropped) ++held[client.address];
  }
  // An address without connections gets 0 here, so one that holds a single place can already lose
  // it to a newcomer.
  const int mine = held[address];
  Client* victim = nullptr;
  Id victimId = 0;
  for (auto& [id, client] : clients_) {
    if (client.dropped) continue;
    if (!client.requested) {
      // The never-used go first, the oldest of them.
      if (!victim || victim->requested || client.connectedAt < victim->connectedAt) {
        victim = &client;
        victimId = id;
      }
      continue;
    }
    // Once a never-used connection is the victim, no client that has made a request can replace
    // it.
    if ((victim && !victim->requested) || !idleLocked(client, now, requestTimeoutMs)) continue;
    // An idle one only goes to an address that holds fewer, so that no address grows past
    // another by taking its places; of the address that holds the most, the longest idle.
    const int theirs = held[client.address];
    // With 3 places held there and 1 here the client is a candidate; with 2 and 2 it is not.
    if (theirs <= mine) continue;
    const int victims = victim ? held[victim->address] : 0;
    if (!victim || theirs > victims ||
        (theirs == victims && client.lastRequest < victim->lastRequest)) {
      victim = &client;
      victimId = id;
    }
  }
  // Choosing a victim is not enough: admission has to agree to the exchange, and if it refuses,
  // the victim stays untouched.
  if (!victim ||
      admission_.admitConnectionInPlaceOf(address, victim->address) != Verdict::Admitted) {
    return std::nullopt;
  }
  // From here the victim's place is spoken for. The mark keeps close() from releasing it a second
  // time and keeps later evictions and watch() from choosing it again.
  victim->dropped = true;
  return victimId;
}

// An unknown id gives a result with found unset and changes no count, so closing twice is
// harmless.
ClientTable::Closed ClientTable::close(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Closed closed;
  auto it = clients_.find(id);
  if (it == clients_.end()) return closed;
  Client& client = it->second;
  closed.found = true;
  closed.address = client.address;
  // playing_ counts clients, not sessions, so one with three playing sessions still takes off just
  // 1.
  if (!client.playing.empty()) playing_.fetch_sub(1);
  for (size_t i = 0; i < client.sessions.size(); ++i) admission_.releaseSession(client.address);
  // Sessions are released even for a dropped client, but its connection is not: that count went
  // when it was marked.
  if (!client.dropped) admission_.releaseConnection(client.address);
  clients_.erase(it);
  return closed;
}

// The lock is held while act runs, so the client cannot be closed in the meantime. For the same
// reason act must not call a method of this table that locks, or it would deadlock.
bool ClientTable::withClient(Id id, const std::function<void(Id)>& act) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clients_.count(id) == 0) return false;
  act(id);
  return true;
}

// Records and counts go together; a close() that arrives later finds no record and releases
// nothing from the fresh counts.
void ClientTable::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.clear();
  playing_.store(0);
  admission_.reset();
}

ClientTable::RequestCheck ClientTable::checkRequest(Id connection, Id session, bool createsSession,
                                                    Clock::time_point now) {
  RequestCheck check;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(connection);
    if (it == clients_.end()) return check;
    // Activity is noted before the session is judged, so a request refused for a foreign session
    // also restarts the idle time.
    it->second.requested = true;
    it->second.lastRequest = now;
    check.address = it->second.address;
    // Session 0 stands for a request that names none. Any other must belong to this very
    // connection.
    if (session != 0 && it->second.sessions.count(session) == 0) {
      check.request = Request::ForeignSession;
      return check;
    }
    if (!createsSession) return check;
  }
  // The verdict is asked for after mutex_ is released, from the copied address. Counting is left
  // to addSession().
  check.why = admission_.checkSession(check.address);
  if (check.why != Verdict::Admitted) check.request = Request::SessionRefused;
  return check;
}

void ClientTable::markRequested(Id connection, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(connection);
  if (it == clients_.end()) return;
  it->second.requested = true;
  it->second.lastRequest = now;
}

void ClientTable::addSession(Id connection, Id session) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(connection);
  // The insert tells whether the session is new, so adding the same one twice counts it once,
  // matching the single release on removal.
  if (it != clients_.end() && it->second.sessions.insert(session).second) {
    admission_.countSession(it->second.address);
  }
}

void ClientTable::forgetPlayingLocked(Client& client, Id session) {
  // Only the step from one playing session to none lowers the count; erasing an unknown session
  // does nothing.
  if (client.playing.erase(session) != 0 && client.playing.empty()) playing_.fetch_sub(1);
}

void ClientTable::setPlaying(Id connection, Id session, bool playing) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(connection);
  if (it == clients_.end()) return;
  Client& client = it->second;
  if (!playing) {
    // The session need not have been added with addSession(): the HTTP server passes the
    // connection's own id for both.
    forgetPlayingLocked(client, session);
  } else if (client.playing.insert(session).second && client.playing.size() == 1) {
    playing_.fetch_add(1);
  }
}

void ClientTable::removeSession(Id session) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, client] : clients_) {
    // A session belongs to one connection, so the search ends at the first that held it.
    if (client.sessions.erase(session) != 0) {
      forgetPlayingLocked(client, session);
      admission_.releaseSession(client.address);
      break;
    }
  }
}

// Returns the clients to disconnect, each with its reason. Their places are free at once, but the
// records remain until the caller closes them. The look callback runs under the lock and must not
// call back into the table.
std::vector<ClientTable::Drop> ClientTable::watch(Clock::time_point now,
                                                  const std::function<bool(Id, SendQueue&)>& look) {
  const ClientLimits limits = admission_.limits();
  std::vector<Drop> drops;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, client] : clients_) {
    if (client.dropped) continue;
    const char* why = nullptr;
    SendQueue queue;
    if (!client.requested && limits.requestTimeoutMs > 0 &&
        now - client.connectedAt >= std::chrono::milliseconds(limits.requestTimeoutMs)) {
      why = "no request";
    } else if (limits.sessionTimeoutMs > 0 && idleLocked(client, now, limits.sessionTimeoutMs)) {
      // It spoke, holds nothing and keeps its place: set up and torn down, or never set up.
      why = "idle without a session";
    } else if (look && look(id, queue)) {
      // Progress is an empty queue or one shorter than at the last look: from 500 to 400 bytes
      // counts, from 400 to 400 or 600 does not.
      if (queue.pendingBytes == 0 || queue.pendingBytes < client.pendingBytes) {
        client.lastProgress = now;
      }
      client.pendingBytes = queue.pendingBytes;
      ++client.looks;
      if (queue.full) ++client.looksFull;
      if (limits.sendTimeoutMs > 0) {
        const auto bound = std::chrono::milliseconds(limits.sendTimeoutMs);
        if (now - client.lastProgress >= bound) {
          why = "takes nothing of its stream";
        } else if (now - client.looksSince >= bound) {
          // The queue must be full in more than half of the looks: with 10 looks, 5 full ones pass
          // and 6 do not. Either way a new window starts, so old congestion is not held against a
          // client that recovered.
          if (2 * client.looksFull > client.looks) why = "cannot keep up with its stream";
          client.looksSince = now;
          client.looks = client.looksFull = 0;
        }
      }
    }
    if (!why) continue;
    client.dropped = true;
    admission_.releaseConnection(client.address);
    drops.push_back({id, client.address, why});
  }
  return drops;
}

std::vector<ClientTable::Id> ClientTable::withSessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Id> ids;
  for (const auto& [id, client] : clients_) {
    if (!client.sessions.empty() && !client.dropped) ids.push_back(id);
  }
  return ids;
}

// Dropped records still count until they are closed, so this can exceed the number of places in
// use.
size_t ClientTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

std::string ClientTable::describe(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clients_.empty()) return "none";
  std::ostringstream out;
  bool first = true;
  for (const auto& [id, client] : clients_) {
    if (!first) out << ",";
    first = false;
    out << (client.address.empty() ? "(unknown)" : client.address) << "@"
        << reinterpret_cast<const void*>(id) << "/age_s="
        << std::chrono::duration_cast<std::chrono::seconds>(now - client.connectedAt).count();
  }
  return out.str();
}

// One allowance per second is shared by all callers. Asking when it is due uses it up, so ask just
// before writing the line; a refused call does not extend the wait.
bool ClientTable::refusalLogDue(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastRefusalLog_ && now - *lastRefusalLog_ < std::chrono::seconds(1)) return false;
  lastRefusalLog_ = now;
  return true;
}

}  // namespace server_streaming
