/*
 * Exercises command running, network configuration and queries, extended attributes, identity,
 * version lookup and hardware preparation. Parsing and command building are tested through a
 * scripted runner that records argument lists and hands back prepared answers, so neither nmcli,
 * dpkg-deb nor insmod is started. The command runner's own tests start real programs, and the host
 * address test looks at the real machine. File-based tests point the options at a temporary
 * directory that is removed when the test ends. Assertions that need user extended attributes
 * depend on a probe of the file system first.
 */
#include <gtest/gtest.h>
#include "payload_test/missing_dependency.hpp"
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/attributes.hpp"
#include "platform/hardware.hpp"
#include "platform/network.hpp"

namespace fs = std::filesystem;
using platform::OperationResult;

namespace {

// Scratch directory that lives as long as the object. The destructor also runs when a failed
// ASSERT leaves the test early, so nothing is left behind.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id keeps parallel test processes apart and the counter keeps directories within
    // one process apart: process 4711 gets keelson_4711_0, then keelson_4711_1.
    path = fs::temp_directory_path() /
           ("keelson_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path file(const std::string& name, const std::string& content = "") const {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. An existing file of that name is overwritten, and leaving out
    // the content gives an empty file.
    std::ofstream(path / name) << content;
    return path / name;
  }
  // The static local is shared by all instances and needs no definition outside the struct.
  static int& counter() {
    static int c = 0;
    return c;
  }
};

// Records every command and answers from a script.
struct FakeRunner {
  // Argument lists in the order they were run. Tests clear this between steps so that index 0 is
  // again the first command of the step.
  std::vector<std::vector<std::string>> calls;
  // Consumed from the front, one per command. Once it is empty, each further command succeeds with
  // an empty message, so a test only scripts the answers it cares about.
  std::vector<OperationResult> answers;
  // The returned function holds a pointer to this object, so the FakeRunner must outlive whatever
  // uses it and must not be moved. In return, answers set later are seen by a runner handed out
  // earlier.
  platform::CommandRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      if (answers.empty()) return OperationResult{true, ""};
      // Copied before the erase, which destroys the element that front() refers to.
      OperationResult r = answers.front();
      answers.erase(answers.begin());
      return r;
    };
  }
};

// Finds out by trying, since support depends on the file system behind the temporary directory.
// The probe is removed again because later tests compare the full set of user attributes on the
// same file.
bool xattrsSupported(const fs::path& file) {
  if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) return false;
  ::removexattr(file.c_str(), "user.probe");
  return true;
}

TEST(CommandRunner, RunsProgramsWithoutAShell) {
  EXPECT_TRUE(platform::runCommand({"true"}).success);
  // A shell would split at the semicolon and replace $(id); the arguments must come back
  // literally, joined by echo's single space and without its final newline.
  const OperationResult echo = platform::runCommand({"echo", "a;b", "$(id)"});
  EXPECT_TRUE(echo.success);
  EXPECT_EQ(echo.message, "a;b $(id)");
  // The fork succeeds here and the exec fails in the child, whose error text arrives through the
  // same pipe as ordinary output.
  const OperationResult missing = platform::runCommand({"no-such-program-here"});
  EXPECT_FALSE(missing.success);
  EXPECT_NE(missing.message.find("cannot run no-such-program-here"), std::string::npos);
  const OperationResult failed = platform::runCommand({"false"});
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "false exited with status 1");
  // The limit of 200 ms is far below the five seconds of sleep, so the result comes from the
  // deadline and not from the program's exit.
  const OperationResult slow = platform::runCommand({"sleep", "5"}, std::chrono::milliseconds(200));
  EXPECT_FALSE(slow.success);
  EXPECT_EQ(slow.message, "sleep timed out");
}

