// A second process for the transport tests: echoes a topic, serves a request/reply pair, or
// announces a node, until it is killed or its time runs out.
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "rmw_fastdds/participant.hpp"

using namespace rmw_fastdds;

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
  g_stop = 1;
}

std::mutex g_requestsMutex;
std::deque<Sample> g_requests;
std::condition_variable g_requestsCv;

// Echoes the samples received so far once the writer has matched a reader; waits at most
// `wait` for one to come.
void echoSamples(DataWriter& out, std::chrono::milliseconds wait) {
  std::deque<Sample> samples;
  {
    std::unique_lock<std::mutex> lock(g_requestsMutex);
    g_requestsCv.wait_for(lock, wait, [] { return !g_requests.empty(); });
    if (g_requests.empty()) return;
    if (out.matchedReaders() == 0) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return;
    }
    samples.swap(g_requests);
  }
  for (const Sample& s : samples) out.write(s.cdr);
}

// Replies to the requests received so far; each waits up to 5 s for its client's reply reader.
void serveRequests(DataWriter& out) {
  std::deque<Sample> requests;
  {
    std::lock_guard<std::mutex> lock(g_requestsMutex);
    requests.swap(g_requests);
  }
  for (Sample& s : requests) {
    SampleIdentity related = s.identity;
    const bool readerNamed = s.related.writerGuid != std::array<uint8_t, 16>{};
    if (readerNamed) related.writerGuid = s.related.writerGuid;
    for (int i = 0; i < 2500 && readerNamed && !out.isMatchedWith(related.writerGuid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s.cdr.push_back(0xEE);
    out.write(s.cdr, &related);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DOMAIN ROLE ARGS...\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  ParticipantOptions options;
  options.domainId = std::atoi(argv[1]);
  // Short, so that a killed peer is forgotten soon; a test that freezes the peer asks for more.
  const char* lease = std::getenv("RMW_FASTDDS_PEER_LEASE");
  options.leaseDurationSeconds = lease != nullptr ? std::atoi(lease) : 2;
  // A /dev/shm of this size for this peer alone (a mount namespace of its own): exit 77 where
  // the machine does not allow it.
  if (const char* shm = std::getenv("RMW_FASTDDS_PEER_SHM_BYTES")) {
    const std::string size = "size=" + std::string(shm);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, size.c_str()) != 0) {
      std::perror("peer: a small /dev/shm of its own");
      return 77;
    }
  }
  // UDP on loopback only, as the deployment's processes talk.
  if (const char* udp = std::getenv("RMW_FASTDDS_PEER_UDP_ONLY"); udp != nullptr && *udp == '1') {
    options.sharedMemory = false;
  }
  std::string error;
  auto participant = Participant::create(options, &error);
  if (!participant) {
    std::fprintf(stderr, "peer: %s\n", error.c_str());
    return 1;
  }
  if (!participant->sharedMemoryUnavailable().empty()) {
    std::fprintf(stderr, "peer: no shared memory: %s\n",
                 participant->sharedMemoryUnavailable().c_str());
  }
  const std::string role = argv[2];
  std::unique_ptr<DataWriter> writer;
  std::unique_ptr<DataReader> reader;
  Qos qos;
  if (role == "echo" && argc >= 5) {
    // echo IN OUT TYPE
    const std::string type = argc >= 6 ? argv[5] : "std_msgs::msg::dds_::UInt64_";
    // Discovery is not symmetric: the test's writer can match this reader (and send) before
    // this writer has matched the test's reader, and an echo written then reaches no one (the
    // topics are volatile). Samples wait here until the writer has its reader.
    writer = participant->createWriter(argv[4], type, qos, &error);
    reader = participant->createReader(
        argv[3], type, qos,
        [](Sample&& s) {
          {
            std::lock_guard<std::mutex> lock(g_requestsMutex);
            if (g_requests.size() < 64) g_requests.push_back(std::move(s));
          }
          g_requestsCv.notify_one();  // after the unlock: the woken thread takes the lock at once
        },
        &error);
  } else if (role == "service") {
    // service NAME: replies with the request bytes followed by 0xEE, paired as ROS 2 pairs them.
    // Discovery is not symmetric: a request can come before the reply writer has matched the
    // client's reply reader, and a reply written then reaches no one. The replies are sent from
    // the main loop, after the match (as a ROS 2 service does), never from the reader's thread.
    const std::string service = argv[3];
    writer = participant->createWriter(replyTopicName(service), "test::srv::dds_::Echo_Response_",
                                       qos, &error);
    reader = participant->createReader(
        requestTopicName(service), "test::srv::dds_::Echo_Request_", qos,
        [](Sample&& s) {
          std::lock_guard<std::mutex> lock(g_requestsMutex);
          if (g_requests.size() < 64) g_requests.push_back(std::move(s));
        },
        &error);
  } else if (role == "node") {
    // node NAMESPACE NAME TOPIC: announces a node owning a writer on TOPIC.
    writer = participant->createWriter(argc >= 6 ? argv[5] : "rt/peer_out",
                                       "std_msgs::msg::dds_::UInt64_", qos, &error);
    NodeEntities node{argv[3], argv[4], {}, {writer->gid()}};
    participant->announceNodes({node});
  } else if (role == "writer") {
    // writer TOPIC TYPE: only holds a writer.
    writer = participant->createWriter(argv[3], argc >= 5 ? argv[4] : "test::msg::dds_::A_", qos,
                                       &error);
  } else {
    std::fprintf(stderr, "peer: unknown role %s\n", role.c_str());
    return 2;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "peer: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    if (role == "echo") {
      echoSamples(*writer, std::chrono::milliseconds(10));
      continue;
    }
    if (role == "service") serveRequests(*writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
