// The beacon's wire texts byte for byte (JSON document, SSDP NOTIFY) and the rules that pick
// announcement interfaces and timer periods.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "beacon_publisher/BeaconJsonHelpers.hpp"
#include "beacon_publisher/BeaconNetwork.hpp"
#include "beacon_publisher/BeaconProcessControl.hpp"
#include "beacon_test_support.hpp"

namespace bp = beacon_publisher;

namespace {

node_utility::VideoEndpoint video(const std::string& name, int port, bool valid,
                                  const std::string& text, const std::string& protocol,
                                  const std::string& transport, const std::string& address,
                                  const std::string& path) {
  node_utility::VideoEndpoint ep;
  ep.name = name;
  ep.port = port;
  ep.hasPort = valid;
  ep.portText = text;
  ep.protocol = protocol;
  ep.transport = transport;
  ep.address = address;
  ep.videoPath = path;
  // Never part of the document.
  ep.cameraIndex = 0;
  ep.nodeFqn = "/camera0/" + name;
  ep.url = "rtsp://" + address + ":" + text + path;
  return ep;
}

node_utility::GroundEndpoint ground(const std::string& name, int port, bool valid,
                                    const std::string& text) {
  node_utility::GroundEndpoint ep;
  ep.name = name;
  ep.port = port;
  ep.hasPort = valid;
  ep.portText = text;
  return ep;
}

}  // namespace

// Escapes, byte-wise key order, a port as integer or as its raw text, no empty "transport",
// no trailing newline: the annotated fixture is the exact expected text.
TEST(BeaconJsonTest, DocumentMatchesTheFixtureByteForByte) {
  bp::BeaconDocumentFields fields;
  fields.id = "beacon\"001\\x";
  fields.host = "payload-host";
  fields.vendor = "KALVO\tSOFT\x01";
  fields.model = "Quillo-\xc3\xa9";
  fields.usn = "5f0c0e2a-1b2c-5d3e-8f40-123456789abc";
  fields.type = "mar\n";
  fields.version = "1.2.3";
  fields.payload = "{\"k\": [1,2]}";  // JSON text stays an escaped string
  node_utility::RuntimeInfoSnapshot runtime;
  runtime.host.ipv4Address = "10.0.0.5";
  runtime.videoEndpoints = {
      video("RtspServer", 5004, true, "5004", "rtsp", "udp", "10.0.0.5", "/video"),
      video("Cam1", 0, false, "${port}", "rtp", "", "0.0.0.0", "/cam1")};
  runtime.groundEndpoints = {ground("NetworkLayer", 14550, true, "14550"),
                             ground("NetworkLayer2", 0, false, "")};
  const std::map<std::string, std::string> attributes{{"user.z", "x\ry\b\f"}, {"user.a", "1"}};

  const std::string text =
      bp::buildBeaconDocument(fields, "2024-05-01T12:00:00Z", attributes, runtime);

  const std::string fixture = std::string(std::getenv("BEACON_FIXTURES")) + "/beacon_document.json";
  EXPECT_EQ(text, beacon_test::readFile(fixture));
}

TEST(BeaconJsonTest, EmptySnapshotGivesEmptyArraysAndObject) {
  const std::string text = bp::buildBeaconDocument({}, "1970-01-01T00:00:00Z", {}, {});
  EXPECT_EQ(text,
            "{\"attributes\": {},\"ground_nodes\": [],\"host\": \"\",\"id\": \"\",\"model\": \"\","
            "\"payload\": \"\",\"ts\": \"1970-01-01T00:00:00Z\",\"type\": \"\",\"usn\": \"\","
            "\"vendor\": \"\",\"version\": \"\",\"video\": []}");
}

TEST(BeaconJsonTest, StringEscapes) {
  const struct {
    std::string raw;
    std::string escaped;
  } cases[] = {
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x00\x1f\x0b", 3), "\\u0000\\u001F\\u000B"},  // upper-case hex digits
      {"\"\\/", "\\\"\\\\/"},
      {"\x7f\xe2\x82\xac", "\x7f\xe2\x82\xac"},  // DEL and UTF-8 bytes unchanged
  };
  for (const auto& c : cases) {
    SwJsonObject object;
    object.insert("k", SwJsonValue(c.raw));
    EXPECT_EQ(bp::serializeJsonObject(object), "{\"k\": \"" + c.escaped + "\"}");
  }
}

TEST(BeaconJsonTest, PortValueAndTimestamp) {
  const auto portText = [](const SwJsonValue& value) {
    SwJsonObject object;
    object.insert("p", value);
    return bp::serializeJsonObject(object);
  };
  EXPECT_EQ(portText(bp::portJsonValue(65535, true, "x")), "{\"p\": 65535}");
  EXPECT_EQ(portText(bp::portJsonValue(0, false, "80a")), "{\"p\": \"80a\"}");
  const auto when =
      std::chrono::system_clock::from_time_t(1714564800) + std::chrono::milliseconds(999);
  EXPECT_EQ(bp::utcTimestamp(when), "2024-05-01T12:00:00Z");  // whole seconds, truncated
}