// Opens a descriptor that would survive an exec and has the command look for that number in its
// own /proc/self/fd.
TEST(CommandRunner, TheCommandGetsNoDescriptorOfTheCaller) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a library's may be
  // Numbers 0 to 2 are redirected for the command anyway, so only a descriptor from 3 upwards
  // tells whether the rest was closed.
  ASSERT_GE(inherited, 3);
  const std::string fd = "/proc/self/fd/" + std::to_string(inherited);
  // The test is made by the shell itself, so /proc/self is the process that runCommand started.
  // Both branches exit with 0; only the printed word tells them apart.
  const OperationResult probe = platform::runCommand(
      {"sh", "-c", "if [ -e " + fd + " ]; then echo held; else echo closed; fi"});
  ::close(inherited);
  EXPECT_TRUE(probe.success) << probe.message;
  EXPECT_EQ(probe.message, "closed");
}

// Covers both ends of the range, whole octets and one split octet: 25 bits are three full octets
// plus the top bit of the fourth, hence 128. One step outside 0 to 32 must throw.
TEST(NetworkAddressValidation, PrefixToNetmask) {
  const std::pair<int, const char*> cases[] = {{0, "0.0.0.0"},          {8, "255.0.0.0"},
                                               {16, "255.255.0.0"},     {24, "255.255.255.0"},
                                               {25, "255.255.255.128"}, {32, "255.255.255.255"}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::NetworkAddressValidation::prefixToNetmask(c.first), c.second);
  }
  EXPECT_THROW(platform::NetworkAddressValidation::prefixToNetmask(-1), std::invalid_argument);
  EXPECT_THROW(platform::NetworkAddressValidation::prefixToNetmask(33), std::invalid_argument);
}

// Checks the exact argument lists: modify first, then up to activate the settings. Each value is
// an argument of its own, and the space between DNS servers becomes a comma.
TEST(NetworkManagerConfigurator, AppliesValidatedSettingsAsArguments) {
  FakeRunner fake;
  platform::NetworkManagerConfigurator configurator(fake.runner());
  const OperationResult r = configurator.configureConnection(
      {"eth0", "192.168.1.20/24", "192.168.1.1", "8.8.8.8 1.1.1.1"});
  ASSERT_TRUE(r.success) << r.message;
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0],
            (std::vector<std::string>{"nmcli", "connection", "modify", "eth0", "ipv4.method",
                                      "manual", "ipv4.addresses", "192.168.1.20/24", "ipv4.gateway",
                                      "192.168.1.1", "ipv4.dns", "8.8.8.8,1.1.1.1"}));
  EXPECT_EQ(fake.calls[1], (std::vector<std::string>{"nmcli", "connection", "up", "eth0"}));

  // No address: DHCP.
  fake.calls.clear();
  ASSERT_TRUE(configurator.configureConnection({"eth0", "", "", ""}).success);
  // Index 5 is the value after ipv4.method, and index 7 further down is the one after
  // ipv4.addresses.
  EXPECT_EQ(fake.calls[0][5], "auto");

  // Several addresses (as a connection's settings list them), each checked.
  fake.calls.clear();
  const OperationResult two =
      configurator.configureConnection({"eth0", "10.0.0.5/24, 10.0.1.5/24", "", ""});
  ASSERT_TRUE(two.success) << two.message;
  // The space after the comma in the input is gone, both in the argument and in the reported
  // message.
  EXPECT_EQ(fake.calls[0][7], "10.0.0.5/24,10.0.1.5/24");
  EXPECT_EQ(two.message, "connection 'eth0' configured: 10.0.0.5/24,10.0.1.5/24");
}

// Each entry spoils one field and leaves the others acceptable or empty, so a refusal can be
// traced to that field.
TEST(NetworkManagerConfigurator, RefusesHostileOrMalformedInputBeforeRunningAnything) {
  const platform::NetworkConnectionConfig cases[] = {
      {"eth0", "192.168.1.20", "", ""},          // no prefix
      {"eth0", "192.168.1.20/33", "", ""},       // prefix too long
      {"eth0", "10.0.0.5/24,ipv4.dns", "", ""},  // a second entry that is not an address
      {"eth0", "--help", "", ""},                // option smuggled as a value
      {"eth0", "10.0.0.2/8", "10.0.0.1; reboot", ""},
      {"eth0", "10.0.0.2/8", "", "8.8.8.8 $(reboot)"},
      {"-eth0", "10.0.0.2/8", "", ""},
      {"", "10.0.0.2/8", "", ""},
  };
  for (const auto& c : cases) {
    // A new recorder per case: an empty call list then proves that this very input was turned down
    // before any command ran.
    FakeRunner fake;
    platform::NetworkManagerConfigurator configurator(fake.runner());
    EXPECT_FALSE(configurator.configureConnection(c).success) << c.ipcidr << " " << c.gateway;
    EXPECT_TRUE(fake.calls.empty());
  }
}

