/*
 * Runs a StaticFileServerNode inside the test process and talks to it over TCP. SetUp() lays out a
 * small web root and the secrets directory in the working directory that work_ provides, options()
 * picks a port and stores it in port_, and start() builds the node on it. as(), post_login() and
 * login() go through request(), which sends to port_, so a node must be running first. A test that
 * logs in with a known password stores it before start(), because without one the node invents its
 * own.
 */
#pragma once
// The web console node started in a temporary working directory, with raw-socket requests as a
// browser would send them (session cookie, CSRF token).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "param_server/StaticFileServerNode.hpp"
#include "param_server/password_store.hpp"
#include "rclcpp/utilities.hpp"
#include "test_support.hpp"

namespace web_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr char kPassword[] = "correct horse";
inline constexpr param_server::ScryptParams kFast{1024, 8, 1};

// Masks off the file type, so a regular file's 0100600 gives 0600. A failed stat() leaves the
// zeroed struct, and the result 0 then matches no expected mode.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sixteen bytes as upper-case hex; login() holds the CSRF token to the same form.
inline bool is_session_id(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

struct Browser {
  std::string cookie;  // "SESSIONID=..."
  std::string csrf;
};

class NodeFixture : public ::testing::Test {
 protected:
  // rclcpp::init() throws on a context already initialised, hence the test of ok().
  static void SetUpTestSuite() {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  }

  void SetUp() override {
    fs::create_directories("web/docs");
    web_test::write_file("web/index.html", "<p>index</p>");
    web_test::write_file("web/style.css", "body{}");
    fs::create_directories(StaticFileServerNode::kSecretsDir);
  }

  void TearDown() override { node_.reset(); }

  // A stored password with cheap parameters, as an earlier start would have left it.
  void store_password(const std::string& password) {
    param_server::PasswordStore store(StaticFileServerNode::kPasswordHashFile, kFast);
    std::string error;
    ASSERT_TRUE(store.set_password(password, error)) << error;
  }

  // Sets port_ as a side effect. A port or address in `extra` wins over the default, but port_
  // still holds the free port.
  rclcpp::NodeOptions options(std::vector<rclcpp::Parameter> extra = {}) {
    port_ = web_test::free_port();
    std::vector<rclcpp::Parameter> params = std::move(extra);
    auto given = [&params](const char* name) {
      for (const auto& p : params) {
        if (p.get_name() == name) return true;
      }
      return false;
    };
    if (!given("port")) params.emplace_back("port", port_);
    if (!given("address")) params.emplace_back("address", "127.0.0.1");
    return rclcpp::NodeOptions().parameter_overrides(params);
  }

  // Settings that make the constructor throw, or a port of the test's own, go through options()
  // directly: the check below expects port_.
  void start(std::vector<rclcpp::Parameter> extra = {}) {
    node_ = std::make_shared<StaticFileServerNode>(options(std::move(extra)));
    ASSERT_EQ(node_->port(), port_);
  }

  // `headers` is spliced in before the blank line, so each one must end in CRLF. A POST announces
  // its length even when empty; an empty DELETE does not.
  Reply request(const std::string& method, const std::string& target,
                const std::string& headers = "", const std::string& body = "",
                bool with_length = true) {
    std::string raw = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + headers;
    if (with_length && (!body.empty() || method == "POST")) {
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return web_test::roundtrip(port_, raw + "\r\n" + body);
  }

  Reply as(const Browser& b, const std::string& method, const std::string& target,
           const std::string& body = "", bool with_token = true) {
    std::string headers = "Cookie: " + b.cookie + "\r\n";
    if (with_token) headers += "X-CSRF-Token: " + b.csrf + "\r\n";
    return request(method, target, headers, body);
  }

  Reply post_login(const std::string& form, const std::string& headers = "") {
    return request("POST", "/login",
                   "Content-Type: application/x-www-form-urlencoded\r\n" + headers, form);
  }

  // The password goes into the form unencoded, so one holding &, + or % would arrive changed.
  Browser login(const std::string& password = kPassword) {
    Browser b;
    const Reply r = post_login("password=" + password);
    EXPECT_EQ(r.status, 302) << r.raw;
    const std::string set = r.header("Set-Cookie");
    b.cookie = set.substr(0, set.find(';'));
    const Reply s = request("GET", "/api/session", "Cookie: " + b.cookie + "\r\n");
    const std::string key = "\"csrf_token\":\"";
    const std::size_t at = s.body.find(key);
    EXPECT_NE(at, std::string::npos) << s.raw;
    if (at != std::string::npos) b.csrf = s.body.substr(at + key.size(), 32);
    EXPECT_TRUE(is_session_id(b.csrf)) << s.raw;
    return b;
  }

  // Declared before node_, hence destroyed after it.
  web_test::TempWorkDir work_;
  std::shared_ptr<StaticFileServerNode> node_;
  int port_ = 0;
};

}  // namespace web_test
