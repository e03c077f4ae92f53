// Two real processes talking over the Fast DDS transport on this machine only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rmw_fastdds/participant.hpp"
#include "payload_test/wait.hpp"

using namespace rmw_fastdds;
using namespace std::chrono_literals;

namespace {

bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::waitUntil(done, limit, 20ms);
}

// A domain of its own per test process, so parallel test runs never see each other.
int testDomain() {
  return 100 + static_cast<int>(::getpid() % 100);
}

class Peer {
 public:
  explicit Peer(std::vector<std::string> args, int leaseSeconds = 2,
                std::vector<std::pair<std::string, std::string>> environment = {}) {
    const char* exe = std::getenv("RMW_FASTDDS_PEER");
    args.insert(args.begin(), {exe ? exe : "rmw_fastdds_peer", std::to_string(testDomain())});
    const std::string lease = std::to_string(leaseSeconds);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Not this process's sockets and shared-memory locks: the peer would hold them too.
      ::close_range(3, ~0U, 0);
      ::setenv("RMW_FASTDDS_PEER_LEASE", lease.c_str(), 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Peer() { kill(SIGTERM); }
  pid_t pid() const { return pid_; }
  // Sends a signal without waiting for the peer to end (to freeze it and let it run again).
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Whether the peer is stopped now (a stop signal takes effect a moment after it is sent).
  bool stopped() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
  }
  // How the peer ended, once it has: its wait status; -1 while it runs.
  int ended() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ended_ = status;
    }
    return ended_;
  }
  void kill(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_{-1};
  int ended_{-1};
};

std::vector<uint8_t> cdr(uint64_t value) {
  std::vector<uint8_t> out = {0x00, 0x01, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Sample> samples;
  Participant::SampleCallback callback() {
    return [this](Sample&& s) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(std::move(s));
      }
      arrived.notify_all();
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
  // Waits for the `count`th sample without polling, so that a sample's way is not paced.
  bool waitForCount(size_t count, std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return samples.size() >= count; });
  }
};

std::shared_ptr<Participant> makeParticipant(int leaseSeconds = 2) {
  ParticipantOptions options;
  options.domainId = testDomain();
  options.leaseDurationSeconds = leaseSeconds;
  std::string error;
  auto p = Participant::create(options, &error);
  EXPECT_TRUE(p) << error;
  return p;
}

// A writer on `ping` and a reader on `pong` (UInt64), both matched with a peer that echoes one
// to the other.
void openEchoLink(Participant& participant, const std::string& ping, const std::string& pong,
                  Inbox& inbox, std::unique_ptr<DataWriter>& writer,
                  std::unique_ptr<DataReader>& reader) {
  std::string error;
  writer = participant.createWriter(ping, "std_msgs::msg::dds_::UInt64_", Qos(), &error);
  reader = participant.createReader(pong, "std_msgs::msg::dds_::UInt64_", Qos(), inbox.callback(),
                                    &error);
  ASSERT_TRUE(writer && reader) << error;
  ASSERT_TRUE(
      waitFor([&] { return writer->matchedReaders() == 1 && reader->matchedWriters() == 1; }));
}

TEST(Naming, MapsRosNamesAsRos2Does) {
  EXPECT_EQ(topicName("/chatter"), "rt/chatter");
  EXPECT_EQ(topicName("/ns/image"), "rt/ns/image");
  EXPECT_EQ(requestTopicName("/ns/get_parameters"), "rq/ns/get_parametersRequest");
  EXPECT_EQ(replyTopicName("/ns/get_parameters"), "rr/ns/get_parametersReply");
  EXPECT_EQ(messageTypeName("std_msgs/msg/UInt64"), "std_msgs::msg::dds_::UInt64_");
  EXPECT_EQ(requestTypeName("std_srvs/srv/Trigger"), "std_srvs::srv::dds_::Trigger_Request_");
  EXPECT_EQ(responseTypeName("std_srvs/srv/Trigger"), "std_srvs::srv::dds_::Trigger_Response_");
}