// The scripted answer fails the first command, and its text must reach the caller behind a prefix
// naming the step that failed.
TEST(NetworkManagerConfigurator, ReportsNmcliFailure) {
  FakeRunner fake;
  fake.answers = {{false, "Error: unknown connection 'wlan9'."}};
  platform::NetworkManagerConfigurator configurator(fake.runner());
  const OperationResult r = configurator.configureConnection({"wlan9", "10.0.0.2/8", "", ""});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "nmcli connection modify failed: Error: unknown connection 'wlan9'.");
}

TEST(NetworkInfoProvider, ParsesConnectionState) {
  FakeRunner fake;
  fake.answers = {{true,
                   "GENERAL.DEVICES:eth0\nGENERAL.STATE:activated\nconnection.type:802-3-ethernet\n"
                   "IP4.ADDRESS[1]:10.0.0.5/16\nIP4.ADDRESS[2]:10.0.0.6/16\nIP4.GATEWAY:10.0.0.1\n"
                   "IP4.DNS[1]:8.8.8.8\nIP4.DNS[2]:1.1.1.1\n"}};
  platform::NetworkInfoProvider provider(fake.runner());
  const auto info = provider.connectionInfo("eth0");
  ASSERT_TRUE(info.success);
  EXPECT_EQ(info.interface, "eth0");
  EXPECT_EQ(info.state, "activated");
  EXPECT_EQ(info.type, "802-3-ethernet");
  EXPECT_EQ(info.address, "10.0.0.5/16");
  EXPECT_EQ(info.gateway, "10.0.0.1");
  EXPECT_EQ(info.dns, "8.8.8.8,1.1.1.1");

  // The same provider is used again; its runner reads the answers at call time, so the new failure
  // takes effect.
  fake.answers = {{false, "nmcli not found"}};
  const auto failed = provider.connectionInfo("eth0");
  EXPECT_FALSE(failed.success);
  EXPECT_NE(failed.message.find("nmcli not found"), std::string::npos);
}

