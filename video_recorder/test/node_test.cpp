// VideoDiskRecorderNode in one process: pool pictures published as ids, services and parameters
// reached through real clients on a multi-threaded executor, real recording pipelines (the
// software stand-in encoders), the segments read back with ffprobe.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include "node_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recorder_test::hasStream;
using recorder_test::probeSegment;
using recorder_test::RecorderRig;
using recorder_test::RigOptions;
using recorder_test::waitUntil;
using LogCapture = algo_test::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kUtc20250304_050607Us = 1741064767000000ULL;

// The packet's PTS is that of a picture of the file (ffprobe prints both from the same 90 kHz
// value).
bool onAPicture(const recorder_test::Probed& probed, double pts) {
  return std::any_of(probed.videoPts.begin(), probed.videoPts.end(),
                     [&](double v) { return std::abs(v - pts) < 1e-6; });
}

std::vector<fs::path> segments(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".ts") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool pushedAtLeast(RecorderRig& rig, uint64_t count,
                   std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return waitUntil([&] { return rig.node->counters().picturesPushed >= count; }, limit);
}

int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(RecorderNode, AnswersFollowTheRecordingState) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  RecorderRig rig;
  rig.camera->stampUtc(kUtc20250304_050607Us);

  auto idle = rig.call("stop_recording");
  EXPECT_TRUE(idle.success);
  EXPECT_EQ(idle.message, "Déjà arrêté.");

  auto started = rig.startWithPictures();
  EXPECT_TRUE(started.success);
  EXPECT_EQ(started.message, "Enregistrement démarré.");
  auto twice = rig.call("start_recording");
  EXPECT_FALSE(twice.success);
  EXPECT_EQ(twice.message, "Déjà en cours.");
  ASSERT_TRUE(pushedAtLeast(rig, 20));

  // The name follows the first picture's UTC time; the answer comes before the teardown, which
  // is held here at its change to NULL (the gate every recorder of the process shares).
  std::unique_lock<std::mutex> gate(NvencLifecycleGate::lock());
  auto stopped = rig.call("stop_recording");
  auto startWhileStopping = rig.call("start_recording");
  auto stopWhileStopping = rig.call("stop_recording");
  const bool statusSaysStopping = waitUntil(
      [&] { return rig.lastStatus().find("\"state\":\"stopping\"") != std::string::npos; });
  gate.unlock();
  EXPECT_TRUE(statusSaysStopping) << rig.lastStatus();
  const std::string first = (rig.mediaRoot / "rec_20250304_05060700000.ts").string();
  EXPECT_TRUE(stopped.success);
  EXPECT_EQ(stopped.message, first);
  EXPECT_FALSE(startWhileStopping.success);
  EXPECT_EQ(startWhileStopping.message, "Arrêt en cours.");
  EXPECT_TRUE(stopWhileStopping.success);
  EXPECT_EQ(stopWhileStopping.message, "Arrêt en cours.");
  ASSERT_TRUE(rig.waitForStopWorker());

  const recorder_test::Probed probed = probeSegment(first);
  EXPECT_TRUE(probed.error.empty()) << probed.error;
  EXPECT_TRUE(hasStream(probed, "video:h264"));
  EXPECT_TRUE(hasStream(probed, "data:klv"));
  EXPECT_TRUE(hasStream(probed, "audio:opus"));
  EXPECT_GE(probed.videoPackets, 10u);
  struct stat info {};
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, static_cast<time_t>(kUtc20250304_050607Us / 1000000));
  ASSERT_TRUE(waitUntil([&] {
    return rig.lastStatus().find("\"state\":\"idle\"") != std::string::npos;
  })) << rig.lastStatus();

  // Once the teardown is over, the next start works, under a name of its own.
  auto again = rig.call("start_recording");
  EXPECT_TRUE(again.success) << again.message;
  ASSERT_TRUE(pushedAtLeast(rig, rig.node->counters().picturesPushed + 10));
  auto stoppedAgain = rig.call("stop_recording");
  EXPECT_EQ(stoppedAgain.message, (rig.mediaRoot / "rec_20250304_050607_100000.ts").string());
  ASSERT_TRUE(rig.waitForStopWorker());
  ::unsetenv("TZ");
  ::tzset();
}

TEST(RecorderNode, TheDiskGuardStopsARecordingAndRefusesTheNextStart) {
  RigOptions options;
  // No free-space minimum: the volume of the test machine decides nothing here.
  options.parameters = {{"max_dir_size_mb", 1}, {"min_fs_free_mb", 0}};
  RecorderRig rig(options);
  LogCapture log;
  ASSERT_TRUE(rig.startWithPictures().success);

  // The folder reaches its limit while recording: the next check stops the recording.
  std::ofstream(rig.mediaRoot / "filler.bin") << std::string(1048576, 'x');
  ASSERT_TRUE(waitUntil([&] { return !rig.node->recording(); }));
  EXPECT_TRUE(LogCapture::contains("Disk guard triggered (quota dossier atteint"));
  ASSERT_TRUE(rig.waitForStopWorker());
  const auto statuses = rig.statuses();
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& s) {
    return s.find("\"quota_exceeded\":true") != std::string::npos &&
           s.find("\"reason\":\"quota dossier atteint\"") != std::string::npos;
  }));

  const size_t before = rig.statusCount();
  auto refused = rig.call("start_recording");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message.rfind("Espace disque indisponible (quota dossier atteint : 1 MiB", 0),
            0u)
      << refused.message;
  EXPECT_NE(refused.message.find("Limite dossier=1 MiB, Libre min=0 MiB."), std::string::npos);
  EXPECT_FALSE(rig.node->recording());
  EXPECT_EQ(segments(rig.mediaRoot).size(), 1u);  // only the stopped recording's segment
  ASSERT_TRUE(waitUntil([&] { return rig.statusCount() > before; }));
  EXPECT_NE(rig.statuses()[before].find("\"quota_exceeded\":true"), std::string::npos);
}