TEST(Transport, TopicsFlowBothWaysBetweenProcesses) {
  auto participant = makeParticipant();
  ASSERT_TRUE(participant);
  Peer peer({"echo", "rt/ping", "rt/pong"});
  Inbox inbox;
  std::unique_ptr<DataWriter> writer;
  std::unique_ptr<DataReader> reader;
  ASSERT_NO_FATAL_FAILURE(openEchoLink(*participant, "rt/ping", "rt/pong", inbox, writer, reader));
  ASSERT_TRUE(writer->write(cdr(42)));
  ASSERT_TRUE(waitFor([&] { return inbox.size() == 1; }));
  EXPECT_EQ(inbox.samples[0].cdr, cdr(42));

  // A 1 MB sample crosses too.
  std::vector<uint8_t> big(1 << 20, 0x5A);
  big[0] = 0x00;
  big[1] = 0x01;
  ASSERT_TRUE(writer->write(big));
  ASSERT_TRUE(waitFor([&] { return inbox.size() == 2; }));
  EXPECT_EQ(inbox.samples[1].cdr, big);
}

// Voluntary context switches of every thread of process `pid` so far (how often its threads
// went to sleep and were woken).
uint64_t wakeupsOf(pid_t pid) {
  uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// A reliable sample over UDP (as the deployment's processes talk) wakes the receiving process
// for its datagram and its work, not for the middleware's bookkeeping. With Fast DDS's default
// timers each sample also woke the writer's event thread (its resend window), and once the
// history was full carried a heartbeat that the reader answered from its event thread, and
// whose acknowledgement woke the writer's receiving thread. The samples go back to back here,
// so that what the timers cost per period (a heartbeat, a resend window) is not counted.
TEST(Transport, AReliableSampleWakesTheReceiverForItsDataOnly) {
  ParticipantOptions options;
  options.domainId = testDomain();
  options.leaseDurationSeconds = 2;
  options.sharedMemory = false;
  std::string error;
  auto participant = Participant::create(options, &error);
  ASSERT_TRUE(participant) << error;
  Peer peer({"echo", "rt/wake_ping", "rt/wake_pong"}, 2, {{"RMW_FASTDDS_PEER_UDP_ONLY", "1"}});
  Inbox inbox;
  std::unique_ptr<DataWriter> writer;
  std::unique_ptr<DataReader> reader;
  ASSERT_NO_FATAL_FAILURE(
      openEchoLink(*participant, "rt/wake_ping", "rt/wake_pong", inbox, writer, reader));
  // Past the first samples (their history fills) before counting.
  constexpr size_t kWarm = 20;
  constexpr size_t kCounted = 300;
  uint64_t before = 0;
  for (size_t i = 0; i < kWarm + kCounted; ++i) {
    if (i == kWarm) before = wakeupsOf(peer.pid());
    ASSERT_TRUE(writer->write(cdr(i)));
    ASSERT_TRUE(inbox.waitForCount(i + 1)) << "sample " << i;
  }
  const double perSample =
      static_cast<double>(wakeupsOf(peer.pid()) - before) / static_cast<double>(kCounted);
  // Two are the work: the datagram's receipt and the echo's hand-over to the peer's main thread.
  EXPECT_LT(perSample, 3.0) << "wakes of the echoing process per sample";
}

// A peer whose /dev/shm has no room for a segment: the middleware's sparse segment used to end
// it with SIGBUS at its first large sample (every process of a deployment on a small /dev/shm
// crashed in a loop). It goes without shared memory and talks over UDP.
TEST(Transport, AProcessWithoutRoomForSharedMemoryTalksOverUdp) {
  auto participant = makeParticipant();
  ASSERT_TRUE(participant);
  EXPECT_EQ(participant->sharedMemoryUnavailable(), "");
  Peer peer({"echo", "rt/small_shm_ping", "rt/small_shm_pong"}, 2,
            {{"RMW_FASTDDS_PEER_SHM_BYTES", "2m"}});
  Inbox inbox;
  std::string error;
  auto writer =
      participant->createWriter("rt/small_shm_ping", "std_msgs::msg::dds_::UInt64_", Qos(), &error);
  auto reader = participant->createReader("rt/small_shm_pong", "std_msgs::msg::dds_::UInt64_",
                                          Qos(), inbox.callback(), &error);
  ASSERT_TRUE(writer && reader) << error;
  const bool matched = waitFor([&] {
    return peer.ended() != -1 || (writer->matchedReaders() == 1 && reader->matchedWriters() == 1);
  });
  if (peer.ended() != -1 && WIFEXITED(peer.ended()) && WEXITSTATUS(peer.ended()) == 77) {
    GTEST_SKIP() << "no mount namespace for the peer's small /dev/shm on this machine";
  }
  ASSERT_TRUE(matched);
  std::vector<uint8_t> big(1 << 20, 0x5A);
  big[0] = 0x00;
  big[1] = 0x01;
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(writer->write(i % 2 == 0 ? cdr(i) : big));
    ASSERT_TRUE(waitFor([&] { return inbox.size() == i + 1 || peer.ended() != -1; }));
    ASSERT_EQ(peer.ended(), -1) << "the peer ended, signal "
                                << (WIFSIGNALED(peer.ended()) ? WTERMSIG(peer.ended()) : 0);
  }
  EXPECT_EQ(inbox.samples[3].cdr, big);
}

