/*
 * Turns a participant's node list into CDR bytes and back. The encoder appends to a Writer, the
 * decoder walks a Reader over the caller's bytes, and both follow one field order: the
 * participant's GID, the node count, then per node its namespace, name, readers and writers. A
 * change to that order has to be made on both sides. The decoder checks counts and lengths against
 * fixed bounds before it uses them.
 */
#include "discovery_info.hpp"

#include <cstring>

namespace rmw_fastdds {
namespace {

// Generous bounds against hostile samples; node names are bounded to 256 by the message type.
constexpr uint32_t kMaxNodes = 4096;
// Applies to a node's readers and to its writers separately.
constexpr uint32_t kMaxGids = 65536;
// Counts the terminating NUL: 256 characters still pass.
constexpr uint32_t kMaxNameLength = 257;

class Writer {
 public:
  Writer() { out_ = {0x00, 0x01, 0x00, 0x00}; }  // CDR little-endian encapsulation
  void align(size_t n) {
    while ((out_.size() - 4) % n != 0) out_.push_back(0);
  }
  void u32(uint32_t v) {
    // Padding counts from the end of the 4-byte header. After a GID (24), a count (4) and the
    // string "/" (4 + 2) the body holds 34 bytes, so two zeros bring the next number to 36.
    align(4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void gid(const Gid& g) { out_.insert(out_.end(), g.data.begin(), g.data.end()); }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
  }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Holds a reference, so the vector must outlive it. header() has to come first; the reads after it
// keep pos_ at or below the size, so in_.size() - pos_ cannot wrap.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& in) : in_(in) {}
  bool header() {
    if (in_.size() < 4 || in_[0] != 0x00 || (in_[1] != 0x00 && in_[1] != 0x01)) return false;
    little_ = in_[1] == 0x01;
    pos_ = 4;
    return true;
  }
  bool align(size_t n) {
    while ((pos_ - 4) % n != 0) {
      if (pos_ >= in_.size()) return false;
      ++pos_;
    }
    return true;
  }
  bool u32(uint32_t* v) {
    if (!align(4) || in_.size() - pos_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t byte = in_[pos_ + static_cast<size_t>(i)];
      *v |= little_ ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    pos_ += 4;
    return true;
  }
  bool gid(Gid* g) {
    if (in_.size() - pos_ < g->data.size()) return false;
    std::memcpy(g->data.data(), in_.data() + pos_, g->data.size());
    pos_ += g->data.size();
    return true;
  }
  bool str(std::string* s) {
    uint32_t length = 0;
    // A zero length is refused because length - 1 below would wrap.
    if (!u32(&length) || length == 0 || length > kMaxNameLength || in_.size() - pos_ < length) {
      return false;
    }
    s->assign(reinterpret_cast<const char*>(in_.data() + pos_), length - 1);
    pos_ += length;
    return true;
  }

 private:
  const std::vector<uint8_t>& in_;
  size_t pos_{0};
  bool little_{true};
};

}  // namespace

std::vector<uint8_t> encodeParticipantEntitiesInfo(const ParticipantEntitiesInfo& info) {
  Writer w;
  w.gid(info.gid);
  w.u32(static_cast<uint32_t>(info.nodes.size()));
  for (const auto& node : info.nodes) {
    w.str(node.nodeNamespace);
    w.str(node.nodeName);
    w.u32(static_cast<uint32_t>(node.readers.size()));
    for (const auto& g : node.readers) w.gid(g);
    w.u32(static_cast<uint32_t>(node.writers.size()));
    for (const auto& g : node.writers) w.gid(g);
  }
  return w.take();
}

bool decodeParticipantEntitiesInfo(const std::vector<uint8_t>& cdr, ParticipantEntitiesInfo* info) {
  Reader r(cdr);
  // Filled apart from *info, which stays untouched when a read fails.
  ParticipantEntitiesInfo out;
  uint32_t count = 0;
  if (!r.header() || !r.gid(&out.gid) || !r.u32(&count) || count > kMaxNodes) return false;
  for (uint32_t i = 0; i < count; ++i) {
    NodeEntities node;
    uint32_t n = 0;
    if (!r.str(&node.nodeNamespace) || !r.str(&node.nodeName)) return false;
    if (!r.u32(&n) || n > kMaxGids) return false;
    // The list grows with the GIDs actually read, so a large n with little data behind it fails
    // early instead of reserving memory.
    for (uint32_t k = 0; k < n; ++k) {
      Gid g;
      if (!r.gid(&g)) return false;
      node.readers.push_back(g);
    }
    if (!r.u32(&n) || n > kMaxGids) return false;
    for (uint32_t k = 0; k < n; ++k) {
      Gid g;
      if (!r.gid(&g)) return false;
      node.writers.push_back(g);
    }
    out.nodes.push_back(std::move(node));
  }
  *info = std::move(out);
  return true;
}

}  // namespace rmw_fastdds
