// Builder of one MISB ST 0601 UAS Datalink Local Set packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tagweave/KLVNode.hpp"
#include "tagweave/klv_types.hpp"

namespace stanag {

// Items are kept in call order, each encoded by its ST 0601 rule. The packet always carries the
// standard's mandatory items: Precision Time Stamp (item 2) first, the LS version (item 65), and
// the checksum (item 1) last. Misuse (an unknown key, a numeric value for a text item, the
// checksum key) throws std::invalid_argument; values never throw.
class CompositeBuilder {
 public:
  CompositeBuilder();

  void add_numeric(const KlvKey& key, double value);
  void add_string(const KlvKey& key, const std::string& text);
  void add_dataset(const KlvKey& key, const KLVSet& set);
  // An item whose value bytes are already encoded.
  void add_bytes(const KlvKey& key, const std::vector<std::uint8_t>& bytes);

  // With `withUniversalKey` true: the complete packet (universal key, BER length, items,
  // checksum). With false: the items only (time stamp first, version added), for nesting.
  // Without a time stamp item the builder writes the current system time.
  std::vector<std::uint8_t> as_packet(bool withUniversalKey = true) const;

  // Keys of numeric items left out because their value could not be represented (NaN, or out of
  // the range of an item that has no error code), in call order.
  const std::vector<KlvKey>& omitted() const { return omitted_; }
  void clear();

 private:
  const tagweave::KlvItemSpec& st0601Spec(const KlvKey& key) const;

  std::vector<std::uint8_t> timestamp_;  // item 2, whole item
  std::vector<std::uint8_t> items_;      // every other item, in call order
  bool hasVersion_ = false;
  std::vector<KlvKey> omitted_;
};

}  // namespace stanag