// Reads what is configured, as opposed to the active state in the test above. The -t switch
// selects nmcli's terse output, one name:value pair per line.
TEST(NetworkInfoProvider, ReadsTheConfiguredSettings) {
  FakeRunner fake;
  platform::NetworkInfoProvider provider(fake.runner());
  fake.answers = {
      {true,
       "ipv4.method:manual\nipv4.addresses:192.168.1.20/24,10.0.0.5/8\nipv4.gateway:192.168.1.1\n"
       "ipv4.dns:8.8.8.8,1.1.1.1\n"}};
  const auto manual = provider.connectionSettings("eth0");
  ASSERT_TRUE(manual.success) << manual.message;
  EXPECT_EQ(fake.calls.back(),
            (std::vector<std::string>{"nmcli", "-t", "-f",
                                      "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns",
                                      "connection", "show", "eth0"}));
  EXPECT_EQ(manual.method, "manual");
  EXPECT_EQ(manual.addresses, "192.168.1.20/24,10.0.0.5/8");
  EXPECT_EQ(manual.gateway, "192.168.1.1");
  EXPECT_EQ(manual.dns, "8.8.8.8,1.1.1.1");

  // DHCP with nothing static; nmcli's "--" outside terse mode also means nothing.
  fake.answers = {{true, "ipv4.method:auto\nipv4.addresses:\nipv4.gateway:--\nipv4.dns:\n"}};
  // An automatic method with empty fields is a valid result, so success must be true although
  // there is no address.
  const auto dhcp = provider.connectionSettings("eth0");
  ASSERT_TRUE(dhcp.success);
  EXPECT_EQ(dhcp.method, "auto");
  EXPECT_EQ(dhcp.addresses, "");
  EXPECT_EQ(dhcp.gateway, "");

  // Failures are reported, never taken as empty settings.
  const struct {
    OperationResult answer;
    const char* message;
  } failures[] = {
      {{false, "Error: unknown connection 'eth0'."},
       "nmcli connection show 'eth0' failed: Error: unknown connection 'eth0'."},
      {{true, ""}, "connection 'eth0': nmcli reported no ipv4.method"},
      {{true, "ipv4.method:manual\nipv4.addresses:fe80::1/64\n"},
       "connection 'eth0': unreadable ipv4.addresses 'fe80::1/64'"},
  };
  for (const auto& f : failures) {
    fake.answers = {f.answer};
    const auto read = provider.connectionSettings("eth0");
    EXPECT_FALSE(read.success) << f.message;
    EXPECT_EQ(read.message, f.message);
  }
  // The reads above have filled the list; without clearing it the check for no command would fail.
  // A name starting with a dash could be taken by nmcli as an option.
  fake.calls.clear();
  EXPECT_FALSE(provider.connectionSettings("-eth0").success);
  EXPECT_TRUE(fake.calls.empty());
}

TEST(NetworkInfoProvider, HostAddressIsEmptyOrDottedQuad) {
  const auto report = platform::NetworkInfoProvider().hostNetworkInfo();
  EXPECT_FALSE(report.detail.empty());
  if (!report.ipv4Address.empty()) {
    EXPECT_TRUE(platform::NetworkAddressValidation::isIpv4Address(report.ipv4Address));
    EXPECT_NE(report.ipv4Address, "127.0.0.1");
  }
}

// A key needs something after the "user." prefix, and patterns count as keys. Other namespaces, a
// line break and an overlong name are refused; the last one has 305 characters, above Linux's
// limit of 255.
TEST(UserAttributes, KeyRule) {
  using platform::UserAttributes;
  EXPECT_TRUE(UserAttributes::isUserKey("user.*"));
  EXPECT_TRUE(UserAttributes::isUserKey("user.site"));
  EXPECT_FALSE(UserAttributes::isUserKey("user."));
  EXPECT_FALSE(UserAttributes::isUserKey("security.selinux"));
  EXPECT_FALSE(UserAttributes::isUserKey("trusted.x"));
  EXPECT_FALSE(UserAttributes::isUserKey(std::string("user.a\nb")));
  EXPECT_FALSE(UserAttributes::isUserKey("user." + std::string(300, 'a')));
}

TEST(UserAttributes, SetReadMatchingAndIdentityRoundTrip) {
  TempDir dir;
  const fs::path target = dir.file("hostname", "payload\n");
  if (!xattrsSupported(target))
    PAYLOAD_SKIP_MISSING_DEPENDENCY() << "no user xattrs on " << dir.path;
  platform::UserAttributes attrs({target.string()});
  EXPECT_TRUE(attrs.set("user.site", "north").success);
  // An empty value is still an attribute: it must show up in readMatching below.
  EXPECT_TRUE(attrs.set("user.empty", "").success);
  EXPECT_FALSE(attrs.set("system.x", "1").success);

  platform::IdentityService::Options options;
  options.targetFile = target.string();
  platform::IdentityService identity(options);
  // Before the first write, a missing attribute reads as an empty string.
  EXPECT_EQ(identity.readUuidXattr(), "");
  ASSERT_TRUE(identity.writeUuidXattr("0f0e0d0c-0000-5000-8000-000000000001").success);
  EXPECT_EQ(identity.readUuidXattr(), "0f0e0d0c-0000-5000-8000-000000000001");

  // The second argument leaves one key out, here the one the identity service has just written.
  // That leaves two of the three attributes.
  const auto all = attrs.readMatching("user.*", "user.beacon_uuid");
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"user.empty", ""}, {"user.site", "north"}}));
  // Only user.site starts with "user.s"; with nothing left out, the wider pattern finds all three.
  EXPECT_EQ(attrs.readMatching("user.s*", "").size(), 1u);
  EXPECT_EQ(attrs.readMatching("user.*", "").size(), 3u);
}

