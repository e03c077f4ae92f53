#pragma once
// Login sessions of the web console and the back-off of failed logins. Both take their time from
// an injectable clock and are safe to use from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace param_server {

using SteadyTime = std::chrono::steady_clock::time_point;
using Clock = std::function<SteadyTime()>;

// Bytes from the operating system's random source; throws when it fails.
void fill_random(unsigned char* out, std::size_t n);

// 32 characters of "0123456789ABCDEF" from the operating system's random source (128 bits).
std::string generate_session_id();

// Compares two secrets in a time that depends only on their lengths.
bool constant_time_equals(const std::string& a, const std::string& b);

struct Session {
  std::string id;
  std::string user;
  std::string csrf_token;  // to be echoed in "X-CSRF-Token" by every changing request
  SteadyTime created;
  SteadyTime last_used;
};

class SessionStore {
 public:
  struct Limits {
    std::chrono::seconds idle{30 * 60};
    std::chrono::seconds absolute{12 * 60 * 60};
    std::size_t max_sessions = 32;
  };

  explicit SessionStore(Clock clock);
  SessionStore(Clock clock, Limits limits);

  // A new session; when the table is full the oldest one is dropped first.
  Session create(const std::string& user);
  // The live session of `id`, its idle time restarted; an expired one is removed.
  std::optional<Session> find(const std::string& id);
  void remove(const std::string& id);
  // Ends every session but `keep` (after a password change).
  void remove_all_except(const std::string& keep);
  std::size_t size();

 private:
  bool expired(const Session& s, SteadyTime now) const;

  Clock clock_;
  Limits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
};

// Failed logins back off per client address: the first `free_failures` cost nothing, then each
// failure closes the door for `first_delay`, doubling up to `max_delay`. One attempt per address
// is checked at a time. A success forgets the address.
class LoginThrottle {
 public:
  struct Limits {
    int free_failures = 5;
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{60000};
    std::size_t max_peers = 4096;
  };

  explicit LoginThrottle(Clock clock);
  LoginThrottle(Clock clock, Limits limits);

  // Zero when `peer` may try now (the attempt is then reserved until finish()); otherwise how
  // long it must still wait.
  std::chrono::milliseconds begin(const std::string& peer);
  void finish(const std::string& peer, bool success);

 private:
  struct Peer {
    int failures = 0;
    bool in_progress = false;
    SteadyTime blocked_until{};
    SteadyTime last_seen{};
  };
  void make_room();

  Clock clock_;
  Limits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;
};

}  // namespace param_server
