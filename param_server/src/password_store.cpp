/*
 * Keeps one password as a salted scrypt hash in a one-line file, with a copy in memory that checks
 * run against. load() reads and checks that line, set_password() derives a new hash and writes the
 * file before it replaces the copy, and verify() repeats the derivation with the stored salt and
 * costs. mutex_ protects the copy but is not held during a derivation; a separate process-wide
 * limit governs how many of those run together.
 */
#include "param_server/password_store.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "param_server/file_util.hpp"
#include "param_server/session_store.hpp"

namespace fs = std::filesystem;

namespace param_server {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Bounds on what a hash file may ask for, so that a damaged file cannot make a check take
// gigabytes.
constexpr std::uint64_t kMaxN = 1u << 20;
constexpr std::uint32_t kMaxR = 32;
constexpr std::uint32_t kMaxP = 16;

// At most two derivations at once, whatever the number of handler threads.
class DerivationSlots {
 public:
  void acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested again after each wake-up, so a spurious one cannot push free_ below
    // zero. Each acquire() needs a matching release().
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int free_ = 2;
};

DerivationSlots& slots() {
  // One instance serves every PasswordStore in the process, so the limit covers them all together.
  static DerivationSlots s;
  return s;
}

std::string to_hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    // Without this cast a byte above 0x7F could be negative and index outside kHex. 0xAF becomes
    // "af".
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// An empty text succeeds with an empty result, so load() checks for an empty salt itself. On
// failure out may hold part of the bytes.
bool from_hex(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool parse_u64(const std::string& text, std::uint64_t& out) {
  // Nineteen digits give at most 9999999999999999999, which fits in 64 bits, so the loop cannot
  // overflow.
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

PasswordStore::PasswordStore(fs::path hash_file, ScryptParams params)
    : file_(std::move(hash_file)), params_(params) {}

PasswordStore::LoadResult PasswordStore::load(std::string& error) {
  std::error_code ec;
  // symlink_status() does not follow links, so a link to nowhere counts as present and ends as
  // Invalid, not Missing.
  if (!fs::exists(fs::symlink_status(file_, ec))) return LoadResult::Missing;
  std::ifstream in(file_, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) {
    error = "cannot read " + file_.string();
    return LoadResult::Invalid;
  }
  std::vector<std::string> fields;
  std::stringstream ss(line);
  for (std::string f; std::getline(ss, f, '$');) fields.push_back(f);
  Record rec;
  std::uint64_t r = 0;
  std::uint64_t p = 0;
  // The line has six fields: scrypt$n$r$p$salt$hash, the last two in hex. n must be a power of
  // two, which n & (n - 1) tests: 16384 & 16383 is 0. r and p are range-checked as 64-bit values
  // before they are narrowed below. A rejected line leaves the record in memory unchanged.
  if (fields.size() != 6 || fields[0] != "scrypt" || !parse_u64(fields[1], rec.params.n) ||
      !parse_u64(fields[2], r) || !parse_u64(fields[3], p) || !from_hex(fields[4], rec.salt) ||
      !from_hex(fields[5], rec.hash) || rec.salt.empty() || rec.hash.size() != kHashBytes ||
      rec.params.n < 2 || (rec.params.n & (rec.params.n - 1)) != 0 || rec.params.n > kMaxN ||
      r == 0 || r > kMaxR || p == 0 || p > kMaxP) {
    error = "unrecognised content in " + file_.string();
    return LoadResult::Invalid;
  }
  rec.params.r = static_cast<std::uint32_t>(r);
  rec.params.p = static_cast<std::uint32_t>(p);
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = rec;
  loaded_ = true;
  return LoadResult::Loaded;
}

bool PasswordStore::has_password() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_;
}

bool PasswordStore::derive(const std::string& password, const Record& rec, std::string& out) {
  // scrypt needs about 128 * r * (n + p + 2) bytes, and OpenSSL refuses when that exceeds maxmem,
  // so the limit is computed from the parameters with some margin. For n = 16384, r = 8, p = 1
  // that is 16780288 bytes needed and 18091056 allowed.
  const std::uint64_t maxmem =
      130ull * rec.params.r * (rec.params.n + rec.params.p + 2) + (1u << 20);
  unsigned char key[kHashBytes];
  slots().acquire();
  const int ok = EVP_PBE_scrypt(
      password.data(), password.size(), reinterpret_cast<const unsigned char*>(rec.salt.data()),
      rec.salt.size(), rec.params.n, rec.params.r, rec.params.p, maxmem, key, sizeof(key));
  slots().release();
  if (ok != 1) return false;
  out.assign(reinterpret_cast<const char*>(key), sizeof(key));
  OPENSSL_cleanse(key, sizeof(key));
  return true;
}

bool PasswordStore::set_password(const std::string& password, std::string& error) {
  if (password.empty()) {
    error = "empty password";
    return false;
  }
  Record rec;
  rec.params = params_;
  unsigned char salt[kSaltBytes];
  fill_random(salt, sizeof(salt));
  rec.salt.assign(reinterpret_cast<const char*>(salt), sizeof(salt));
  if (!derive(password, rec, rec.hash)) {
    error = "scrypt failed";
    return false;
  }
  const std::string line = "scrypt$" + std::to_string(rec.params.n) + "$" +
                           std::to_string(rec.params.r) + "$" + std::to_string(rec.params.p) + "$" +
                           to_hex(rec.salt) + "$" + to_hex(rec.hash) + "\n";
  // Held over both the write and the update, so two concurrent changes cannot leave the file and
  // the memory with different passwords.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!write_file_atomic(file_, line, 0600, error)) return false;
  record_ = rec;
  loaded_ = true;
  return true;
}

bool PasswordStore::verify(const std::string& password) const {
  if (password.empty()) return false;
  Record rec;
  {
    // The record is copied so that the slow derivation runs without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) return false;
    rec = record_;
  }
  std::string got;
  if (!derive(password, rec, got)) return false;
  return constant_time_equals(got, rec.hash);
}

std::string PasswordStore::random_password() {
  static const char kAlphabet[] = "abcdefghjkmnpqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ23456789";
  // The alphabet has 54 characters, so kLimit is 216, or four full rounds. Bytes from 216 to 255
  // are dropped; keeping them would favour the first 40 characters.
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;
  // Rejection keeps every character equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string out;
  while (out.size() < 20) {
    unsigned char bytes[32];
    fill_random(bytes, sizeof(bytes));
    for (const unsigned char b : bytes) {
      if (b < kLimit && out.size() < 20) out.push_back(kAlphabet[b % kSize]);
    }
  }
  return out;
}

}  // namespace param_server
