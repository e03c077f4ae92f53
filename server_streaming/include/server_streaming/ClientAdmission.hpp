#pragma once
// Who may watch a stream and how many: the IPv4 client rule and the connection and session caps
// that the RTSP and HTTP back-ends share. Plain C++ (no GStreamer): both back-ends call it from
// their own threads, and the tests drive it directly.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server_streaming {

// One IPv4 client rule. Forms: empty or "0.0.0.0" (everyone); "a.b.c.0" (the subnet a.b.c.*);
// "a.b.c.d" (that host); "a.b.c.d/n" (the network of prefix length n, 0..32). Anything else
// does not parse and admits nobody: a typo never opens the stream to everyone.
class ClientFilter {
 public:
  explicit ClientFilter(const std::string& rule = "");

  bool valid() const { return valid_; }
  bool admits(const std::string& address) const;
  // The rule as log lines show it: "any", "192.168.1.*", "10.0.0.0/8", or the rule and
  // " (invalid)".
  std::string describe() const;

  static bool isValidRule(const std::string& rule);
  // Strict dotted quad, with a leading "::ffff:" (an IPv4 peer of a dual-stack socket) allowed.
  static bool parseAddress(const std::string& text, uint32_t& out);

 private:
  std::string rule_;
  bool valid_ = false;
  bool any_ = false;
  uint32_t network_ = 0;
  uint32_t mask_ = 0;
  int prefix_ = 32;
  bool legacySubnet_ = false;  // "a.b.c.0": described as a.b.c.*
};

// Bounds on what viewers may hold. A connection counts from its accept to its close; a session
// from its creation to its end. Zero or less leaves a bound off. Of each bound in all, a quarter
// is kept for addresses that hold none yet (see ClientAdmission::judge).
struct ClientLimits {
  int maxConnections = 128;
  int maxConnectionsPerAddress = 16;
  int maxSessions = 64;
  int maxSessionsPerAddress = 8;
  // A connection that has not sent a complete request this long after its accept is closed; one
  // that holds no session and sent nothing for this long is idle, and gives its place to a
  // newcomer from an address that holds fewer connections when the server is full.
  int requestTimeoutMs = 5000;
  // A viewer whose connection takes nothing of what is sent to it for this long is dropped.
  int sendTimeoutMs = 3000;
  // A session neither playing over its connection nor kept alive (a request, RTCP) for this
  // long ends, as its SETUP answer says (whole seconds, at least one; the library adds its
  // grace of a few seconds). A connection without a session that sends no request for this
  // long is closed.
  int sessionTimeoutMs = 60000;
};

class ClientAdmission {
 public:
  // Reserved: the places left are kept for addresses that hold none.
  enum class Verdict { Admitted, Filtered, AddressFull, ServerFull, Reserved };

  // Whether an address holding `held` of the `total` places taken of a pool of `limit` (0 or
  // less: no bound) may take one more, at most `perAddress` (likewise) each. The last quarter
  // of the places goes only to addresses that hold none, so that a few addresses, each within
  // its cap, never fill the pool: the fewest that can are (limit - kept) / perAddress plus one
  // for each kept place.
  static Verdict judge(int held, int total, int limit, int perAddress);
  static int keptForNewAddresses(int limit) { return limit > 0 ? limit / 4 : 0; }

  void setRule(const std::string& rule);
  std::string rule() const;
  ClientFilter filter() const;
  void setLimits(const ClientLimits& limits);
  ClientLimits limits() const;

  // Admits and counts a connection, or says why not (nothing counted then).
  Verdict admitConnection(const std::string& address);
  // The same, in the place of a connection of `victim` that is given up when, and only when,
  // that makes room: its place is released then.
  Verdict admitConnectionInPlaceOf(const std::string& address, const std::string& victim);
  void releaseConnection(const std::string& address);
  // Sessions are checked before the request that would create one and counted once created.
  Verdict checkSession(const std::string& address) const;
  void countSession(const std::string& address);
  void releaseSession(const std::string& address);

  int connections() const;
  int sessions() const;
  int connectionsFrom(const std::string& address) const;
  // Forgets every count (the server stopped; its clients are gone with it).
  void reset();

  static const char* describe(Verdict verdict);

 private:
  struct Counts {
    int connections = 0;
    int sessions = 0;
  };
  Verdict check(const std::string& address, int Counts::*field, int total, int perAddress,
                int globalLimit, const std::string* freed = nullptr) const;
  void release(const std::string& address, int Counts::*field, int& total);

  mutable std::mutex mutex_;
  std::string rule_;
  ClientFilter filter_;
  ClientLimits limits_;
  std::unordered_map<std::string, Counts> byAddress_;
  int connections_ = 0;
  int sessions_ = 0;
};

}  // namespace server_streaming
