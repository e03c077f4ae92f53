// The time command, the network command and status through a command runner that answers for
// nmcli (argv checked, nothing executed), and the command line of ground_command.
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "GroundCommandArgs.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "test_support.hpp"

namespace gc_test {
namespace {

using Argv = std::vector<std::string>;

// ---- time -------------------------------------------------------------------------------------

TEST(EpochExtraction, SecondsMillisecondsAndWhatGivesNoEpoch) {
  struct Case {
    const char* what;
    std::vector<DeviceMessage> group;
    std::optional<int64_t> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A value up to 4000000000 is taken as seconds and multiplied by 1000, so 4000000000 gives
  // 4000000000000, while 4000000001 already counts as milliseconds and passes unchanged. The
  // fraction goes before the scaling: 1700000000.9 gives 1700000000000, not 1700000000900. 2^63 is
  // one more than the largest int64_t, and converting such a double would be undefined behaviour,
  // hence also the rows on NaN, infinity and 1e300.
  const std::vector<Case> cases = {
      {"seconds", {integer(0x30, "systemEpoch", 1700000000)}, 1700000000000},
      {"the last second value", {integer(0x30, "systemEpoch", 4000000000)}, 4000000000000},
      {"the first millisecond value", {integer(0x30, "systemEpoch", 4000000001)}, 4000000001},
      {"milliseconds", {integer(0x30, "systemEpoch", 1700000000123)}, 1700000000123},
      {"fraction dropped first", {real(0x30, "systemEpoch", 1700000000.9)}, 1700000000000},
      {"decimal text", {text(0x30, "systemEpoch", "1700000000")}, 1700000000000},
      {"exponent text", {text(0x30, "systemEpoch", "17e8")}, 1700000000000},
      {"a bool is one second", {boolean(0x30, "systemEpoch", true)}, 1000},
      {"not a number", {text(0x30, "systemEpoch", "abc")}, std::nullopt},
      {"zero", {integer(0x30, "systemEpoch", 0)}, std::nullopt},
      {"negative", {integer(0x30, "systemEpoch", -5)}, std::nullopt},
      {"other letter case", {integer(0x30, "SystemEpoch", 1700000000)}, std::nullopt},
      {"only the first entry counts",
       {integer(0x30, "systemEpoch", 0), integer(0x30, "systemEpoch", 1700000000)},
       std::nullopt},
      {"nan text", {text(0x30, "systemEpoch", "nan")}, std::nullopt},
      {"inf text", {text(0x30, "systemEpoch", "inf")}, std::nullopt},
      {"beyond int64 text", {text(0x30, "systemEpoch", "1e300")}, std::nullopt},
      {"nan double", {real(0x30, "systemEpoch", nan)}, std::nullopt},
      {"2^63 double", {real(0x30, "systemEpoch", 9223372036854775808.0)}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GroundControlApp::extractEpochTime(c.group), c.expected) << c.what;
}

using TimeCommandTest = GroundControlTest;

// Two bad commands and one good one reach the handler, and the single value heard on the topic
// shows that the bad ones published nothing.
TEST_F(TimeCommandTest, AValidEpochIsForwardedAndTheRestIsWarnedAbout) {
  LogCapture logs;
  auto app = start();
  // Declared before the subscription, whose callback holds a reference to it, so it is destroyed
  // after it.
  std::vector<uint64_t> heard;
  auto sub = station_->create_subscription<std_msgs::msg::UInt64>(
      "/station/time", rclcpp::QoS(rclcpp::KeepLast(10)).reliable(),
      [&heard](const std_msgs::msg::UInt64& m) { heard.push_back(m.data); });
  ASSERT_TRUE(
      app->set_parameter(rclcpp::Parameter("time_update_topic_out", "/station/time")).successful);
  app->onArray(arrayOf({text(0x30, "systemEpoch", "nan"), entry(128, 0x31, "x")}));
  app->handleSetTime(128, 0x30, {});
  app->onArray(arrayOf({integer(0x30, "systemEpoch", 1700000000)}));
  ASSERT_TRUE(spinUntil([&] { return !heard.empty(); }));
  // A little more spinning after the first value, so that a second, unwanted one would be in
  // `heard` before the exact comparison.
  spinFor(30ms);
  EXPECT_EQ(heard, std::vector<uint64_t>{1700000000000});
  EXPECT_TRUE(LogCapture::contains("handleSetTime: failed to extract valid time value"));
  EXPECT_TRUE(LogCapture::contains("handleSetTime: no parameters provided"));
}

// ---- network ----------------------------------------------------------------------------------

// Answers nmcli as NetworkManager would and keeps every argv it was given. The node runs it on
// its host command thread: everything here is guarded.
struct HostCommands {
  // Guards the fields below, which the test thread changes while the host command thread reads
  // them in run(); `released` waits on it as well.
  std::mutex mutex;
  std::vector<Argv> argv;
  bool showOk = true;
  std::string address = "10.0.0.5/16";
  // The connection's configured settings ("ipv4.method" ...), or a failure.
  std::string settings =
      "ipv4.method:manual\nipv4.addresses:10.0.0.5/16\nipv4.gateway:10.0.0.1\nipv4.dns:10.0.0.2\n";
  bool settingsOk = true;
  // While set, "connection modify" waits until released (or 3 s).
  bool holdModify = false;
  std::condition_variable released;

  // Tells the commands apart by the position of their words. The two reads have "connection" at
  // index 4 and "show" at 5, after the options; modify and up have no options, so their verb is at
  // index 2. The argv is recorded before any answer or wait, which lets a test see a modify that
  // is still held.
  platform::OperationResult run(const Argv& a) {
    std::unique_lock<std::mutex> lock(mutex);
    argv.push_back(a);
    if (a.size() > 6 && a[4] == "connection" && a[5] == "show") {
      // The field list at index 3 decides which read it is: "ipv4.method" stands in the settings
      // list, while the state list asks for the upper-case IP4 fields.
      if (a[3].find("ipv4.method") != std::string::npos) {
        if (!settingsOk) return {false, "Error: no such connection profile."};
        return {true, settings};
      }
      if (!showOk) return {false, "Error: no such connection profile."};
      return {true,
              "GENERAL.DEVICES:eth0\nGENERAL.STATE:activated\nconnection.type:802-3-ethernet\n"
              "IP4.ADDRESS[1]:" +
                  address + "\nIP4.GATEWAY:10.0.0.1\nIP4.DNS[1]:10.0.0.2\n"};
    }
    // wait_for gives the mutex up while it waits, so taken(), clear() and release() still work
    // during a hold. Whether released or timed out, the modify then succeeds.
    if (a.size() > 2 && a[2] == "modify")
      released.wait_for(lock, 3s, [this] { return !holdModify; });
    return {true, ""};
  }
  std::vector<Argv> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return argv;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    argv.clear();
  }
  void release() {
    {
      // The flag changes under the mutex, or a waiter that has just tested it and is about to
      // sleep could miss the notification and wait out its 3 s.
      std::lock_guard<std::mutex> lock(mutex);
      holdModify = false;
    }
    released.notify_all();
  }
};

class NetworkTest : public GroundControlTest {
 protected:
  // Frees a modify still held when a test stopped at a failed ASSERT, before the base class tears
  // down; otherwise the host thread could stay in run() for up to 3 s.
  void TearDown() override {
    host->release();
    GroundControlTest::TearDown();
  }
  std::shared_ptr<ProbeApp> startWithHost(std::vector<rclcpp::Parameter> overrides = {}) {
    GroundControlApp::Seams seams = cannedSeams();
    // The lambda keeps its own shared_ptr, so the recorder lives as long as the runner that calls
    // it, even past the fixture.
    seams.commandRunner = [host = host](const Argv& a) { return host->run(a); };
    auto app = start(std::move(overrides), seams);
    // The status read at construction comes from the host command thread.
    EXPECT_TRUE(spinUntil([&] { return values(0x82).size() == 5; }));
    // Cleared once the five values of the first status have come, so the show run for it is not
    // counted in a test's own argv list.
    host->clear();
    clearValues();
    return app;
  }
  // The network values (key -> text) of the n-th status sent (0 = first after clearValues).
  std::map<std::string, std::string> statusNumber(size_t n) {
    std::map<std::string, std::string> out;
    const auto all = values(0x82);
    // A status is a run of five values, so n = 1 covers indices 5 to 9. The bound on all.size()
    // gives a partly received status a shorter map instead of a read past the end.
    for (size_t i = n * 5; i < all.size() && i < n * 5 + 5; ++i)
      out[all[i].key] = all[i].value.string_value;
    return out;
  }
  static Argv show(const std::string& connection) {
    return {"nmcli",
            "-t",
            "-f",
            "GENERAL.DEVICES,GENERAL.STATE,connection.type,IP4.ADDRESS,IP4.GATEWAY,IP4.DNS",
            "connection",
            "show",
            connection};
  }
  // The read of the configured settings, expected only when a command leaves a field to be kept.
  static Argv settings(const std::string& connection) {
    return {"nmcli",      "-t",   "-f",      "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns",
            "connection", "show", connection};
  }
  // An empty `dns` is still passed as a word of its own: nmcli then clears the setting, where
  // leaving the pair out would keep the old servers.
  static Argv modify(const std::string& address, const std::string& gateway,
                     const std::string& dns) {
    return {"nmcli",          "connection", "modify",       "eth0",  "ipv4.method", "manual",
            "ipv4.addresses", address,      "ipv4.gateway", gateway, "ipv4.dns",    dns};
  }
  static Argv up() { return {"nmcli", "connection", "up", "eth0"}; }
  std::shared_ptr<HostCommands> host = std::make_shared<HostCommands>();
};

TEST_F(NetworkTest, ACommandConfiguresTheConnectionThenTheStateReadBackIsSent) {
  auto app = startWithHost();
  // Keys match here whatever their letter case; the space after /24 is trimmed, "(NULL)" counts as
  // an empty value and the unknown key "other" is ignored.
  app->handleConfigureIp(
      128, 0x40,
      {text(0x40, "IPCIDR", "192.168.1.20/24 "), text(0x40, "Gateway", "192.168.1.1"),
       text(0x40, "DNSServers", "(NULL)"), text(0x40, "other", "x")});
  ASSERT_TRUE(spinUntil([&] { return values(0x82).size() == 10; }));
  // Every field named: nothing to keep, so no settings read.
  EXPECT_EQ(host->taken(),
            (std::vector<Argv>{modify("192.168.1.20/24", "192.168.1.1", ""), up(), show("eth0")}));
  // The order of the five keys is checked on the list itself, since statusNumber() returns a map
  // sorted by key.
  std::vector<std::string> keys;
  for (size_t i = 0; i < 5; ++i) keys.push_back(values(0x82)[i].key);
  EXPECT_EQ(keys, (std::vector<std::string>{"networkIp", "networkMask", "networkGateway",
                                            "networkDns", "networkInfo"}));
  EXPECT_EQ(
      statusNumber(0),
      (std::map<std::string, std::string>{
          {"networkIp", ""},
          {"networkMask", ""},
          {"networkGateway", ""},
          {"networkDns", ""},
          {"networkInfo", "connection 'eth0' configured: 192.168.1.20/24 gateway 192.168.1.1"}}));
  EXPECT_EQ(statusNumber(1),
            (std::map<std::string, std::string>{
                {"networkIp", "10.0.0.5"},
                {"networkMask", "255.255.0.0"},
                {"networkGateway", "10.0.0.1"},
                {"networkDns", "10.0.0.2"},
                {"networkInfo",
                 "connection 'eth0' interface=eth0 type=802-3-ethernet "
                 "state=activated ip=10.0.0.5/16 gateway=10.0.0.1 dns=10.0.0.2"}}));
}

// A field the command omits is read from the connection's settings and written back with modify,
// so the rows check the argv list as well as the answer. A refused command runs neither modify nor
// up, yet its refusal is still followed by a state read.
TEST_F(NetworkTest, FieldsNotNamedKeepTheirValuesAndACommandLeavingNoAddressIsRefused) {
  LogCapture logs;
  // An empty network_connection must still lead to 'eth0', the name in the expected commands
  // below.
  auto app = startWithHost({rclcpp::Parameter("network_connection", "")});
  // Two addresses in one comma-separated value; a command that names no address must hand both
  // back to modify unchanged.
  const std::string manual =
      "ipv4.method:manual\nipv4.addresses:10.0.0.5/16,10.0.1.5/"
      "16\nipv4.gateway:10.0.0.1\nipv4.dns:10.0.0.2\n";
  const std::string dhcp = "ipv4.method:auto\nipv4.addresses:\nipv4.gateway:\nipv4.dns:\n";
  const char* kNoStatic =
      "refused: connection 'eth0' has no static address to keep (ipv4.method auto); the command "
      "must name ipcidr";
  struct Case {
    const char* what;
    std::vector<DeviceMessage> group;
    std::string settings;        // empty: the read fails
    std::vector<Argv> expected;  // every command run, the status read included
    std::string info;            // "networkInfo" of the command's answer
  };
  // The settings read shows up where a recognised command omits a field. The "(null)x" row names
  // the three fields and the "ipaddr" row none, so both go without it; the row with an empty
  // address omits DNS, so the read comes first and the refusal after.
  const std::vector<Case> cases = {
      // As the task engine forwards a MAVLink request that gives only DNS servers.
      {"DNS alone keeps the addresses and the gateway",
       {text(0x40, "dnsServers", "9.9.9.9")},
       manual,
       {settings("eth0"), modify("10.0.0.5/16,10.0.1.5/16", "10.0.0.1", "9.9.9.9"), up(),
        show("eth0")},
       "connection 'eth0' configured: 10.0.0.5/16,10.0.1.5/16 gateway 10.0.0.1 dns 9.9.9.9"},
      {"a gateway alone keeps the addresses and the DNS servers",
       {text(0x40, "gateway", "10.0.0.254")},
       manual,
       {settings("eth0"), modify("10.0.0.5/16,10.0.1.5/16", "10.0.0.254", "10.0.0.2"), up(),
        show("eth0")},
       "connection 'eth0' configured: 10.0.0.5/16,10.0.1.5/16 gateway 10.0.0.254 dns 10.0.0.2"},
      {"quoted null DNS clears them, the gateway is kept",
       {text(0x40, "ipcidr", "10.1.0.2/8"), text(0x40, "dns", "\"(null)\"")},
       manual,
       {settings("eth0"), modify("10.1.0.2/8", "10.0.0.1", ""), up(), show("eth0")},
       "connection 'eth0' configured: 10.1.0.2/8 gateway 10.0.0.1"},
      {"DNS alone on a DHCP connection",
       {text(0x40, "dns", "9.9.9.9")},
       dhcp,
       {settings("eth0"), show("eth0")},
       kNoStatic},
      {"an empty address",
       {text(0x40, "ipcidr", "(null)"), text(0x40, "gateway", "10.0.0.1")},
       manual,
       {settings("eth0"), show("eth0")},
       "refused: an empty ipcidr would leave connection 'eth0' without an address"},
      {"settings that cannot be read",
       {text(0x40, "gateway", "10.0.0.254")},
       "",
       {settings("eth0"), show("eth0")},
       "cannot read the settings the command leaves unchanged: nmcli connection show 'eth0' "
       "failed: Error: no such "
       "connection profile."},
      {"(null)x is kept, and refused by the host layer",
       {text(0x40, "ipcidr", "10.1.0.2/8"), text(0x40, "gateway", ""),
        text(0x40, "dns", "(null)x")},
       manual,
       {show("eth0")},
       "invalid DNS servers '(null)x'"},
      {"no recognised key configures nothing",
       {text(0x40, "ipaddr", "10.1.0.2/8")},
       manual,
       {show("eth0")},
       "nothing configured: the command holds none of ipcidr, gateway, dns"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      host->settings = c.settings;
      host->settingsOk = !c.settings.empty();
    }
    // The former row waited for its second status, which follows its last nmcli run, so nothing of
    // it should land in the lists once they are cleared.
    host->clear();
    clearValues();
    app->handleConfigureIp(128, 0x40, c.group);
    ASSERT_TRUE(spinUntil([&] { return values(0x82).size() == 10; })) << c.what;
    EXPECT_EQ(host->taken(), c.expected) << c.what;
    EXPECT_EQ(statusNumber(0)["networkInfo"], c.info) << c.what;
    EXPECT_EQ(statusNumber(1)["networkIp"], "10.0.0.5") << c.what;
    EXPECT_TRUE(LogCapture::contains("[configure_ip] " + c.info)) << c.what;
  }
}

TEST_F(NetworkTest, NmcliRunsOffTheExecutorAndANewerCommandReplacesOneNotStarted) {
  LogCapture logs;
  auto app = startWithHost();
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    host->holdModify = true;
  }
  // Names the three fields, so no settings read comes first and the first argv recorded is the
  // modify itself.
  const auto configure = [](const std::string& address) {
    return std::vector<DeviceMessage>{text(0x40, "ipcidr", address),
                                      text(0x40, "gateway", "10.0.0.1"),
                                      text(0x40, "dns", "10.0.0.2")};
  };
  send(configure("10.0.0.7/16"));
  ASSERT_TRUE(spinUntil([&] { return host->taken().size() == 1; }));  // modify runs, held
  // Meanwhile the executor answers other commands and the recording ticker beats.
  send({integer(0x02, "camid", 1)});
  ASSERT_TRUE(spinUntil([&] { return !valuesWithKey("mainCamId").empty(); }));
  ASSERT_TRUE(spinUntil([&] { return !valuesWithKey("recordTimeSec0").empty(); }));
  // Two more network commands: the second one not started yet gives way to the third.
  send(configure("10.0.0.8/16"));
  send(configure("10.0.0.9/16"));
  ASSERT_TRUE(spinUntil([&] {
    return LogCapture::contains(
        "[configure_ip] a network command not applied yet gives way to a newer one");
  }));
  EXPECT_TRUE(values(0x82).empty());
  host->release();
  ASSERT_TRUE(spinUntil([&] { return values(0x82).size() == 20; }));
  EXPECT_EQ(host->taken(),
            (std::vector<Argv>{modify("10.0.0.7/16", "10.0.0.1", "10.0.0.2"), up(), show("eth0"),
                               modify("10.0.0.9/16", "10.0.0.1", "10.0.0.2"), up(), show("eth0")}));
  EXPECT_EQ(statusNumber(2)["networkInfo"],
            "connection 'eth0' configured: 10.0.0.9/16 gateway 10.0.0.1 dns 10.0.0.2");
}

TEST_F(NetworkTest, TheStatusReadShowsTheMaskOnlyForAReadablePrefix) {
  auto app = startWithHost();
  // No prefix, one that is no number, or one above the 32 bits of an IPv4 address gives an empty
  // mask, while the address is still shown.
  const std::vector<std::pair<std::string, std::string>> cases = {{"10.0.0.5/16", "255.255.0.0"},
                                                                  {"10.0.0.5/24", "255.255.255.0"},
                                                                  {"10.0.0.5", ""},
                                                                  {"10.0.0.5/abc", ""},
                                                                  {"10.0.0.5/40", ""}};
  for (const auto& [address, mask] : cases) {
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      host->address = address;
    }
    clearValues();
    app->fetchAndPublishIpInfo();
    ASSERT_TRUE(spinUntil([&] { return values(0x82).size() == 5; }));
    EXPECT_EQ(statusNumber(0)["networkIp"], "10.0.0.5") << address;
    EXPECT_EQ(statusNumber(0)["networkMask"], mask) << address;
  }
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    // From here the state read fails: a full status of five values must still go out, with an
    // empty address and nmcli's error in networkInfo.
    host->showOk = false;
  }
  clearValues();
  app->fetchAndPublishIpInfo();
  ASSERT_TRUE(spinUntil([&] { return values(0x82).size() == 5; }));
  EXPECT_EQ(statusNumber(0)["networkIp"], "");
  EXPECT_EQ(statusNumber(0)["networkInfo"],
            "nmcli connection show 'eth0' failed: Error: no such connection profile.");
}

