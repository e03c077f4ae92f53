#include <gtest/gtest.h>

#include "mavlink_transport/transport/utils.hpp"

using mavlink_transport::transport::utils::endpointText;
using mavlink_transport::transport::utils::parseIpv4Endpoint;

TEST(ParseIpv4Endpoint, AcceptsAndRejectsAsTheLinkSettingsNeed) {
  struct Case {
    const char* text;
    bool ok;
    const char* result;  // endpoint text on success, error text on failure
  };
  const Case cases[] = {
      {"192.168.1.20:14550", true, "192.168.1.20:14550"},
      {"  10.0.0.7:5760\t\r\n", true, "10.0.0.7:5760"},
      {"127.0.0.1:+80", true, "127.0.0.1:80"},
      {"127.0.0.1: 81", true, "127.0.0.1:81"},
      {"", false, "expected 'IP:PORT'"},
      {"   ", false, "expected 'IP:PORT'"},
      {"192.168.1.20", false, "expected 'IP:PORT'"},
      {":14550", false, "expected 'IP:PORT'"},
      {"192.168.1.20:", false, "expected 'IP:PORT'"},
      {"192.168.1.20:0", false, "port out of range '0'"},
      {"192.168.1.20:65536", false, "port out of range '65536'"},
      {"192.168.1.20:-1", false, "port out of range '-1'"},
      {"192.168.1.20:14550x", false, "invalid port '14550x'"},
      {"192.168.1.20:99999999999999999999", false, "invalid port '99999999999999999999'"},
      {"gcs:14550", false, "invalid IPv4 'gcs'"},
      {"192.168.1:14550", false, "invalid IPv4 '192.168.1'"},
      {"::1:14550", false, "invalid IPv4 '::1'"},
  };
  for (const Case& c : cases) {
    sockaddr_in addr{};
    std::string error = "untouched";
    EXPECT_EQ(parseIpv4Endpoint(c.text, addr, error), c.ok) << c.text;
    EXPECT_EQ(addr.sin_family, AF_INET) << c.text;
    if (c.ok) {
      EXPECT_EQ(endpointText(addr), c.result) << c.text;
      EXPECT_EQ(error, "untouched") << c.text;
    } else {
      EXPECT_EQ(error, c.result) << c.text;
      EXPECT_EQ(addr.sin_port, 0) << c.text;
    }
  }
}
