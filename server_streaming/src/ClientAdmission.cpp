/*
 * Decides whether a client address may take a connection or a session, and counts the places
 * taken. A rule text is parsed once into a network and a mask, against which addresses are then
 * matched. Each request passes the filter first and then the limits, per address and in total, all
 * under one mutex. A connection is tested and counted in one step, a session in two calls; each
 * place counted has to be released later with the same address text.
 */
#include "server_streaming/ClientAdmission.hpp"

#include <cctype>

namespace server_streaming {

namespace {

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Reads 1 to `maxDigits` decimal digits at `pos`; false when there are none or too many.
bool readNumber(const std::string& text, size_t& pos, size_t maxDigits, uint32_t& out) {
  const size_t start = pos;
  out = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    // Tested before the next digit is added, so a number too long fails instead of being cut
    // short. The callers' limits of 3 and 2 digits also keep `out` far from overflowing.
    if (pos - start == maxDigits) return false;
    out = out * 10 + static_cast<uint32_t>(text[pos] - '0');
    ++pos;
  }
  return pos > start;
}

bool readQuad(const std::string& text, size_t& pos, uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    uint32_t part = 0;
    if (!readNumber(text, pos, 3, part) || part > 255) return false;
    out = (out << 8) | part;
  }
  return true;
}

std::string quadText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

}  // namespace

// ---- rule ------------------------------------------------------------------------------

ClientFilter::ClientFilter(const std::string& rule) : rule_(rule) {
  const std::string text = trimmed(rule);
  // Both forms mean everybody. prefix_ is left untouched here, which is how describe() tells this
  // case from a written "/0".
  if (text.empty() || text == "0.0.0.0") {
    valid_ = any_ = true;
    return;
  }
  size_t pos = 0;
  uint32_t address = 0;
  // Leaving before the last line means the rule is not valid, and admits() then refuses every
  // address.
  if (!readQuad(text, pos, address)) return;
  if (pos == text.size()) {
    // The historical forms: a.b.c.0 is the subnet a.b.c.*, anything else one host.
    legacySubnet_ = (address & 0xFF) == 0;
    prefix_ = legacySubnet_ ? 24 : 32;
  } else {
    uint32_t prefix = 0;
    if (text[pos] != '/' || !readNumber(text, ++pos, 2, prefix) || pos != text.size() ||
        prefix > 32) {
      return;
    }
    prefix_ = static_cast<int>(prefix);
  }
  mask_ = prefix_ == 0 ? 0 : ~uint32_t{0} << (32 - prefix_);
  network_ = address & mask_;
  any_ = prefix_ == 0;
  valid_ = true;
}

bool ClientFilter::parseAddress(const std::string& text, uint32_t& out) {
  const std::string mapped = "::ffff:";
  size_t pos = text.compare(0, mapped.size(), mapped) == 0 ? mapped.size() : 0;
  return readQuad(text, pos, out) && pos == text.size();
}

bool ClientFilter::admits(const std::string& address) const {
  if (!valid_) return false;
  // Comes before parsing, so a rule for everybody also admits addresses that parseAddress cannot
  // read, plain IPv6 among them.
  if (any_) return true;
  uint32_t v = 0;
  return parseAddress(address, v) && (v & mask_) == network_;
}

std::string ClientFilter::describe() const {
  if (!valid_) return rule_ + " (invalid)";
  if (any_ && prefix_ != 0) return "any";
  if (legacySubnet_) {
    const std::string net = quadText(network_);
    return net.substr(0, net.rfind('.')) + ".*";
  }
  if (prefix_ == 32 && trimmed(rule_).find('/') == std::string::npos) return trimmed(rule_);
  return quadText(network_) + "/" + std::to_string(prefix_);
}

bool ClientFilter::isValidRule(const std::string& rule) {
  return ClientFilter(rule).valid();
}

// ---- counts ----------------------------------------------------------------------------

void ClientAdmission::setRule(const std::string& rule) {
  // Parsed before the lock, so requests are not held up. An invalid rule is stored too and refuses
  // everybody; clients already counted are not affected by the change.
  ClientFilter filter(rule);
  std::lock_guard<std::mutex> lock(mutex_);
  rule_ = rule;
  filter_ = std::move(filter);
}

std::string ClientAdmission::rule() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rule_;
}

ClientFilter ClientAdmission::filter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filter_;
}

void ClientAdmission::setLimits(const ClientLimits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = limits;
}

ClientLimits ClientAdmission::limits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limits_;
}