// ---- ground_command's command line ------------------------------------------------------------

TEST(GroundCommandArguments, AGroupOfTypedValuesAfterTheOptions) {
  std::string error;
  const auto parsed = ground_command::parseArguments(
      {"--seconds", "12", "0x20", "recording=true", "targetcammask=0x3", "ratio=0.5", "epoch=17e8",
       "ipcidr=192.168.1.20/24", "name:string=42", "flag:bool=false"},
      error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->seconds, 12.0);
  EXPECT_EQ(parsed->item, 0x20u);
  ASSERT_EQ(parsed->group.size(), 7u);
  std::vector<std::string> described;
  for (const auto& m : parsed->group) {
    EXPECT_EQ(m.device_id, 128u);
    described.push_back(ground_command::describe(m));
  }
  EXPECT_EQ(described,
            (std::vector<std::string>{"128 0x20 recording = true", "128 0x20 targetcammask = 3",
                                      "128 0x20 ratio = 0.5", "128 0x20 epoch = 1700000000",
                                      "128 0x20 ipcidr = \"192.168.1.20/24\"",
                                      "128 0x20 name = \"42\"", "128 0x20 flag = false"}));

  const auto listenOnly = ground_command::parseArguments({"--seconds", "2"}, error);
  ASSERT_TRUE(listenOnly);
  EXPECT_FALSE(listenOnly->item);

  // In turn: an option without its value, a negative time, an unknown option, an item that is no
  // number, an entry without '=', an empty key, a value that does not fit its type, an unknown
  // type, and an item that needs 33 bits.
  for (const Argv& bad : std::vector<Argv>{{"--seconds"},
                                           {"--seconds", "-1"},
                                           {"--frobnicate"},
                                           {"item"},
                                           {"0x20", "novalue"},
                                           {"0x20", "=3"},
                                           {"0x20", "k:int=abc"},
                                           {"0x20", "k:float=1"},
                                           {"0x1FFFFFFFF"}}) {
    error.clear();
    EXPECT_FALSE(ground_command::parseArguments(bad, error)) << bad.back();
    EXPECT_FALSE(error.empty()) << bad.back();
  }
}

}  // namespace
}  // namespace gc_test