// Below the free-space floor nothing is written, by a recording or a snapshot, and the refusal
// says why with the volume's figures (a floor beyond any volume: the machine's own disk is below).
TEST(RecorderNode, BelowTheFloorNothingIsWrittenAndTheAnswerSaysWhy) {
  RigOptions options;
  options.parameters = {{"min_fs_free_mb", 2147483647}};
  RecorderRig rig(options);
  for (const char* service : {"start_recording", "snapshot"}) {
    SCOPED_TRACE(service);
    const auto answer =
        std::string(service) == "snapshot" ? rig.call(service) : rig.startWithPictures();
    EXPECT_FALSE(answer.success);
    EXPECT_NE(answer.message.find("espace libre insuffisant sur le volume : libre "),
              std::string::npos)
        << answer.message;
    EXPECT_NE(answer.message.find("minimum 2147483647 MiB"), std::string::npos) << answer.message;
    EXPECT_FALSE(rig.node->recording());
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(rig.mediaRoot)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  EXPECT_TRUE(files.empty()) << files.front();
  const auto statuses = rig.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back().find("\"can_record\":false"), std::string::npos) << statuses.back();
  EXPECT_NE(statuses.back().find("\"low_space\":true"), std::string::npos) << statuses.back();
}

// A write that fails on a full disk the guard was not set to watch (here a file size limit on
// this process) ends the recording: no recording is reported while nothing is written, and the
// status says why until the next start.
TEST(RecorderNode, AFailedWriteStopsTheRecordingAndSaysWhy) {
  RigOptions options;
  options.parameters = {{"min_fs_free_mb", 0}};
  RecorderRig rig(options);
  LogCapture log;
  constexpr rlim_t kLimit = 64 * 1024;
  struct rlimit unlimited {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG
  struct rlimit limited = unlimited;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool started = rig.startWithPictures().success;
  const bool stopped = started && waitUntil([&] { return !rig.node->recording(); });
  const bool tornDown = rig.waitForStopWorker();
  setrlimit(RLIMIT_FSIZE, &unlimited);
  std::signal(SIGXFSZ, previousHandler);
  ASSERT_TRUE(started);
  ASSERT_TRUE(stopped) << "still recording after the write failed\n" << rig.lastStatus();
  ASSERT_TRUE(tornDown);
  EXPECT_TRUE(LogCapture::contains("recording failed ("));
  ASSERT_TRUE(waitUntil([&] {
    return rig.lastStatus().find("\"state\":\"failed\"") != std::string::npos;
  })) << rig.lastStatus();
  const std::string failed = rig.lastStatus();
  EXPECT_NE(failed.find("\"recording\":false"), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"error\":\""), std::string::npos) << failed;

  // The next start records again, and the status no longer carries the old error.
  ASSERT_TRUE(rig.call("start_recording").success);
  ASSERT_TRUE(waitUntil([&] {
    return rig.lastStatus().find("\"state\":\"recording\"") != std::string::npos;
  })) << rig.lastStatus();
  EXPECT_EQ(rig.lastStatus().find("\"error\""), std::string::npos) << rig.lastStatus();
  rig.call("stop_recording");
  ASSERT_TRUE(rig.waitForStopWorker());
}

