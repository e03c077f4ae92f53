// Helpers shared by the device linker tests: description files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "device_linker/app_kalvo_protocol.hpp"
#include "sw_compat.hpp"

namespace dltest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/device_linker_test_XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string samplePath() {
  const char* p = std::getenv("PROTOCOL_SAMPLE");
  return p ? p : "deploy/config/SorvelProtocol.json";
}

// A description with one class (code 0x10, "Gimbal") whose single bloc has the given items.
inline std::string oneBloc(const std::string& itemsJson, const std::string& category = "Commands",
                           const std::string& blocName = "B", const std::string& extra = "") {
  return R"({"protocol":{"classes":{"Gimbal":{"classCode":16,")" + category + R"(":{")" + blocName +
         R"(":{"id":5,"item":)" + itemsJson + extra + "}}}}}}";
}

// Loads `json` into a fresh protocol; fails the test when the load fails.
inline std::unique_ptr<AppKalvoProtocol> load(const TempDir& dir, const std::string& json,
                                              bool expectOk = true) {
  auto p = std::make_unique<AppKalvoProtocol>();
  const bool ok = p->parseProtocolFile(SwString(dir.write("p.json", json)));
  EXPECT_EQ(ok, expectOk) << p->lastError();
  return p;
}

inline std::string hex(const std::vector<uint8_t>& bytes, size_t from = 0) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = from; i < bytes.size(); ++i) {
    if (i > from) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

}  // namespace dltest