// A value beyond the first read's buffer is read whole.
TEST(UserAttributes, LargeValueIsReadWhole) {
  TempDir dir;
  const fs::path target = dir.file("hostname", "payload\n");
  if (!xattrsSupported(target))
    PAYLOAD_SKIP_MISSING_DEPENDENCY() << "no user xattrs on " << dir.path;
  platform::UserAttributes attrs({target.string()});
  const std::string large(3000, 'v');
  ASSERT_TRUE(attrs.set("user.large", large).success);
  EXPECT_EQ(attrs.get("user.large"), large);
  // The listing has to return the value at its full 3000 characters too, not just the direct get.
  EXPECT_EQ(attrs.readMatching("user.*", ""),
            (std::map<std::string, std::string>{{"user.large", large}}));
}

// Writing names the missing file in its message, whereas reading gives an empty map and no error.
TEST(UserAttributes, MissingTargetReportsFailure) {
  platform::UserAttributes attrs({"/nonexistent/hostname"});
  const OperationResult r = attrs.set("user.site", "x");
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.message.find("/nonexistent/hostname"), std::string::npos);
  EXPECT_TRUE(attrs.readMatching("user.*", "").empty());
}

TEST(IdentityService, UuidIsStablePerHardwareAndFallsBack) {
  TempDir dir;
  platform::IdentityService::Options options;
  // The first file does not exist, so the identifier has to come from the second.
  options.hardwareIdFiles = {(dir.path / "missing").string(),
                             dir.file("ecid", "0x1234abcd\n").string()};
  platform::IdentityService a(options);
  const std::string uuid = a.deterministicUuid();
  EXPECT_EQ(uuid.size(), 36u);
  // Position 14 follows eight digits, a hyphen, four digits and another hyphen; it holds the UUID
  // version, and 5 means derived from a name by hashing.
  EXPECT_EQ(uuid[14], '5');
  // A new instance with the same options must arrive at the same value, so it cannot come from
  // random data or from state kept in the object.
  EXPECT_EQ(uuid, platform::IdentityService(options).deterministicUuid());

  options.hardwareIdFiles = {dir.file("other", "0x9999\n").string()};
  EXPECT_NE(platform::IdentityService(options).deterministicUuid(), uuid);

  options.hardwareIdFiles = {};
  platform::IdentityService board(options);
  // Points at a missing file so that the test machine's own id plays no part. Both instances get
  // the same path, which leaves the board text as their only difference.
  board.machineIdFile = (dir.path / "no-machine-id").string();
  const std::string boardUuid = board.deterministicUuid();
  options.boardText = "other_board";
  platform::IdentityService board2(options);
  board2.machineIdFile = board.machineIdFile;
  EXPECT_NE(board2.deterministicUuid(), boardUuid);
}

TEST(SoftwareVersionAttributes, ReadsInstalledVersionFromStatusFile) {
  TempDir dir;
  // Three stanzas: another package, the wanted one in a removed state with 1.0, and the wanted one
  // installed with 2.4.1-3. Taking the first match by name alone would give 1.0.
  const fs::path status =
      dir.file("status",
               "Package: other\nStatus: install ok installed\nVersion: 9\n\n"
               "Package: tarnwick-project\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
               "Package: tarnwick-project\nStatus: install ok installed\nVersion: 2.4.1-3\n");
  EXPECT_EQ(
      platform::SoftwareVersionAttributes::installedVersion(status.string(), "tarnwick-project"),
      "2.4.1-3");
  EXPECT_EQ(platform::SoftwareVersionAttributes::installedVersion(status.string(), "absent"), "");

  const fs::path target = dir.file("hostname", "x");
  platform::SoftwareVersionAttributes::Options options;
  options.packageName = "tarnwick-project";
  options.statusFile = status.string();
  options.targetFile = target.string();
  const auto result = platform::SoftwareVersionAttributes(options).update();
  EXPECT_EQ(result.version, "2.4.1-3");
  EXPECT_TRUE(result.official);
  // Version and official flag are expected on any file system; the two values checked here are
  // expected only where attributes can be stored.
  if (xattrsSupported(target)) {
    EXPECT_EQ(result.softwareVersion, "2.4.1-3");
    EXPECT_EQ(result.officialVersion, "true");
  }
}