TEST(RecorderNode, KlvPacketsPairWithTheNextPicturesInOrder) {
  RecorderRig rig;
  LogCapture log;
  rig.camera->publishKlv({0x11, 0x11});  // while idle: never recorded
  ASSERT_TRUE(rig.startWithPictures().success);
  ASSERT_TRUE(pushedAtLeast(rig, 15));

  // Audio of another codec is ignored; Opus is queued.
  for (int i = 0; i < 5; ++i) rig.camera->publishAudio("aac");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.node->counters().audioQueued, 0u);
  for (int i = 0; i < 5; ++i) rig.camera->publishAudio("opus");
  EXPECT_TRUE(waitUntil([&] { return rig.node->counters().audioQueued >= 5; }));

  // Two packets wait for the next two pictures: both are in the node before the first of them.
  rig.camera->stop();
  std::this_thread::sleep_for(40ms);
  const std::vector<uint8_t> a = {0xA0, 0x01, 0x02};
  const std::vector<uint8_t> b = {0xB0, 0x03, 0x04, 0x05};
  const uint64_t receivedBefore = rig.node->counters().klvReceived;
  rig.camera->publishKlv(a);
  rig.camera->publishKlv(b);
  ASSERT_TRUE(waitUntil([&] { return rig.node->counters().klvReceived - receivedBefore == 2; }));
  // Ids that no longer resolve take no packet and are logged once, not once each.
  auto stale = rig.helper->create_publisher<std_msgs::msg::UInt64>(
      "image", rclcpp::QoS(rclcpp::KeepLast(8)).best_effort());
  const uint64_t missingBefore = rig.node->counters().picturesMissing;
  for (uint64_t i = 0; i < 3; ++i) {
    std_msgs::msg::UInt64 id;
    id.data = 0xFFFF0000ULL + i;
    stale->publish(id);
  }
  ASSERT_TRUE(waitUntil([&] { return rig.node->counters().picturesMissing - missingBefore == 3; }));
  const auto lostSoFar = [&] {
    const auto c = rig.node->counters();
    return c.picturesDropped + c.picturesRefused + c.klvDropped;
  };
  const uint64_t lostBefore = lostSoFar();
  std::vector<uint64_t> stamps;  // the three pictures' capture stamps
  const auto noteStamp = [&](uint64_t id) {
    stamps.push_back(vision::VisionPictureRegistry::instance("/rectest").get(id)->getTimestamp());
  };
  rig.camera->publishPicture(noteStamp);
  std::this_thread::sleep_for(33ms);
  rig.camera->publishPicture(noteStamp);
  std::this_thread::sleep_for(33ms);
  // A picture that carries the "Mire" payload (the first recorded one did not) asks the encoder
  // for a key frame.
  EXPECT_FALSE(LogCapture::contains("[Recorder] force-key-unit sent"));
  rig.camera->publishPicture([&](uint64_t id) {
    noteStamp(id);
    vision::RegistryContractProvider("/rectest", "test_card")
        .writeFramePayload(id, "Mire", SwAny(true));
  });
  ASSERT_EQ(stamps.size(), 3u);
  std::this_thread::sleep_for(33ms);
  rig.camera->start(30);
  ASSERT_TRUE(pushedAtLeast(rig, rig.node->counters().picturesPushed + 15));
  EXPECT_TRUE(LogCapture::contains("[Recorder] force-key-unit sent: 1"));
  rig.camera->stop();
  auto stopped = rig.call("stop_recording");
  ASSERT_TRUE(rig.waitForStopWorker());

  const recorder_test::Probed probed = probeSegment(stopped.message);
  ASSERT_TRUE(probed.error.empty()) << probed.error;
  // The KLV stream is sparse: the two packets and nothing in place of the others' (the packet
  // received while idle is not recorded). A loaded machine may drop a picture on its way into
  // the encoder: its packet goes with it, counted, and never onto another picture.
  using Packets = std::vector<std::vector<uint8_t>>;
  const uint64_t lost = lostSoFar() - lostBefore;
  if (lost == 0) {
    EXPECT_EQ(probed.klv, (Packets{a, b}));
    EXPECT_EQ(rig.node->counters().klvPaired, 2u);
  } else {
    EXPECT_TRUE(probed.klv == (Packets{a, b}) || probed.klv == Packets{a} ||
                probed.klv == Packets{b} || probed.klv.empty())
        << probed.klv.size() << " packets recorded";
    EXPECT_GE(lost + probed.klv.size(), 2u) << "a packet went unrecorded without a lost picture";
  }
  // Each packet lies on its own picture: anchored there, every picture of the file falls on a
  // published picture's capture stamp (the pictures are as far apart in the file as when they
  // were taken); a packet on another picture would shift them all.
  const std::vector<uint64_t> published = rig.camera->stamps();
  for (size_t k = 0; k < probed.klv.size(); ++k) {
    EXPECT_TRUE(onAPicture(probed, probed.klvPts[k])) << probed.klvPts[k];
    const uint64_t own = probed.klv[k] == a ? stamps[0] : stamps[1];
    const auto offStamp =
        std::count_if(probed.videoPts.begin(), probed.videoPts.end(), [&](double v) {
          return std::none_of(published.begin(), published.end(), [&](uint64_t stamp) {
            const double taken = (static_cast<double>(stamp) - static_cast<double>(own)) / 1e9;
            return std::abs(taken - (v - probed.klvPts[k])) < 1e-4;
          });
        });
    EXPECT_EQ(offStamp, 0) << "packet " << k << ": pictures off the capture stamps";
  }
  EXPECT_GT(rig.node->counters().klvMissing, 10u);
  EXPECT_EQ(rig.node->counters().picturesMissing - missingBefore, 3u);
  const auto lines = LogCapture::taken();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("[RecorderNode] VisionPicture manquante id=") !=
                                   std::string::npos;
                          }),
            1);
}