// Limits of 0 or less mean no limit. If 5 of 20 places are kept, an address that already holds one
// is refused from a total of 15 on, while a new address can still get in up to 20.
ClientAdmission::Verdict ClientAdmission::judge(int held, int total, int limit, int perAddress) {
  if (limit > 0 && total >= limit) return Verdict::ServerFull;
  if (perAddress > 0 && held >= perAddress) return Verdict::AddressFull;
  if (held > 0 && limit > 0 && total >= limit - keptForNewAddresses(limit)) {
    return Verdict::Reserved;
  }
  return Verdict::Admitted;
}

// `freed`: an address one of whose places is given up first, when that admits.
ClientAdmission::Verdict ClientAdmission::check(const std::string& address, int Counts::*field,
                                                int total, int perAddress, int globalLimit,
                                                const std::string* freed) const {
  // The caller holds mutex_. `field` picks the connection or the session count, so both kinds go
  // through the same rules. The lookup uses find, so asking about an unknown address adds no
  // entry.
  if (!filter_.admits(address)) return Verdict::Filtered;
  auto it = byAddress_.find(address);
  int held = it == byAddress_.end() ? 0 : it->second.*field;
  // Only the local copies are lowered, as if the place were already free; the real counts change
  // in the caller once the verdict allows it. The freed address must hold a counted place, which
  // is not checked here.
  if (freed) {
    --total;
    if (*freed == address) --held;
  }
  return judge(held, total, globalLimit, perAddress);
}

// Test and count share one lock, so two threads cannot both take the last place. A place is
// counted only for Admitted, and only then is a releaseConnection due.
ClientAdmission::Verdict ClientAdmission::admitConnection(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Verdict verdict = check(address, &Counts::connections, connections_,
                                limits_.maxConnectionsPerAddress, limits_.maxConnections);
  if (verdict == Verdict::Admitted) {
    ++byAddress_[address].connections;
    ++connections_;
  }
  return verdict;
}

ClientAdmission::Verdict ClientAdmission::admitConnectionInPlaceOf(const std::string& address,
                                                                   const std::string& victim) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Verdict verdict = check(address, &Counts::connections, connections_,
                                limits_.maxConnectionsPerAddress, limits_.maxConnections, &victim);
  // A place that changes hands leaves as many free for new addresses as before, and the
  // newcomer holds no more than the victim's address did: the kept quarter does not apply.
  if (verdict == Verdict::Admitted || verdict == Verdict::Reserved) {
    // Reached only when the newcomer gets the place; with any other verdict the victim stays
    // counted and must not be dropped.
    release(victim, &Counts::connections, connections_);
    ++byAddress_[address].connections;
    ++connections_;
    return Verdict::Admitted;
  }
  return verdict;
}

// Asks without taking a place. countSession takes it without testing, so it belongs after an
// Admitted from here.
ClientAdmission::Verdict ClientAdmission::checkSession(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return check(address, &Counts::sessions, sessions_, limits_.maxSessionsPerAddress,
               limits_.maxSessions);
}

void ClientAdmission::countSession(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++byAddress_[address].sessions;
  ++sessions_;
}

// The caller holds mutex_ and passes the total that belongs to `field`. A release without a
// matching count changes nothing, so neither number goes below zero and the total stays the sum
// over the addresses. An entry is erased when both its counts are 0, which keeps the map to
// addresses that hold something.
void ClientAdmission::release(const std::string& address, int Counts::*field, int& total) {
  auto it = byAddress_.find(address);
  if (it == byAddress_.end() || it->second.*field <= 0) return;
  --(it->second.*field);
  --total;
  if (it->second.connections == 0 && it->second.sessions == 0) byAddress_.erase(it);
}

void ClientAdmission::releaseConnection(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  release(address, &Counts::connections, connections_);
}

void ClientAdmission::releaseSession(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  release(address, &Counts::sessions, sessions_);
}

int ClientAdmission::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int ClientAdmission::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

int ClientAdmission::connectionsFrom(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second.connections;
}

// Rule and limits stay. A release that arrives after this for an earlier client finds no entry and
// is ignored, unless the same address has been counted again since.
void ClientAdmission::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  byAddress_.clear();
  connections_ = sessions_ = 0;
}

const char* ClientAdmission::describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::Admitted:
      return "admitted";
    case Verdict::Filtered:
      return "not admitted by the client filter";
    case Verdict::AddressFull:
      return "too many from this address";
    case Verdict::ServerFull:
      return "server full";
    case Verdict::Reserved:
      return "the places left are kept for new addresses";
  }
  // Reached only for a value outside the enumeration; with no default case, compilers can still
  // warn about a verdict that was left out.
  return "refused";
}

}  // namespace server_streaming