TEST(Transport, AWriterWaitsUntilItsRemoteReaderAcknowledges) {
  // The wait ends once the other process has the sample; a frozen peer cannot acknowledge, so a
  // short wait says no, and the wait succeeds once it runs again. Both leases outlast the freeze
  // even on a loaded machine: a participant silent past its lease is dropped, and the echo the
  // peer sends on waking would go to a reader it no longer knows.
  constexpr int kLease = 10;
  auto participant = makeParticipant(kLease);
  ASSERT_TRUE(participant);
  Peer peer({"echo", "rt/ack_ping", "rt/ack_pong"}, kLease);
  Inbox inbox;
  std::unique_ptr<DataWriter> writer;
  std::unique_ptr<DataReader> reader;
  ASSERT_NO_FATAL_FAILURE(
      openEchoLink(*participant, "rt/ack_ping", "rt/ack_pong", inbox, writer, reader));
  ASSERT_TRUE(writer->write(cdr(1)));
  EXPECT_TRUE(writer->waitForAcknowledgments(payload_test::kDefaultWait));

  peer.signal(SIGSTOP);
  ASSERT_TRUE(waitFor([&] { return peer.stopped(); }));
  ASSERT_TRUE(writer->write(cdr(2)));
  EXPECT_FALSE(writer->waitForAcknowledgments(300ms));
  peer.signal(SIGCONT);
  EXPECT_TRUE(writer->waitForAcknowledgments(payload_test::kDefaultWait));
  EXPECT_TRUE(waitFor([&] { return inbox.size() == 2; }));
}

// A process that stood still past its lease (stopped, held by a debugger, starved of CPU) was
// dropped by its peers, and it dropped them on waking: both find each other again and samples
// flow both ways, as before the stall.
TEST(Transport, APeerStoppedPastItsLeaseIsFoundAgainAndTalksBothWays) {
  constexpr int kLease = 2;
  auto participant = makeParticipant(kLease);
  ASSERT_TRUE(participant);
  Peer peer({"echo", "rt/lease_ping", "rt/lease_pong"}, kLease);
  Inbox inbox;
  std::unique_ptr<DataWriter> writer;
  std::unique_ptr<DataReader> reader;
  ASSERT_NO_FATAL_FAILURE(
      openEchoLink(*participant, "rt/lease_ping", "rt/lease_pong", inbox, writer, reader));
  ASSERT_TRUE(writer->write(cdr(1)));
  ASSERT_TRUE(waitFor([&] { return inbox.size() == 1; }));

  peer.signal(SIGSTOP);
  ASSERT_TRUE(waitFor([&] { return peer.stopped(); }));
  // Dropped here once its lease has passed.
  ASSERT_TRUE(waitFor([&] {
    return writer->matchedReaders() == 0 && reader->matchedWriters() == 0;
  })) << "the stopped peer was never dropped";
  ASSERT_TRUE(writer->write(cdr(2)));  // written while the peer is gone: lost, as volatile is
  peer.signal(SIGCONT);
  ASSERT_TRUE(waitFor([&] {
    return writer->matchedReaders() == 1 && reader->matchedWriters() == 1;
  })) << "the peer was not found again";
  // Each sample is sent again until its echo comes: the peer's own matching may lag.
  bool echoed = false;
  for (uint64_t value = 3; value < 60 && !echoed; ++value) {
    ASSERT_TRUE(writer->write(cdr(value)));
    echoed = waitFor([&] { return inbox.size() >= 2; }, 500ms);
  }
  EXPECT_TRUE(echoed) << "no echo after the peer came back";
}