// Packets that name their picture's capture stamp are recorded with that picture, at exactly its
// PTS, whether they arrive before it, after it or several pictures later (the KLV node waits for
// the detections), also after a pause of the camera; a packet whose picture never came is not
// recorded, and nothing stands in for a packet that never came.
TEST(RecorderNode, StampedKlvPacketsAreRecordedOnTheirOwnPictures) {
  RecorderRig rig;
  ASSERT_TRUE(rig.startWithPictures().success);
  ASSERT_TRUE(pushedAtLeast(rig, 15));
  rig.camera->stop();
  const uint64_t pairedBefore = rig.node->counters().klvPaired;
  const uint64_t droppedBefore =
      rig.node->counters().picturesDropped + rig.node->counters().picturesRefused;
  // The producer has named pictures before (a packet of a picture that went unrecorded).
  uint64_t packetsPublished = rig.node->counters().klvReceived + 1;
  rig.camera->publishKlv({0x01}, recorder_test::steadyNowNs());
  ASSERT_TRUE(waitUntil([&] { return rig.node->counters().klvReceived >= packetsPublished; }));
  const auto publishKlv = [&](const std::vector<uint8_t>& packet, uint64_t stamp) {
    packetsPublished += 1;
    rig.camera->publishKlv(packet, stamp);
  };

  enum Phase { kBefore, kAfter, kLate, kDroppedPicture, kLostPacket, kAfterPause, kPhases };
  constexpr int kPerPhase = 15;
  auto packetOf = [](int i) { return std::vector<uint8_t>{0x5A, 0xA5, static_cast<uint8_t>(i)}; };
  std::vector<std::vector<uint8_t>> expected;  // what the file holds, in order
  std::map<int, uint64_t> stamps;              // picture index -> its stamp, when recorded
  std::vector<int> withoutPacket;              // recorded pictures that never had one
  auto stampOf = [&](uint64_t id) {
    return vision::VisionPictureRegistry::instance("/rectest").get(id)->getTimestamp();
  };
  // The packet goes out while its picture is being published, so it reaches the recorder first.
  auto publishWithPacketFirst = [&](int i) {
    return rig.camera->publishPicture([&](uint64_t id) {
      stamps[i] = stampOf(id);
      publishKlv(packetOf(i), stamps[i]);
      std::this_thread::sleep_for(3ms);
    });
  };
  std::deque<int> late;  // pictures whose packet comes four pictures later
  auto next = Clock::now();
  for (int i = 0; i < kPhases * kPerPhase; ++i) {
    if (i == kAfterPause * kPerPhase) next += 500ms;
    std::this_thread::sleep_until(next);
    next += 33ms;
    const Phase phase = static_cast<Phase>(i / kPerPhase);
    // The producer goes in picture order: the late packets first.
    while (!late.empty() && (late.front() + 4 <= i || phase != kLate)) {
      publishKlv(packetOf(late.front()), stamps.at(late.front()));
      late.pop_front();
    }
    switch (phase) {
      case kBefore:
        ASSERT_NE(publishWithPacketFirst(i), 0u);
        expected.push_back(packetOf(i));
        break;
      case kAfter:
      case kLate:
      case kLostPacket:
      case kAfterPause: {
        const uint64_t id = rig.camera->publishPicture();
        ASSERT_NE(id, 0u);
        stamps[i] = stampOf(id);
        if (phase == kLostPacket && i % 5 == 0) {
          withoutPacket.push_back(i);
        } else if (phase == kLate) {
          late.push_back(i);
          expected.push_back(packetOf(i));
        } else {
          std::this_thread::sleep_for(8ms);
          publishKlv(packetOf(i), stamps[i]);
          expected.push_back(packetOf(i));
        }
        break;
      }
      case kDroppedPicture:
        if (i % 5 == 0) {  // built for a picture that never reaches the recorder
          publishKlv(packetOf(i), recorder_test::steadyNowNs());
        } else {
          ASSERT_NE(publishWithPacketFirst(i), 0u);
          expected.push_back(packetOf(i));
        }
        break;
      case kPhases:
        break;
    }
  }
  // The last pictures, whose packets never come.
  for (int i = kPhases * kPerPhase; i < kPhases * kPerPhase + 3; ++i) {
    std::this_thread::sleep_until(next);
    next += 33ms;
    const uint64_t id = rig.camera->publishPicture();
    ASSERT_NE(id, 0u);
    stamps[i] = stampOf(id);
    withoutPacket.push_back(i);
  }
  // Everything published has reached the node before the stop (on a loaded machine its
  // executor may be far behind). Not asserted: the subscriptions keep the last few messages
  // only, and what they drop is judged below by what the file holds.
  const uint64_t picturesPublished = rig.camera->stamps().size();
  waitUntil(
      [&] {
        const auto c = rig.node->counters();
        return c.klvReceived >= packetsPublished &&
               c.picturesPushed + c.picturesDropped + c.picturesRefused + c.picturesMissing >=
                   picturesPublished;
      },
      20s);
  auto stopped = rig.call("stop_recording");
  ASSERT_TRUE(rig.waitForStopWorker());

  const recorder_test::Probed probed = probeSegment(stopped.message);
  ASSERT_TRUE(probed.error.empty()) << probed.error;
  const auto indexOf = [](const std::vector<uint8_t>& packet) {
    return packet.size() == 3 && packet[0] == 0x5A && packet[1] == 0xA5 ? int{packet[2]} : -1;
  };
  // Nothing but the packets of the loop (the pictures before it had none, the first one's
  // picture was not recorded).
  std::vector<std::vector<uint8_t>> recorded;
  for (const auto& packet : probed.klv) {
    EXPECT_GE(indexOf(packet), 0) << "a packet that was not published: " << packet.size()
                                  << " bytes";
    recorded.push_back(packet);
  }
  ASSERT_FALSE(recorded.empty()) << "no packet recorded";
  // Each packet exactly on its own picture's PTS: on a picture of the file, and as far from the
  // first packet as its picture's stamp from the first packet's picture. The pictures are 33 ms
  // apart; the margin takes the recorder's rule for a picture stamped within 1 ms of the one
  // before (it and the later ones move 1 ms), which the rig's camera meets when a loaded machine
  // makes it catch up.
  constexpr double kSamePicture = 0.010;
  const int anchor = indexOf(recorded.front());
  const auto timeOf = [&](int i) {
    return probed.klvPts[0] + static_cast<double>(stamps.at(i) - stamps.at(anchor)) / 1e9;
  };
  const auto inTheFile = [&](int i) {
    return std::any_of(probed.videoPts.begin(), probed.videoPts.end(),
                       [&](double v) { return std::abs(v - timeOf(i)) < kSamePicture; });
  };
  size_t matched = 0;
  for (auto e = expected.begin(); e != expected.end() && matched < recorded.size(); ++e) {
    if (*e == recorded[matched]) ++matched;
  }
  EXPECT_EQ(matched, recorded.size()) << "recorded packet " << matched << " out of order";
  for (size_t k = 0; k < recorded.size(); ++k) {
    const int i = indexOf(recorded[k]);
    ASSERT_TRUE(stamps.count(i)) << "packet " << i << " recorded without its picture";
    EXPECT_TRUE(onAPicture(probed, probed.klvPts[k])) << "packet " << i;
    EXPECT_NEAR(probed.klvPts[k], timeOf(i), kSamePicture) << "packet " << i;
  }
  // Every picture of the file that had a packet has it. A picture the pipeline dropped (its
  // leaky input queue behind a starved encoder: sanitizer builds, a loaded machine) goes with
  // its packet. In sanitizer builds a packet may also reach the node after the 500 ms a picture
  // waits for it (the executor starved), and the picture then has none.
  constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      true;
#else
      false;
#endif
  std::string missing;
  size_t inFile = 0;
  for (const auto& packet : expected) {
    const int i = indexOf(packet);
    if (!inTheFile(i)) continue;
    inFile += 1;
    if (std::find(recorded.begin(), recorded.end(), packet) == recorded.end()) {
      missing += " " + std::to_string(i);
    }
  }
  if (!kSanitized) {
    EXPECT_EQ(missing, "") << "pictures in the file without their packet";
    // Enough pictures for the pairing to mean something. How many the leaky input queue keeps
    // is the machine's load, not the recorder's pairing (74 of 84 with a busy loop on most
    // cores, 48 of 84 at a load of 170 on 15 cores): the benchmark measures that.
    EXPECT_GE(inFile * 4, expected.size()) << "a quarter of the pictures in the file at least";
  }
  if (!kSanitized && rig.node->counters().picturesDropped + rig.node->counters().picturesRefused ==
                         droppedBefore) {
    EXPECT_EQ(rig.node->counters().klvPaired - pairedBefore, expected.size());
  }
  // The pictures without a packet have nothing on them: every packet lies nearer its own
  // picture's time than theirs. Not a window around their time: a loaded machine's camera
  // catches up, and its pictures then come a few milliseconds apart, the neighbour's packet
  // rightly on the neighbour within kSamePicture of this picture's time.
  for (int i : withoutPacket) {
    for (size_t k = 0; k < recorded.size(); ++k) {
      const int own = indexOf(recorded[k]);
      if (!stamps.count(own)) continue;  // reported above
      const double fromOwn = std::abs(probed.klvPts[k] - timeOf(own));
      const double fromThis = std::abs(probed.klvPts[k] - timeOf(i));
      EXPECT_LT(fromOwn, fromThis)
          << "packet " << own << " recorded on picture " << i << ": " << fromOwn * 1e3
          << " ms from its own picture's time, " << fromThis * 1e3 << " ms from this one's";
    }
  }
}

