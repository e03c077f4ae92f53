#include "platform/attributes.hpp"

#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

constexpr const char* kSoftwareVersionKey = SoftwareVersionAttributes::kSoftwareVersionAttribute;
constexpr const char* kOfficialVersionKey = SoftwareVersionAttributes::kOfficialVersionAttribute;

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool readSmallFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buf[4096];
  in.read(buf, sizeof(buf));
  // Device-tree strings end with NUL bytes.
  std::string text(buf, static_cast<size_t>(in.gcount()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  text = trim(text);
  if (text.empty()) return false;
  *out = text;
  return true;
}

std::string uuidFromName(const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5 layout
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(
      text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
      digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}

}  // namespace

bool UserAttributes::isUserKey(const std::string& name) {
  if (name.size() <= 5 || name.size() > 255 || name.compare(0, 5, "user.") != 0) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::map<std::string, std::string> UserAttributes::readMatching(
    const std::string& selector, const std::string& excludedName) const {
  std::map<std::string, std::string> result;
  // One call in the common case; the size is asked for only when the list outgrows the buffer.
  std::vector<char> names(4096);
  ssize_t got = ::listxattr(options_.targetFile.c_str(), names.data(), names.size());
  while (got < 0 && errno == ERANGE) {
    const ssize_t size = ::listxattr(options_.targetFile.c_str(), nullptr, 0);
    if (size <= 0) return result;
    names.resize(static_cast<size_t>(size));
    got = ::listxattr(options_.targetFile.c_str(), names.data(), names.size());
  }
  if (got <= 0) return result;
  for (size_t i = 0; i < static_cast<size_t>(got);) {
    const std::string name(&names[i]);
    i += name.size() + 1;
    if (!isUserKey(name) || name == excludedName) continue;
    if (::fnmatch(selector.c_str(), name.c_str(), 0) != 0) continue;
    bool found = false;
    std::string value = get(name, &found);
    if (found) result.emplace(name, std::move(value));
  }
  return result;
}

std::string UserAttributes::get(const std::string& key, bool* found) const {
  if (found) *found = false;
  // One call for values that fit the buffer; larger ones are sized first (and may grow again
  // between the two calls).
  std::string value(256, '\0');
  ssize_t got = ::getxattr(options_.targetFile.c_str(), key.c_str(), value.data(), value.size());
  while (got < 0 && errno == ERANGE) {
    const ssize_t size = ::getxattr(options_.targetFile.c_str(), key.c_str(), nullptr, 0);
    if (size < 0) return "";
    value.resize(static_cast<size_t>(size));
    got = ::getxattr(options_.targetFile.c_str(), key.c_str(), value.data(), value.size());
  }
  if (got < 0) return "";
  value.resize(static_cast<size_t>(got));
  if (found) *found = true;
  return value;
}

OperationResult UserAttributes::set(const std::string& key, const std::string& value) const {
  if (!isUserKey(key)) {
    return {false, "'" + key + "' is not a user attribute name"};
  }
  if (::setxattr(options_.targetFile.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
    return {false,
            "cannot set " + key + " on " + options_.targetFile + ": " + std::strerror(errno)};
  }
  return {true, "stored " + key};
}

IdentityService::IdentityService() : options_() {}

std::string IdentityService::deterministicUuid() const {
  std::string id;
  for (const auto& file : options_.hardwareIdFiles) {
    if (readSmallFile(file, &id)) return uuidFromName("hw:" + id);
  }
  if (readSmallFile(machineIdFile, &id)) return uuidFromName("machine:" + id);
  return uuidFromName("board:" + options_.boardText);
}

std::string IdentityService::readUuidXattr() const {
  return UserAttributes(UserAttributes::Options{options_.targetFile}).get(options_.attributeName);
}

OperationResult IdentityService::writeUuidXattr(const std::string& uuid) const {
  return UserAttributes(UserAttributes::Options{options_.targetFile})
      .set(options_.attributeName, uuid);
}

std::string SoftwareVersionAttributes::installedVersion(const std::string& statusFile,
                                                        const std::string& package) {
  std::ifstream in(statusFile);
  if (!in || package.empty()) return "";
  std::string line;
  std::string name, status, version;
  const auto finish = [&]() -> std::string {
    if (name == package && status.find("installed") != std::string::npos &&
        status.find("not-installed") == std::string::npos &&
        status.find("config-files") == std::string::npos) {
      return version;
    }
    return "";
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      const std::string v = finish();
      if (!v.empty()) return v;
      name.clear();
      status.clear();
      version.clear();
      continue;
    }
    if (line.compare(0, 9, "Package: ") == 0)
      name = trim(line.substr(9));
    else if (line.compare(0, 8, "Status: ") == 0)
      status = trim(line.substr(8));
    else if (line.compare(0, 9, "Version: ") == 0)
      version = trim(line.substr(9));
  }
  return finish();
}

SoftwareVersionAttributes::Result SoftwareVersionAttributes::update() const {
  Result result;
  result.version = installedVersion(options_.statusFile, options_.packageName);
  result.official = !result.version.empty();
  if (result.version.empty()) {
    std::vector<std::string> candidates;
    if (!options_.debPath.empty()) candidates.push_back(options_.debPath);
    for (const auto& dir : options_.searchPaths) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() == ".deb" &&
            file.compare(0, options_.packageName.size() + 1, options_.packageName + "_") == 0) {
          candidates.push_back(entry.path().string());
        }
      }
    }
    const CommandRunner run = effectiveRunner(options_.runner);
    for (const auto& deb : candidates) {
      if (!std::filesystem::is_regular_file(deb)) continue;
      const OperationResult field = run({"dpkg-deb", "--field", deb, "Version"});
      if (field.success && !trim(field.message).empty()) {
        result.version = trim(field.message);
        result.debPath = deb;
        break;
      }
    }
  }
  UserAttributes attributes(UserAttributes::Options{options_.targetFile});
  if (!result.version.empty()) {
    attributes.set(kSoftwareVersionKey, result.version);
    attributes.set(kOfficialVersionKey, result.official ? "true" : "false");
  }
  result.softwareVersion = attributes.get(kSoftwareVersionKey);
  result.officialVersion = attributes.get(kOfficialVersionKey);
  return result;
}

}  // namespace platform
