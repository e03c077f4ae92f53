#pragma once
// The web console's password, kept only as a salted scrypt hash in a file of mode 0600.
// File format, one line: "scrypt$<N>$<r>$<p>$<salt, hex>$<hash, hex>".

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace param_server {

struct ScryptParams {
  // About 100 ms and 32 MiB per check on a desktop core: slow enough to make guessing
  // expensive, fast enough for a login.
  std::uint64_t n = 1u << 15;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};

class PasswordStore {
 public:
  enum class LoadResult { Loaded, Missing, Invalid };

  explicit PasswordStore(std::filesystem::path hash_file, ScryptParams params = {});

  // Reads the hash file; Invalid when it exists but cannot be read or understood.
  LoadResult load(std::string& error);
  bool has_password() const;
  // Hashes with a new salt and replaces the file atomically (mode 0600). An empty password
  // is refused.
  bool set_password(const std::string& password, std::string& error);
  // False for an empty password, without a stored hash, or on a mismatch. At most two checks
  // run at once: each holds tens of MiB for its duration.
  bool verify(const std::string& password) const;

  const std::filesystem::path& file() const { return file_; }

  // A random password of 20 characters (about 100 bits) without look-alike characters.
  static std::string random_password();

 private:
  struct Record {
    ScryptParams params;
    std::string salt;
    std::string hash;
  };
  static bool derive(const std::string& password, const Record& rec, std::string& out);

  std::filesystem::path file_;
  ScryptParams params_;
  mutable std::mutex mutex_;
  bool loaded_ = false;
  Record record_;
};

}  // namespace param_server