// The KLV node sends a picture's packet some pictures later: the packets of the last pictures of
// a recording come after the stop was asked, and are recorded on their pictures all the same.
TEST(RecorderNode, PacketsOfTheLastPicturesComingAfterTheStopAreRecorded) {
  RecorderRig rig;
  ASSERT_TRUE(rig.startWithPictures().success);
  ASSERT_TRUE(pushedAtLeast(rig, 15));
  rig.camera->stop();
  const uint64_t received = rig.node->counters().klvReceived;
  rig.camera->publishKlv({0x01}, recorder_test::steadyNowNs());  // the producer names pictures
  ASSERT_TRUE(waitUntil([&] { return rig.node->counters().klvReceived > received; }));
  // Five pictures recorded, their packets not sent yet. On a loaded machine the pipeline may
  // refuse a picture (its input still holds two, its thread not run yet): that one is not in
  // the recording, and another is taken.
  const uint64_t droppedBefore = rig.node->counters().klvDropped;
  std::vector<uint64_t> stamps;
  for (int tries = 0; stamps.size() < 5; ++tries) {
    ASSERT_LT(tries, 50) << "the pipeline kept refusing pictures";
    const auto before = rig.node->counters();
    const uint64_t id = rig.camera->publishPicture();
    ASSERT_NE(id, 0u);
    const uint64_t stamp =
        vision::VisionPictureRegistry::instance("/rectest").get(id)->getTimestamp();
    ASSERT_TRUE(waitUntil([&] {
      const auto c = rig.node->counters();
      return c.picturesPushed + c.picturesRefused + c.picturesDropped + c.picturesMissing >
             before.picturesPushed + before.picturesRefused + before.picturesDropped +
                 before.picturesMissing;
    }));
    if (rig.node->counters().picturesPushed > before.picturesPushed) {
      stamps.push_back(stamp);
    } else {
      std::printf("picture %zu refused by the pipeline: another taken\n", stamps.size());
    }
  }
  // The packets go out once the stop has begun.
  std::thread producer([&] {
    if (!waitUntil([&] { return rig.node->stopping(); })) return;
    for (size_t i = 0; i < stamps.size(); ++i) {
      rig.camera->publishKlv({0x5A, 0xA5, static_cast<uint8_t>(i)}, stamps[i]);
    }
  });
  auto stopped = rig.call("stop_recording");
  producer.join();
  ASSERT_TRUE(stopped.success) << stopped.message;
  ASSERT_TRUE(rig.waitForStopWorker());
  const recorder_test::Probed probed = probeSegment(stopped.message);
  ASSERT_TRUE(probed.error.empty()) << probed.error;
  // Each in order; one whose picture the leaky input queue dropped (a loaded machine) is not
  // written, and counted so.
  size_t next = 0;
  for (const auto& packet : probed.klv) {
    ASSERT_EQ(packet.size(), 3u);
    EXPECT_GE(packet[2], next) << "out of order";
    next = packet[2] + 1u;
  }
  EXPECT_LE(next, stamps.size());
  EXPECT_EQ(probed.klv.size() + (rig.node->counters().klvDropped - droppedBefore), stamps.size())
      << "packets that came after the stop was asked";
  EXPECT_FALSE(probed.klv.empty());
}

TEST(RecorderNode, SnapshotsUseTheCachedPictureOrWaitForOne) {
  RecorderRig rig;

  // Idle: the service waits for the next published picture.
  rig.camera->start(30);
  auto waited = rig.call("snapshot");
  ASSERT_TRUE(waited.success) << waited.message;
  EXPECT_EQ(waited.message.rfind((rig.mediaRoot / "snap_").string(), 0), 0u) << waited.message;
  const cv::Mat image = cv::imread(waited.message);
  EXPECT_EQ(image.cols, 160);
  EXPECT_EQ(image.rows, 120);

  // Idle without pictures: the time-out.
  rig.camera->stop();
  auto start = Clock::now();
  auto none = rig.call("snapshot");
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.message, "Timeout : aucune image publiée sur image");
  EXPECT_GE(millisecondsSince(start), 1900);

  // Recording: the picture the recording cached, without waiting for a new one.
  ASSERT_TRUE(rig.startWithPictures().success);
  ASSERT_TRUE(pushedAtLeast(rig, 5));
  rig.camera->stop();
  start = Clock::now();
  auto cached = rig.call("snapshot");
  EXPECT_TRUE(cached.success) << cached.message;
  EXPECT_LT(millisecondsSince(start), 1000);
  EXPECT_NE(cached.message, waited.message);  // same second, a name of its own
  EXPECT_TRUE(fs::exists(cached.message));
  rig.call("stop_recording");
  ASSERT_TRUE(rig.waitForStopWorker());
}