TEST(SsdpNotifyTest, MessageLinesAndMaxAge) {
  bp::SsdpNotifyFields fields;
  fields.group = bp::parseIpv4OrAny("239.255.255.250");
  fields.port = 1900;
  fields.location = "10.1.0.1:15000";
  fields.vendor = "KALVO SOFT";
  fields.version = "0.0.15";
  fields.uuid = "5f0c0e2a-1b2c-5d3e-8f40-123456789abc";
  const struct {
    double interval;
    const char* maxAge;
  } cases[] = {{1.0, "2"}, {2.5, "5"}, {0.4, "0"}};
  for (const auto& c : cases) {
    fields.interval = c.interval;
    EXPECT_EQ(bp::buildSsdpNotify(fields, "ssdp:alive"),
              std::string("NOTIFY * HTTP/1.1\r\n"
                          "HOST: 239.255.255.250:1900\r\n"
                          "CACHE-CONTROL: max-age=") +
                  c.maxAge +
                  "\r\n"
                  "LOCATION: 10.1.0.1:15000\r\n"
                  "NT: urn:schemas-upnp-org:device:DigitalSecurityCamera:1\r\n"
                  "NTS: ssdp:alive\r\n"
                  "SERVER: Linux/5.15 UPnP/1.1 KALVO SOFT/0.0.15\r\n"
                  "USN: uuid:5f0c0e2a-1b2c-5d3e-8f40-123456789abc::urn:schemas-upnp-org:device:"
                  "DigitalSecurityCamera:1\r\n"
                  "\r\n")
        << c.interval;
  }
  fields.group = bp::parseIpv4OrAny("not-an-address");
  fields.port = 1901;
  EXPECT_NE(bp::buildSsdpNotify(fields, "ssdp:alive").find("\r\nHOST: 0.0.0.0:1901\r\n"),
            std::string::npos);
}

TEST(SsdpNotifyTest, InterfaceSelectionAndLimits) {
  for (const char* name : {"docker0", "veth12", "br-1a2b", "virbr0", "tun0", "tap3", "wg0"}) {
    EXPECT_TRUE(bp::hasExcludedInterfacePrefix(name)) << name;
  }
  for (const char* name : {"eth0", "enp3s0", "wlan0", "lan0", ""}) {
    EXPECT_FALSE(bp::hasExcludedInterfacePrefix(name)) << name;
  }
  const std::vector<std::string> patterns{"eth*", "lan1"};
  EXPECT_TRUE(bp::matchesAnyPattern(patterns, "eth0"));
  EXPECT_TRUE(bp::matchesAnyPattern(patterns, "lan1"));
  EXPECT_FALSE(bp::matchesAnyPattern(patterns, "lan0"));
  EXPECT_FALSE(bp::matchesAnyPattern({}, "eth0"));
  EXPECT_TRUE(bp::announcesOnEveryInterface({"*"}));
  EXPECT_FALSE(bp::announcesOnEveryInterface({"eth*"}));
  EXPECT_FALSE(bp::announcesOnEveryInterface({}));

  EXPECT_EQ(bp::clampMulticastTtl(33), 32);
  EXPECT_EQ(bp::clampMulticastTtl(0), 1);
  EXPECT_EQ(bp::clampMulticastTtl(-7), 1);
  EXPECT_EQ(bp::clampMulticastTtl(5), 5);

  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.0, -1.0, std::nan(""), inf, -inf, 1e-12, 1e12})
    EXPECT_FALSE(bp::isValidPeriodSeconds(bad)) << bad;
  for (double good : {1.0, 0.4, 1e-9, 86400.0}) EXPECT_TRUE(bp::isValidPeriodSeconds(good)) << good;
}

TEST(ProcessControlHelpersTest, FullyQualifiedNames) {
  EXPECT_EQ(bp::buildFQName("/", "a"), "/a");
  EXPECT_EQ(bp::buildFQName("", "a"), "/a");
  EXPECT_EQ(bp::buildFQName("/camera0", "RtspServer"), "/camera0/RtspServer");
}

// The command name may hold parentheses and blanks; the fields after it must still be found.
TEST(ProcessControlHelpersTest, ProcStatReadsPastAnOddCommandName) {
  char previous[17] = {};
  ::prctl(PR_GET_NAME, previous);
  ::prctl(PR_SET_NAME, "a) b (c) 9");
  const auto stat = bp::detail::readProcStat(::getpid());
  ::prctl(PR_SET_NAME, previous);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->pgrp, ::getpgrp());
  EXPECT_EQ(stat->session, ::getsid(0));
  EXPECT_GT(stat->startTime, 0u);
  EXPECT_FALSE(bp::detail::readProcStat(0).has_value());
}
