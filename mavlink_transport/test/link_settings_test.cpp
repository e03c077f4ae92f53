// Node parameters to link settings.
#include <gtest/gtest.h>

#include "mavlink_transport/link_settings.hpp"

using mavlink_transport::buildTransportConfig;
using mavlink_transport::LinkParameters;
using mavlink_transport::TransportConfig;
using mavlink_transport::TransportType;

TEST(LinkSettings, DefaultsGiveAUdpLinkOnTheHostAddressWithoutRemote) {
  const TransportConfig c = buildTransportConfig(LinkParameters{}, "192.168.1.10", {});
  EXPECT_EQ(c.type, TransportType::Udp);
  EXPECT_EQ(c.local_ip, "192.168.1.10");
  EXPECT_EQ(c.port, 14550);
  EXPECT_EQ(c.remote_address, "");
  EXPECT_FALSE(c.broadcast_enabled);
  EXPECT_EQ(c.udp_peer_ttl_s, 10u);
  EXPECT_EQ(c.connect_timeout_ms, 1500u);
  EXPECT_EQ(buildTransportConfig(LinkParameters{}, "", {}).local_ip, "0.0.0.0");
  // A bind address replaces the host's, whether or not the host has one.
  LinkParameters loopback;
  loopback.bind_address = " 127.0.0.1 ";
  EXPECT_EQ(buildTransportConfig(loopback, "192.168.1.10", {}).local_ip, "127.0.0.1");
  EXPECT_EQ(buildTransportConfig(loopback, "", {}).local_ip, "127.0.0.1");
}

TEST(LinkSettings, AddressAndTypeSelectTheLink) {
  struct Case {
    const char* type;
    const char* address;
    int64_t port;
    TransportType expectType;
    uint32_t tcpMode;
    const char* remote;
    bool broadcast;
  };
  const Case cases[] = {
      {"UDP", "255.255.255.255:14550", 14550, TransportType::Udp, 0, "", true},
      {"udp", " 0.0.0.0:14550 ", 14550, TransportType::Udp, 0, "", false},
      {"udp", "10.0.0.2", 14560, TransportType::Udp, 0, "10.0.0.2", false},
      {"tcp", "0.0.0.0:5760", 5760, TransportType::Tcp, 0, "", false},
      {"Tcp", "10.0.0.2:5760", 5760, TransportType::Tcp, 1, "10.0.0.2:5760", false},
      {"tcp", "", 5760, TransportType::Tcp, 0, "", false},
  };
  for (const Case& k : cases) {
    LinkParameters p;
    p.type = k.type;
    p.address = k.address;
    p.port = k.port;
    const TransportConfig c = buildTransportConfig(p, "192.168.1.10", {});
    EXPECT_EQ(c.type, k.expectType) << k.type << " " << k.address;
    EXPECT_EQ(c.tcp_mode, k.tcpMode) << k.address;
    EXPECT_EQ(c.remote_address, k.remote) << k.address;
    EXPECT_EQ(c.broadcast_enabled, k.broadcast) << k.address;
  }
  LinkParameters b;
  b.address = "255.255.255.255:14551";
  EXPECT_EQ(buildTransportConfig(b, "", {}).broadcast_address, "255.255.255.255:14551");
}

TEST(LinkSettings, SerialTakesDeviceAndBaudFromAddressAndPort) {
  LinkParameters p;
  p.type = "serial";
  p.address = "/dev/ttyACM0";
  p.port = 57600;
  TransportConfig c = buildTransportConfig(p, "192.168.1.10", {});
  EXPECT_EQ(c.type, TransportType::Serial);
  EXPECT_EQ(c.serial_device, "/dev/ttyACM0");
  EXPECT_EQ(c.baud_rate, 57600u);
  p.port = 0;
  EXPECT_EQ(buildTransportConfig(p, "", {}).baud_rate, 115200u);
  p.address.clear();
  EXPECT_EQ(buildTransportConfig(p, "", {}).serial_device, "/dev/ttyUSB0");
}

TEST(LinkSettings, UnknownTypeKeepsThePreviousOneAndClampsNumbers) {
  TransportConfig previous;
  previous.type = TransportType::Tcp;
  LinkParameters p;
  p.type = "ethernet";
  p.port = 70000;
  p.retry_interval_ms = 0;
  p.no_connection_timeout_min = -3;
  std::string warning;
  const TransportConfig c = buildTransportConfig(p, "", previous, &warning);
  EXPECT_EQ(c.type, TransportType::Tcp);
  EXPECT_EQ(
      warning,
      "[mavlink_transport] unknown type='ethernet' (expected udp|serial|tcp); keeping previous");
  EXPECT_EQ(c.port, 65535);
  EXPECT_EQ(c.retry_interval_ms, 1);
  EXPECT_EQ(c.no_connection_timeout_min, 0);
}

TEST(LinkSettings, SigningSettingsAndTheManagersSystemList) {
  mavlink_transport::LinkParameters p;
  p.signing_key_file = "  /etc/payload/mavlink.key ";
  p.signing_link_id = 300;
  const TransportConfig c = buildTransportConfig(p, "10.0.0.2", TransportConfig{});
  EXPECT_EQ(c.signing_key_file, "/etc/payload/mavlink.key");
  EXPECT_EQ(c.signing_link_id, 255);
  EXPECT_EQ(c.accepted_source_systems, (std::vector<uint8_t>{255, 1})) << "until the manager's";

  struct Case {
    const char* text;
    bool parsed;
    std::vector<uint8_t> ids;
  };
  const Case cases[] = {
      {"[255, 1]", true, {255, 1}}, {"[]", true, {}},      {" [0,7 ,  200] ", true, {0, 7, 200}},
      {"[256]", false, {}},         {"[-1]", false, {}},   {"[1.5]", false, {}},
      {"255, 1", false, {}},        {"[1 2x]", false, {}}, {"", false, {}},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> ids{9};
    EXPECT_EQ(mavlink_transport::parseSystemIdList(k.text, ids), k.parsed) << k.text;
    EXPECT_EQ(ids, k.parsed ? k.ids : std::vector<uint8_t>{9}) << k.text;
  }
}