TEST(Transport, RepliesArePairedWithTheirRequests) {
  auto participant = makeParticipant();
  ASSERT_TRUE(participant);
  Peer peer({"service", "/echo"});
  Inbox inbox;
  std::string error;
  auto reader = participant->createReader(
      replyTopicName("/echo"), "test::srv::dds_::Echo_Response_", Qos(), inbox.callback(), &error);
  auto writer = participant->createWriter(requestTopicName("/echo"),
                                          "test::srv::dds_::Echo_Request_", Qos(), &error);
  ASSERT_TRUE(writer && reader) << error;
  ASSERT_TRUE(
      waitFor([&] { return writer->matchedReaders() == 1 && reader->matchedWriters() == 1; }));

  // As ROS 2 clients do: the request names the client's reply reader as related writer.
  SampleIdentity related;
  const Gid readerGid = reader->gid();
  std::copy(readerGid.data.begin(), readerGid.data.begin() + 16, related.writerGuid.begin());
  SampleIdentity first, second;
  ASSERT_TRUE(writer->write(cdr(1), &related, &first));
  ASSERT_TRUE(writer->write(cdr(2), &related, &second));
  EXPECT_EQ(second.sequenceNumber, first.sequenceNumber + 1);
  ASSERT_TRUE(waitFor([&] { return inbox.size() == 2; }));
  for (const auto& reply : inbox.samples) {
    EXPECT_EQ(reply.related.writerGuid, related.writerGuid);
    const int64_t expected = reply.cdr[4] == 1 ? first.sequenceNumber : second.sequenceNumber;
    EXPECT_EQ(reply.related.sequenceNumber, expected);
    // Payloads arrive padded to a 4-byte multiple; the marker follows the 12 request bytes.
    ASSERT_GE(reply.cdr.size(), 13u);
    EXPECT_EQ(reply.cdr[12], 0xEE);
  }
}

TEST(Transport, GraphSeesRemoteNodesAndForgetsDeadOnes) {
  auto participant = makeParticipant();
  ASSERT_TRUE(participant);
  std::atomic<int> changes{0};
  participant->setGraphCallback([&] { ++changes; });
  participant->announceNodes({{"/", "local_node", {}, {}}});
  auto peer = std::make_unique<Peer>(
      std::vector<std::string>{"node", "/cam0", "remote_node", "rt/cam0/out"});
  const auto hasRemote = [&] {
    for (const auto& n : participant->nodeNamesAndNamespaces()) {
      if (n.first == "remote_node" && n.second == "/cam0") return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(hasRemote));
  EXPECT_TRUE(waitFor([&] { return participant->countWriters("rt/cam0/out") == 1; }));
  EXPECT_EQ(participant->countReaders("rt/cam0/out"), 0u);
  EXPECT_GT(changes.load(), 0);

  // Killed without a goodbye: forgotten once its lease runs out; nothing blocks meanwhile.
  peer->kill(SIGKILL);
  EXPECT_TRUE(waitFor([&] { return !hasRemote(); }));
  EXPECT_EQ(participant->countWriters("rt/cam0/out"), 0u);
  const auto names = participant->nodeNamesAndNamespaces();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].first, "local_node");
}

TEST(Transport, TypeMismatchIsReportedNotMatched) {
  auto participant = makeParticipant();
  ASSERT_TRUE(participant);
  std::mutex mutex;
  std::vector<std::string> errors;
  participant->setErrorCallback([&](const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(e);
  });
  Inbox inbox;
  std::string error;
  auto reader =
      participant->createReader("rt/mixed", "test::msg::dds_::B_", Qos(), inbox.callback(), &error);
  ASSERT_TRUE(reader) << error;
  Peer peer({"writer", "rt/mixed", "test::msg::dds_::A_"});
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !errors.empty();
  }));
  EXPECT_NE(errors[0].find("type mismatch on topic 'rt/mixed'"), std::string::npos);
  EXPECT_EQ(reader->matchedWriters(), 0u);

  // A second local endpoint with another type on the same name is refused in-process.
  auto clash = participant->createWriter("rt/mixed", "test::msg::dds_::A_", Qos(), &error);
  EXPECT_FALSE(clash);
  EXPECT_NE(error.find("already has type"), std::string::npos);
}