// A snapshot carries its own picture's packet, which the KLV node publishes some pictures after
// the picture (it waits for the detections): the service waits for it rather than take the
// newest packet, another picture's. Idle (the one-frame wait) and recording (the cached picture).
TEST(RecorderNode, SnapshotsCarryTheirOwnPicturesPacket) {
  // Before the rig: the camera's thread writes them until the rig is gone.
  std::mutex mutex;
  std::deque<std::pair<uint64_t, uint64_t>> unpublished;  // picture index, stamp
  std::map<uint64_t, size_t> packetBytesAtMs;  // picture's stamp in ms -> its packet's size
  RecorderRig rig;
  // Picture i's packet has 100 + i % 50 bytes and goes out four pictures after it.
  rig.camera->start(30, [&](uint64_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t stamp = rig.camera->lastStamp();
    packetBytesAtMs[stamp / 1000000] = 100 + index % 50;
    unpublished.emplace_back(index, stamp);
    if (unpublished.size() > 4) {
      const auto [i, t] = unpublished.front();
      unpublished.pop_front();
      rig.camera->publishKlv(std::vector<uint8_t>(100 + i % 50, 0x5A), t);
    }
  });
  const auto xmpNumber = [](const std::string& file, const std::string& name) -> uint64_t {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string open = "<XMP-gimbal:" + name + ">";
    const size_t at = bytes.find(open);
    return at == std::string::npos ? 0 : std::stoull(bytes.substr(at + open.size(), 20));
  };
  const auto expectOwnPacket = [&](const std_srvs::srv::Trigger::Response& answer) {
    ASSERT_TRUE(answer.success) << answer.message;
    const uint64_t pictureMs = xmpNumber(answer.message, "framePtsMs");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(packetBytesAtMs.count(pictureMs)) << pictureMs;
    EXPECT_EQ(xmpNumber(answer.message, "packetBytes"), packetBytesAtMs.at(pictureMs));
  };
  ASSERT_TRUE(waitUntil([&] { return rig.camera->published() > 10; }));
  expectOwnPacket(rig.call("snapshot"));
  ASSERT_TRUE(rig.call("start_recording").success);
  ASSERT_TRUE(pushedAtLeast(rig, 20));
  expectOwnPacket(rig.call("snapshot"));
  rig.call("stop_recording");
  ASSERT_TRUE(rig.waitForStopWorker());
}

TEST(RecorderNode, SnapshotMetadataNamesTheCameraAndCarriesTheKlvFields) {
  RecorderRig rig;
  const auto time = video_recorder::time::TimePoint(std::chrono::milliseconds(1741064767089));
  struct Case {
    std::optional<std::string> name;
    std::optional<int32_t> index;
    std::string identity;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "rectest"},  // the namespace's last part
      {std::nullopt, 0, "camera0"},
      {std::nullopt, -1, "camera-1"},
      {std::string("day"), 1, "day"},
      {std::string(""), 2, "camera2"},
  };
  for (const Case& c : cases) {
    auto picture = vision::VisionPicture::fromNv12Host(std::vector<uint8_t>(16 * 16 * 3 / 2).data(),
                                                       16, 16, 16);
    picture->setTimestamp(5250000000ULL);
    vision::VisionPicture::BaseMetadata metadata;
    if (c.name) metadata.setString(vision::VisionPicture::BaseMetadata::Keys::kCameraName, *c.name);
    if (c.index)
      metadata.setInt32(vision::VisionPicture::BaseMetadata::Keys::kCameraIndex, *c.index);
    if (c.name || c.index) picture->setBaseMetadata(metadata);
    const auto md = rig.node->makeSnapshotMetadata(*picture, 0, "/x.jpg", time);
    EXPECT_EQ(md.cameraId, c.identity);
    EXPECT_EQ(md.cameraName, c.identity);
    EXPECT_EQ(md.createdAt, "2025-03-04T05:06:07.089Z");
    EXPECT_EQ(md.framePtsMs, 5250u);
    EXPECT_EQ(md.klvPtsMs, 5250u);
    EXPECT_TRUE(md.klvPacket.empty());
    EXPECT_TRUE(md.stanagJson.empty());
  }

  // Without a KLV packet, the frame's "Stanag" payload; once a packet came, its decoded fields.
  uint64_t id = 0;
  rig.camera->publishPicture([&](uint64_t registered) {
    id = registered;
    vision::RegistryContractProvider("/rectest", "klv")
        .writeFramePayload(registered, "Stanag", SwAny(SwString("{\"a\":1}")));
  });
  auto picture = vision::VisionPictureRegistry::instance("/rectest").get(id);
  ASSERT_TRUE(picture);
  EXPECT_EQ(rig.node->makeSnapshotMetadata(*picture, id, "/x.jpg", time).stanagJson, "{\"a\":1}");
  const std::vector<uint8_t> garbage = {0x01, 0x02, 0x03};
  rig.camera->publishKlv(garbage);
  ASSERT_TRUE(waitUntil([&] {
    return rig.node->makeSnapshotMetadata(*picture, id, "/x.jpg", time).klvPacket == garbage;
  }));
  EXPECT_EQ(rig.node->makeSnapshotMetadata(*picture, id, "/x.jpg", time).stanagJson, "{}");
}