// With no status file, the version comes from a package file found in the search paths. The file's
// content is not a real package, so 3.0 can only come from the scripted answer, with its line
// break removed.
TEST(SoftwareVersionAttributes, FallsBackToPackageFile) {
  TempDir dir;
  const fs::path deb = dir.file("tarnwick-project_3.0_arm64.deb", "not really a deb");
  FakeRunner fake;
  fake.answers = {{true, "3.0\n"}};
  platform::SoftwareVersionAttributes::Options options;
  options.packageName = "tarnwick-project";
  options.statusFile = (dir.path / "no-status").string();
  options.targetFile = dir.file("hostname", "x").string();
  // The second directory does not exist, which must not spoil the search.
  options.searchPaths = {dir.path.string(), "/nonexistent"};
  options.runner = fake.runner();
  const auto result = platform::SoftwareVersionAttributes(options).update();
  EXPECT_EQ(result.version, "3.0");
  // A version taken from a package file does not count as official, unlike one from the status
  // file.
  EXPECT_FALSE(result.official);
  EXPECT_EQ(result.debPath, deb.string());
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0],
            (std::vector<std::string>{"dpkg-deb", "--field", deb.string(), "Version"}));
}

TEST(HardwarePreparation, ReportsAbsentHardwarePlainly) {
  TempDir dir;
  FakeRunner fake;
  platform::SdiMipiHardwareOptions sdi;
  sdi.deviceRoot = dir.path.string();
  sdi.lines = {{(dir.path / "spidev0.0").string(), "gpiochip1", 13}};
  // The directory is still empty, so no device node is found.
  const OperationResult noBridge = platform::SdiMipiHardware(sdi, fake.runner()).prepare();
  EXPECT_FALSE(noBridge.success);
  EXPECT_NE(noBridge.message.find("SDI/MIPI bridge not present"), std::string::npos);

  dir.file("spidev0.0");
  dir.file("gpiochip1");
  sdi.driverPath = dir.file("bridge.ko").string();
  EXPECT_TRUE(platform::SdiMipiHardware(sdi, fake.runner()).prepare().success);
  // The recorder is shared with the failed attempt above, so a single call also proves that the
  // attempt without a bridge ran no command.
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0][0], "insmod");

  platform::UartDriverHardwareOptions uart;
  uart.modulesFile = dir.file("modules", "xr_usb_serial_common 40960 0 - Live 0x0\n").string();
  uart.devicePrefix = (dir.path / "ttyXRUSB").string();
  // Keeps the test from waiting for device nodes to appear.
  uart.settleSeconds = 0;
  // The driver is listed as loaded but there are no ports, and that alone must be reported as a
  // failure.
  const OperationResult noPorts = platform::UartDriverHardware(uart, fake.runner()).prepare();
  EXPECT_FALSE(noPorts.success);
  for (int i = 0; i < 4; ++i) dir.file("ttyXRUSB" + std::to_string(i));
  EXPECT_TRUE(platform::UartDriverHardware(uart, fake.runner()).prepare().success);

  // The port files are still there, but now the driver is not listed and its module file is
  // missing, so existing ports do not hide a driver that cannot be loaded.
  uart.modulesFile = dir.file("modules2", "").string();
  uart.driverPath = (dir.path / "absent.ko").string();
  EXPECT_FALSE(platform::UartDriverHardware(uart, fake.runner()).prepare().success);
}

}  // namespace