// Every UDP socket of this process, as "address:port" in /proc/net/udp's hex form.
std::vector<std::string> ownUdpSockets() {
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256] = {0};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      if (::readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
          std::string(target).rfind("socket:[", 0) == 0) {
        inodes.insert(std::string(target).substr(8, std::string(target).size() - 9));
      }
    }
    ::closedir(dir);
  }
  std::vector<std::string> out;
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
        inode;
    if (inodes.count(inode)) out.push_back(local);
  }
  return out;
}

TEST(Transport, DefaultConfigurationListensOnLoopbackOnly) {
  auto participant = makeParticipant();
  ASSERT_TRUE(participant);
  std::string error;
  auto writer =
      participant->createWriter("rt/local_only", "std_msgs::msg::dds_::UInt64_", Qos(), &error);
  ASSERT_TRUE(writer);
  const auto sockets = ownUdpSockets();
  EXPECT_FALSE(sockets.empty());
  for (const auto& local : sockets) {
    // 0100007F is 127.0.0.1 in /proc's byte order.
    EXPECT_EQ(local.substr(0, 8), "0100007F") << local;
  }
}

TEST(StaleSharedMemory, OnlySegmentsWhoseOwnerIsGoneAreRemoved) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("stale_shm_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto make = [&](const std::string& name, size_t bytes) {
    std::ofstream(dir / name, std::ios::binary) << std::string(bytes, 'x');
  };
  make("fastrtps_00112233445566aa", 100000);  // its owner is gone: lock file free
  make("fastrtps_00112233445566aa_el", 0);
  make("fastrtps_00112233445566bb", 1000);  // its owner lives: lock held
  make("fastrtps_00112233445566bb_el", 0);
  make("fastrtps_00112233445566cc", 1000);  // no lock file: not judged
  make("fastrtps_00112233445566dd_el", 0);  // a free lock file whose segment is gone
  make("fastrtps_port7411", 1000);          // ports are shared and reused
  make("fastrtps_port7411_el", 0);
  make("fastrtps_00112233445566EE", 1000);  // not a segment's name
  make("fastrtps_00112233445566EE_el", 0);
  const int held = ::open((dir / "fastrtps_00112233445566bb_el").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const StaleSharedMemory removed = removeStaleSharedMemory(dir.string());
  EXPECT_EQ(removed.segments, 1u);
  EXPECT_GE(removed.bytes, 100000u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{
                      "fastrtps_00112233445566bb", "fastrtps_00112233445566bb_el",
                      "fastrtps_00112233445566cc", "fastrtps_port7411", "fastrtps_port7411_el",
                      "fastrtps_00112233445566EE", "fastrtps_00112233445566EE_el"}));
  ::close(held);
  // Once its owner is gone the held one goes too; a missing folder is nothing to remove.
  EXPECT_EQ(removeStaleSharedMemory(dir.string()).segments, 1u);
  fs::remove_all(dir);
  EXPECT_EQ(removeStaleSharedMemory(dir.string()).segments, 0u);
}

// The segments whose owner is `pid`: it holds the lock on "<segment>_el" (/proc/locks names the
// process that took a flock lock), once they exist (the lock is taken before the segment is made).
// Mapped segments or open files are no guide: a participant maps the segments of peers it writes
// to (and of a dead peer whose last announcement it read late from a shared port), and opens
// their lock files for a moment to see whether their owners live.
std::set<std::string> ownedSegments(pid_t pid) {
  std::set<unsigned long> inodes;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, device;
    long holder = 0;
    if (fields >> id >> kind >> mode >> access >> holder >> device && kind == "FLOCK" &&
        holder == pid) {
      inodes.insert(std::stoul(device.substr(device.rfind(':') + 1)));
    }
  }
  std::set<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (name.size() == 9 + 16 + 3 && name.rfind("fastrtps_", 0) == 0 &&
        name.compare(name.size() - 3, 3, "_el") == 0 && ::stat(entry.path().c_str(), &st) == 0 &&
        inodes.count(st.st_ino) != 0) {
      const std::string segment = name.substr(0, name.size() - 3);
      if (std::filesystem::exists("/dev/shm/" + segment, error)) out.insert(segment);
    }
  }
  return out;
}