// The recorder's inputs live as long as the node: a snapshot or a recording makes and deletes no
// subscription (readers made and deleted at run time, beside discovery, are where the DDS
// library deadlocks). A new input topic is followed at once.
TEST(RecorderNode, SnapshotsAndRecordingsMakeNoSubscription) {
  RecorderRig rig;
  const auto subscribers = [&](const std::string& topic) {
    return rig.helper->count_subscribers(topic);
  };
  EXPECT_EQ(subscribers("image"), 1u);

  // Idle without pictures: counted while the snapshot waits for one, until it times out.
  auto snapshot = std::async(std::launch::async, [&] { return rig.call("snapshot"); });
  size_t most = 0;
  for (int i = 0; i < 1000 && snapshot.wait_for(10ms) != std::future_status::ready; ++i) {
    most = std::max(most, subscribers("image"));
  }
  EXPECT_FALSE(snapshot.get().success);
  EXPECT_EQ(most, 1u);

  const auto started = rig.startWithPictures();
  ASSERT_TRUE(started.success) << started.message;
  ASSERT_TRUE(pushedAtLeast(rig, 5));
  EXPECT_EQ(subscribers("image"), 1u);
  rig.call("stop_recording");
  ASSERT_TRUE(rig.waitForStopWorker());
  EXPECT_EQ(subscribers("image"), 1u);

  ASSERT_TRUE(rig.set(rclcpp::Parameter("input_topic", "other")).successful);
  EXPECT_EQ(subscribers("image"), 0u);
  EXPECT_EQ(subscribers("other"), 1u);
}

TEST(RecorderNode, ASingleThreadedExecutorEndsTheFrameWaitByTimeOut) {
  RigOptions options;
  options.threads = 1;
  RecorderRig rig(options);
  rig.camera->start(30);
  const auto start = Clock::now();
  auto answer = rig.call("snapshot");
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.message, "Timeout : aucune image publiée sur image");
  EXPECT_GE(millisecondsSince(start), 1900);
}

TEST(RecorderNode, ABlankInputTopicRecordsNothing) {
  RigOptions options;
  options.parameters = {{"input_topic", " \t"}};
  RecorderRig rig(options);
  LogCapture log;
  rig.camera->start(30);

  auto started = rig.call("start_recording");
  EXPECT_TRUE(started.success);
  EXPECT_TRUE(
      LogCapture::contains("[RecorderNode] 'input_topic' is empty: image subscription disabled"));
  const auto start = Clock::now();
  auto snapshot = rig.call("snapshot");
  EXPECT_FALSE(snapshot.success);
  EXPECT_EQ(snapshot.message, "Timeout : aucune image publiée sur  \t");
  EXPECT_LT(millisecondsSince(start), 1000);
  EXPECT_TRUE(LogCapture::contains("[RecorderNode] snapshot skipped: 'input_topic' is empty"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.node->counters().picturesQueued, 0u);
  const auto stopped = rig.call("stop_recording");
  EXPECT_FALSE(stopped.success);
  EXPECT_EQ(stopped.message, "Rien n'a été enregistré (aucune image).");
  ASSERT_TRUE(rig.waitForStopWorker());
  EXPECT_TRUE(segments(rig.mediaRoot).empty());
}

// A recording that got no picture is no recording: the stop says so instead of naming an empty
// file, and the name is free again.
TEST(RecorderNode, ARecordingWithoutPicturesLeavesNothingAndSaysSo) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  RecorderRig rig;
  rig.camera->stampUtc(kUtc20250304_050607Us);
  rig.camera->publishPicture();  // not heard: nobody subscribes yet
  // The start's one-frame wait gets a picture, then the camera falls silent.
  std::thread one([&] {
    std::this_thread::sleep_for(300ms);
    rig.camera->publishPicture();
  });
  const auto started = rig.call("start_recording");
  one.join();
  ASSERT_TRUE(started.success) << started.message;
  std::this_thread::sleep_for(300ms);
  const auto stopped = rig.call("stop_recording");
  EXPECT_FALSE(stopped.success);
  EXPECT_EQ(stopped.message, "Rien n'a été enregistré (aucune image).");
  ASSERT_TRUE(rig.waitForStopWorker());
  EXPECT_TRUE(segments(rig.mediaRoot).empty()) << "the empty first segment is removed";
  EXPECT_EQ(rig.call("stop_recording").message, "Déjà arrêté.");

  // The name is free again: the next recording of the same second takes it.
  auto again = rig.startWithPictures();
  ASSERT_TRUE(again.success) << again.message;
  ASSERT_TRUE(pushedAtLeast(rig, 10));
  const auto named = rig.call("stop_recording");
  EXPECT_TRUE(named.success);
  EXPECT_EQ(named.message, (rig.mediaRoot / "rec_20250304_05060700000.ts").string());
  ASSERT_TRUE(rig.waitForStopWorker());
  ::unsetenv("TZ");
  ::tzset();
}

