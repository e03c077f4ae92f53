// Process-wide table of the KLV items the library knows: key -> name and encoding rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tagweave/klv_types.hpp"

class KLVRegistry {
 public:
  static KLVRegistry& instance();

  // Adds an item; an item already registered under the same group and tag is kept as it is
  // (specs handed out earlier stay valid). Returns true when the item was new.
  bool add(const tagweave::KlvItemSpec& spec);

  // Lookups are thread-safe and return nullptr for unknown items. The pointers stay valid for
  // the life of the process.
  const tagweave::KlvItemSpec* find(const KlvKey& key) const;
  const tagweave::KlvItemSpec* find(std::uint8_t group, std::uint32_t tag) const;
  const tagweave::KlvItemSpec* findByName(std::uint8_t group, const std::string& name) const;
  std::size_t size() const;

  KLVRegistry(const KLVRegistry&) = delete;
  KLVRegistry& operator=(const KLVRegistry&) = delete;

 private:
  KLVRegistry();
  ~KLVRegistry();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace tagweave {
// Registers the ST 0601 and ST 0903 tables once per process (idempotent, thread-safe). The
// packet builder and the decoder call it, so they work even when the caller did not register.
void ensureStandardTables();
// The specification of a registered key; throws std::invalid_argument for an unknown key.
const KlvItemSpec& requireSpec(const KlvKey& key);
}  // namespace tagweave