// Every DDS process of this machine removes stale segments when it starts a participant, so the
// killed peer's segment and this process's live one are looked at through links of their own in a
// folder of this test (made while both owners live): no other process can take them meanwhile.
TEST(StaleSharedMemory, AKilledProcessSegmentIsRemovedAndALiveOneIsKept) {
  namespace fs = std::filesystem;
  const fs::path dir = "/dev/shm/rmw_fastdds_test_" + std::to_string(::getpid());
  fs::remove_all(dir);
  ASSERT_TRUE(fs::create_directory(dir));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const auto linkHere = [&](const std::string& segment) {
    for (const std::string& name : {segment, segment + "_el"}) {
      ASSERT_EQ(::link(("/dev/shm/" + name).c_str(), (dir / name).c_str()), 0)
          << name << ": " << std::strerror(errno);
    }
  };
  const auto here = [&](const std::string& name) { return fs::exists(dir / name); };

  const std::set<std::string> before = ownedSegments(::getpid());
  auto participant = makeParticipant();
  ASSERT_TRUE(participant);
  auto peer = std::make_unique<Peer>(std::vector<std::string>{"writer", "rt/stale_shm"});
  std::set<std::string> own;
  std::set<std::string> peers;
  // Segments are made when the first message goes out.
  ASSERT_TRUE(waitFor([&] {
    own.clear();
    for (const auto& name : ownedSegments(::getpid())) {
      if (before.count(name) == 0) own.insert(name);
    }
    return !own.empty() && !(peers = ownedSegments(peer->pid())).empty();
  }));
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(peers.size(), 1u);
  const std::string dead = *peers.begin();
  linkHere(dead);
  linkHere(*own.begin());
  EXPECT_EQ(removeStaleSharedMemory(dir.string()).segments, 0u)
      << "a live owner's segment was taken";

  peer->kill(SIGKILL);
  const StaleSharedMemory removed = removeStaleSharedMemory(dir.string());
  EXPECT_EQ(removed.segments, 1u);
  EXPECT_GT(removed.bytes, 0u);
  EXPECT_FALSE(here(dead));
  EXPECT_FALSE(here(dead + "_el"));
  EXPECT_TRUE(here(*own.begin()));
  EXPECT_TRUE(here(*own.begin() + "_el"));
}

// The middleware's event thread held where its own deadlock holds it (a peer's lease check),
// here by a graph callback that blocks when the killed peer is dropped.
TEST(EventThreadWatch, AStuckEventThreadIsReportedOnceAndARunningOneNever) {
  constexpr int kLimit = 3;
  std::mutex mutex;
  std::condition_variable cv;
  bool holdEventThread = false;
  bool held = false;
  bool released = false;
  std::atomic<int> reports{0};
  std::atomic<int> reportedSeconds{0};
  ParticipantOptions options;
  options.domainId = testDomain();
  options.leaseDurationSeconds = 2;
  options.eventStallSeconds = kLimit;
  options.onEventThreadStalled = [&](int seconds) {
    reportedSeconds = seconds;
    ++reports;
  };
  std::string error;
  auto participant = Participant::create(options, &error);
  ASSERT_TRUE(participant) << error;
  participant->setGraphCallback([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!holdEventThread || held) return;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, 120s, [&] { return released; });
  });
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  };

  auto peer = std::make_unique<Peer>(
      std::vector<std::string>{"node", "/cam0", "watched_node", "rt/cam0/out"});
  ASSERT_TRUE(waitFor([&] { return !participant->remoteNodeNamesAndNamespaces().empty(); }));
  // Running well past the limit, with discovery traffic, is no stall.
  const auto healthyUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2 * kLimit);
  while (std::chrono::steady_clock::now() < healthyUntil && reports == 0)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports.load(), 0);

  {
    std::lock_guard<std::mutex> lock(mutex);
    holdEventThread = true;
  }
  peer->kill(SIGKILL);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, payload_test::kDefaultWait, [&] { return held; }))
        << "the killed peer was never dropped";
  }
  const bool reported = waitFor([&] { return reports > 0; });
  release();
  ASSERT_TRUE(reported);
  EXPECT_GE(reportedSeconds.load(), kLimit);
  participant->close();
  EXPECT_EQ(reports.load(), 1);
}

}  // namespace