TEST(RecorderNode, SettingsAreClampedOrRefused) {
  RecorderRig rig;
  LogCapture log;
  struct Clamp {
    const char* name;
    int value;
    std::function<int()> inUse;
    int expected;
  };
  const Clamp clamps[] = {
      {"preset_level", 9, [&] { return rig.node->presetLevel(); }, 4},
      {"preset_level", -3, [&] { return rig.node->presetLevel(); }, 0},
      {"snapshot_jpeg_quality", 0, [&] { return rig.node->snapshotJpegQuality(); }, 1},
      {"snapshot_jpeg_quality", 250, [&] { return rig.node->snapshotJpegQuality(); }, 100},
      {"disk_status_period_ms", 0, [&] { return rig.node->diskStatusPeriodMs(); }, 1000},
  };
  for (const Clamp& c : clamps) {
    EXPECT_TRUE(rig.set({c.name, c.value}).successful) << c.name;
    EXPECT_EQ(c.inUse(), c.expected) << c.name << "=" << c.value;
    EXPECT_EQ(rig.get(c.name).as_int(), c.value) << c.name;  // the parameter keeps the request
  }
  EXPECT_TRUE(rig.set({"codec", "h264"}).successful);
  EXPECT_TRUE(rig.set({"klv_topic", "  "}).successful);
  EXPECT_TRUE(
      LogCapture::contains("[RecorderNode] 'klv_topic' is empty: KLV subscription disabled"));
  EXPECT_EQ(rig.helper->count_subscribers("/rectest/metadata/klv"), 0u);

  // Refusals: the parameter and the user file keep the previous value.
  const fs::path elsewhere = fs::path(rig.workDir) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(rig.mediaRoot);
  fs::create_symlink(elsewhere, rig.mediaRoot / "out");
  std::ofstream(rig.mediaRoot / "occupied") << "a file";
  struct Refusal {
    const char* name;
    rclcpp::ParameterValue value;
  };
  const Refusal refusals[] = {
      {"vid_file_base", rclcpp::ParameterValue("/tmp/rec_")},
      {"vid_file_base", rclcpp::ParameterValue("../rec_")},
      {"vid_file_base", rclcpp::ParameterValue("out/rec_")},
      {"pic_file_base", rclcpp::ParameterValue("/etc/snap_")},
      {"pic_file_base", rclcpp::ParameterValue("camera0/../../snap_")},
      {"pic_file_base", rclcpp::ParameterValue("out/snap_")},
      {"media_root", rclcpp::ParameterValue("/")},
      {"max_dir_size_mb", rclcpp::ParameterValue(-1)},
      {"min_fs_free_mb", rclcpp::ParameterValue(-5)},
      {"input_topic", rclcpp::ParameterValue("bad topic")},
      // Recorded as H.264 without a word, or not at all.
      {"codec", rclcpp::ParameterValue("av1")},
      {"codec", rclcpp::ParameterValue("vp9")},
      // A folder that cannot be made: a file stands where it would go.
      {"vid_file_base", rclcpp::ParameterValue("occupied/rec_")},
  };
  for (const Refusal& r : refusals) {
    const rclcpp::Parameter before = rig.get(r.name);
    EXPECT_FALSE(rig.set(rclcpp::Parameter(r.name, r.value)).successful)
        << r.name << "=" << rclcpp::Parameter(r.name, r.value).value_to_string();
    EXPECT_EQ(rig.get(r.name).value_to_string(), before.value_to_string()) << r.name;
  }
  std::ifstream userFile(fs::path(rig.workDir) /
                         "systemConfig/user/rectest_video_disk_recorder.json");
  const std::string saved((std::istreambuf_iterator<char>(userFile)),
                          std::istreambuf_iterator<char>());
  for (const char* text :
       {"/tmp/rec_", "out/rec_", "/etc/snap_", "-5", "bad topic", "av1", "vp9", "occupied"}) {
    EXPECT_EQ(saved.find(text), std::string::npos) << text << " in " << saved;
  }
  EXPECT_EQ(rig.node->mediaRoot(), rig.mediaRoot);

  // A base inside the root is taken, relative to it: the disk status measures its folder.
  EXPECT_TRUE(rig.set({"vid_file_base", "camera0/rec_"}).successful);
  const std::string folder = "\"path\":\"" + (rig.mediaRoot / "camera0").string() + "\"";
  EXPECT_TRUE(waitUntil([&] { return rig.lastStatus().find(folder) != std::string::npos; }))
      << rig.lastStatus();
}

// A "%" in a file base is a character of the names (the segment names are printf formats inside
// the muxer): set as a parameter, or read back from the user file at the next start of the
// process, it records under its own name instead of crashing the process.
TEST(RecorderNode, APercentInTheFileBaseIsPartOfTheNames) {
  const std::string base = "cam%n%s/rec_%d%%_";
  for (const bool fromUserFile : {false, true}) {
    SCOPED_TRACE(fromUserFile ? "user file" : "parameter");
    RigOptions options;
    if (fromUserFile) options.userConfig = "{\"vid_file_base\": \"" + base + "\"}";
    RecorderRig rig(options);
    if (!fromUserFile) {
      ASSERT_TRUE(rig.set({"vid_file_base", base}).successful);
    }
    ASSERT_TRUE(rig.startWithPictures().success);
    ASSERT_TRUE(pushedAtLeast(rig, 20));
    rig.camera->stop();
    const auto stopped = rig.call("stop_recording");
    ASSERT_TRUE(rig.waitForStopWorker());
    const std::string prefix = (rig.mediaRoot / base).string();
    EXPECT_EQ(stopped.message.rfind(prefix, 0), 0u) << stopped.message;
    const std::vector<fs::path> files = segments(rig.mediaRoot);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().string(), stopped.message);
    const recorder_test::Probed probed = probeSegment(files.front());
    EXPECT_TRUE(probed.error.empty()) << probed.error;
    EXPECT_GE(probed.videoPackets, 10u);
  }
}

TEST(RecorderNode, DestroyingTheNodeWhileRecordingFinishesTheSegment) {
  RecorderRig rig;
  ASSERT_TRUE(rig.startWithPictures().success);
  ASSERT_TRUE(pushedAtLeast(rig, 20));
  rig.camera->stop();
  rig.stopSpinning();
  const auto start = Clock::now();
  rig.node.reset();
  EXPECT_LT(millisecondsSince(start), 3500);
  const std::vector<fs::path> files = segments(rig.mediaRoot);
  ASSERT_EQ(files.size(), 1u);
  const recorder_test::Probed probed = probeSegment(files.front());
  EXPECT_TRUE(probed.error.empty()) << probed.error;
  EXPECT_TRUE(hasStream(probed, "video:h264"));
  EXPECT_GE(probed.videoPackets, 15u);
}

}  // namespace
