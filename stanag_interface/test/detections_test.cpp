// The detection reader against the imaging layer's real registry: providers declare and write
// "detection.v1" payloads through provider handles, pictures come from a pool.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SwAny.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "stanag_interface/detections.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

using stanag_interface::domain::VmtiFrame;
using stanag_interface::domain::VmtiTarget;
using stanag_interface::registry::DetectionReader;
using stanag_interface::registry::FrameHistory;

SwJsonObject parseObject(const std::string& text) {
  SwString error;
  const SwJsonDocument doc = SwJsonDocument::fromJson(text, &error);
  EXPECT_TRUE(error.isEmpty()) << error << " in " << text;
  return doc.object();
}

// One declared output of a provider (the algorithm manager or the bridge declares the same way).
class Provider {
 public:
  Provider(const std::string& ns, const std::string& provider, const std::string& producer,
           const std::string& uuid, const std::string& key,
           const std::string& type = "detection.v1")
      : handle_(ns, provider), key_(key) {
    handle_.beginRefresh();
    handle_.upsertFrameOutput(producer, uuid, type, key, 0, "", 0);
    handle_.commit(false);
  }
  void write(std::uint64_t frame, const std::string& json) {
    handle_.writeFramePayload(frame, key_, SwAny(parseObject(json)));
  }
  void writeValue(std::uint64_t frame, SwAny value) {
    handle_.writeFramePayload(frame, key_, value);
  }

 private:
  vision::RegistryContractProvider handle_;
  std::string key_;
};

class Detections : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stanag-detections-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("FRAMEWRIGHT_CONTRACTS_DIR", dir_.c_str(), 1);
    ns_ = std::string("/det_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    reader_ = std::make_unique<DetectionReader>(ns_, "StanagInterface");
    reader_->declareConsumer();
  }
  void TearDown() override {
    reader_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A registered picture of width x height; the pool keeps it while the test runs.
  std::uint64_t picture(std::uint32_t width, std::uint32_t height) {
    auto pool = std::make_unique<vision::VisionPicturePool>();
    vision::VisionPicturePoolConfig config;
    config.capacity = 1;
    EXPECT_TRUE(pool->configure(width, height, config));
    auto p = pool->acquireWritable();
    const std::uint64_t id = vision::VisionPictureRegistry::instance(ns_).add(p);
    held_.push_back(p);
    pools_.push_back(std::move(pool));
    return id;
  }

  // The frame of picture `id`, the camera's earlier pictures being `earlier` (newest first) or,
  // by default, the ids just below it.
  VmtiFrame read(std::uint64_t id, std::optional<std::vector<std::uint64_t>> earlier = {}) {
    if (!earlier) {
      earlier.emplace();
      for (std::uint64_t k = 1; k <= 10 && k < id; ++k) earlier->push_back(id - k);
    }
    const std::optional<VmtiFrame> frame = reader_->readFrame(id, *earlier);
    EXPECT_TRUE(frame.has_value());
    return frame.value_or(VmtiFrame{});
  }

  std::string dir_;
  std::string ns_;
  std::unique_ptr<DetectionReader> reader_;
  std::vector<std::unique_ptr<vision::VisionPicturePool>> pools_;
  std::vector<std::shared_ptr<vision::VisionPicture>> held_;
};

TEST_F(Detections, WithoutProvidersTheFrameIsEmptyAndALaterProviderIsFound) {
  VmtiFrame frame = read(5);
  EXPECT_EQ(frame.frame_id, 5u);
  EXPECT_EQ(frame.width, 1920u);  // no such picture
  EXPECT_EQ(frame.height, 1080u);
  EXPECT_EQ(frame.num_targets_reported, 0u);
  EXPECT_TRUE(frame.algorithms.empty());

  // The empty list is asked for again at the next picture, without any notification.
  Provider algo(ns_, "AlgoManager", "detector", "u-1", "AlgoManager/frame/det/detection/v1");
  algo.write(6, R"({"detections":[{"x":10,"y":10,"w":4,"h":4}]})");
  frame = read(6);
  ASSERT_EQ(frame.targets.size(), 1u);
  ASSERT_EQ(frame.algorithms.size(), 1u);
  EXPECT_EQ(frame.algorithms[0].name, "detector");
  EXPECT_EQ(frame.algorithms[0].version, "u-1");
}

TEST_F(Detections, BoxOfTheExampleIsLaidOutOnThePicture) {
  const std::uint64_t id = picture(40, 30);
  Provider algo(ns_, "AlgoManager", "detector", "u-1", "K");
  algo.write(id, R"({"detections":[{"x":2,"y":3,"w":10,"h":5,"score":0.5,"class_id":4,
                    "class_name":"car","class_info":"red","tracker_id":7}]})");
  const VmtiFrame frame = read(id);
  EXPECT_EQ(frame.width, 40u);
  EXPECT_EQ(frame.height, 30u);
  ASSERT_EQ(frame.targets.size(), 1u);
  const VmtiTarget& t = frame.targets[0];
  EXPECT_EQ(t.centroid_row, 7u);
  EXPECT_EQ(t.centroid_column, 8u);
  EXPECT_EQ(t.bbox_top_left_pixel, 123u);
  EXPECT_EQ(t.bbox_bottom_right_pixel, 333u);
  EXPECT_EQ(t.centroid_pixel, 248u);
  EXPECT_DOUBLE_EQ(t.percent_target_pixels, 50.0 / 1200.0);
  EXPECT_DOUBLE_EQ(t.confidence, 0.5);
  EXPECT_EQ(t.target_id, 7u);
  EXPECT_EQ(t.tracker_text, "tracker:7");
  EXPECT_EQ(t.object_text, "car");
  EXPECT_EQ(t.feature_text, "red");
  EXPECT_EQ(t.algorithm_id, 1u);
}

TEST_F(Detections, FieldsAreReadLeniently) {
  struct Case {
    const char* what;
    const char* detection;
    std::uint32_t left, right, top, bottom;  // columns and rows, from 1
    double share;                            // of the 40 x 30 picture
    double confidence;
    std::uint64_t targetId;  // 0: a spare id, above every tracker's number
    std::optional<std::string> tracker;
    std::string object, feature;
  };
  const Case cases[] = {
      {"cut at the right edge", R"({"x":30,"y":0,"w":100,"h":1,"class_id":3})", 31, 40, 1, 2,
       10.0 / 1200, 0, 0, std::nullopt, "null", "null"},
      {"negative corner reads as 0", R"({"x":-5,"y":-1,"w":2,"h":2})", 1, 3, 1, 3, 4.0 / 1200, 0, 0,
       std::nullopt, "null", "null"},
      {"far outside: last column, w at most 1", R"({"x":500,"y":3,"w":9,"h":0})", 40, 40, 4, 4, 0,
       0, 0, std::nullopt, "null", "null"},
      {"empty box is one pixel", R"({"x":5,"y":5,"w":0,"h":0})", 6, 6, 6, 6, 0, 0, 0, std::nullopt,
       "null", "null"},
      {"score above 1", R"({"score":1.7})", 1, 1, 1, 1, 0, 1, 0, std::nullopt, "null", "null"},
      {"score below 0", R"({"score":-0.2})", 1, 1, 1, 1, 0, 0, 0, std::nullopt, "null", "null"},
      {"score true", R"({"score":true})", 1, 1, 1, 1, 0, 1, 0, std::nullopt, "null", "null"},
      {"empty names fall back to the class id", R"({"class_id":9,"class_name":"","class_info":""})",
       1, 1, 1, 1, 0, 0, 0, std::nullopt, "class:9", "9"},
      {"tracker 0 is tracked, id 0 never given", R"({"tracker_id":0})", 1, 1, 1, 1, 0, 0, 0,
       "tracker:0", "null", "null"},
      {"negative tracker is untracked", R"({"tracker_id":-1})", 1, 1, 1, 1, 0, 0, 0, std::nullopt,
       "null", "null"},
      {"text tracker is untracked", R"({"tracker_id":"x7"})", 1, 1, 1, 1, 0, 0, 0, std::nullopt,
       "null", "null"},
      {"real tracker truncated", R"({"tracker_id":12.9})", 1, 1, 1, 1, 0, 0, 12, "tracker:12",
       "null", "null"},
  };
  Provider algo(ns_, "AlgoManager", "detector", "", "K");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t id = picture(40, 30);
    algo.write(id, std::string(R"({"detections":[)") + c.detection + "]}");
    const VmtiFrame frame = read(id);
    ASSERT_EQ(frame.targets.size(), 1u);
    const VmtiTarget& t = frame.targets[0];
    EXPECT_EQ(t.bbox_top_left_pixel, (c.top - 1) * 40u + c.left);
    EXPECT_EQ(t.bbox_bottom_right_pixel, (c.bottom - 1) * 40u + c.right);
    EXPECT_NEAR(t.percent_target_pixels, c.share, 1e-12);
    EXPECT_DOUBLE_EQ(t.confidence, c.confidence);
    if (c.targetId == 0) {
      EXPECT_GE(t.target_id, stanag_interface::vmti::TrackTargetIds::kUntrackedIdBase);
    } else {
      EXPECT_EQ(t.target_id, c.targetId);
    }
    EXPECT_EQ(t.tracker_text, c.tracker);
    EXPECT_EQ(t.object_text, c.object);
    EXPECT_EQ(t.feature_text, c.feature);
  }
}

TEST_F(Detections, TargetIdsAreUniqueInTheFrame) {
  // Each provider name holds one contract: a second handle of the same name would replace it.
  Provider first(ns_, "P1", "a", "u-a", "KA");
  Provider second(ns_, "P2", "b", "u-b", "KB");
  first.write(3, R"({"detections":[{"tracker_id":7},{"tracker_id":7},{"tracker_id":-1}]})");
  // Second provider: untracked, then its tracker 3, which keeps its number: tracks are given
  // their ids before the untracked detections, which take spare ones.
  second.write(3, R"({"detections":[{},{"tracker_id":3}]})");
  const VmtiFrame frame = read(3);
  std::vector<std::uint64_t> ids;
  for (const VmtiTarget& t : frame.targets) ids.push_back(t.target_id);
  constexpr std::uint64_t spare = stanag_interface::vmti::TrackTargetIds::kUntrackedIdBase;
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{7, spare, spare + 1, spare + 2, 3}));
}

// What an analyst follows over time: a track's id is the tracker's number (the one the overlay
// shows) and stays while the track lives, whatever else comes and goes in the frames; two
// providers numbering their tracks alike get distinct ids, each kept.
TEST_F(Detections, TargetsKeepTheirIdsWhileTheirTracksLive) {
  Provider detector(ns_, "P1", "detector", "u-d", "KD");
  Provider other(ns_, "P2", "other", "u-o", "KO");
  constexpr std::uint64_t spare = stanag_interface::vmti::TrackTargetIds::kUntrackedIdBase;
  // The id of the target with `tracker` text of the frame, 0 when there is none.
  const auto idOf = [](const VmtiFrame& frame, std::uint16_t algorithm, const char* tracker) {
    for (const VmtiTarget& t : frame.targets) {
      if (t.algorithm_id == algorithm && t.tracker_text == std::optional<std::string>(tracker))
        return t.target_id;
    }
    return std::uint64_t{0};
  };
  const auto algorithmOf = [](const VmtiFrame& frame, const char* name) {
    for (const auto& a : frame.algorithms) {
      if (a.name == name) return a.id;
    }
    return std::uint16_t{0};
  };
  std::uint64_t id = 1;
  detector.write(id, R"({"detections":[{"tracker_id":-1},{"tracker_id":1}]})");
  other.write(id, R"({"detections":[]})");
  VmtiFrame frame = read(id);
  EXPECT_EQ(idOf(frame, algorithmOf(frame, "detector"), "tracker:1"), 1u);

  // The other provider's track 1 arrives: it gets the next free id, the detector's keeps 1.
  for (++id; id <= 5; ++id) {
    detector.write(id, R"({"detections":[{"tracker_id":-1},{"tracker_id":-1},{"tracker_id":1}]})");
    other.write(id, R"({"detections":[{"tracker_id":1},{"tracker_id":0}]})");
    frame = read(id);
    SCOPED_TRACE(id);
    EXPECT_EQ(idOf(frame, algorithmOf(frame, "detector"), "tracker:1"), 1u);
    EXPECT_EQ(idOf(frame, algorithmOf(frame, "other"), "tracker:1"), 2u);
    EXPECT_GE(idOf(frame, algorithmOf(frame, "other"), "tracker:0"), spare);
    for (const VmtiTarget& t : frame.targets) {
      if (!t.tracker_text) {
        EXPECT_GE(t.target_id, spare) << "an untracked box took a track's number";
      }
    }
  }
  // The detector's track ends: the other's track 1 keeps 2, it does not move up to 1.
  for (; id <= 50; ++id) {
    detector.write(id, R"({"detections":[{"tracker_id":-1}]})");
    other.write(id, R"({"detections":[{"tracker_id":1}]})");
    frame = read(id);
    ASSERT_EQ(idOf(frame, algorithmOf(frame, "other"), "tracker:1"), 2u) << id;
  }
  // Long after, a new track 1 of the detector gets its number again.
  detector.write(id, R"({"detections":[{"tracker_id":1}]})");
  other.write(id, R"({"detections":[{"tracker_id":1}]})");
  frame = read(id);
  EXPECT_EQ(idOf(frame, algorithmOf(frame, "detector"), "tracker:1"), 1u);
  EXPECT_EQ(idOf(frame, algorithmOf(frame, "other"), "tracker:1"), 2u);
}

TEST_F(Detections, ProvidersLookBackTenPicturesOfTheCamera) {
  // The camera's pictures are every second id (the composed pictures take the others), as the
  // node's history of the ids it saw gives them.
  FrameHistory history;
  std::vector<std::uint64_t> camera;
  for (std::uint64_t id = 60; id <= 100; id += 2) camera.push_back(id);
  std::vector<std::uint64_t> earlier;
  for (std::uint64_t id : camera) earlier = history.advance(id);
  ASSERT_EQ(earlier.size(), 10u);
  EXPECT_EQ(earlier.front(), 98u);
  EXPECT_EQ(earlier.back(), 80u);

  Provider recent(ns_, "P1", "recent", "u-r", "KR");
  Provider tenBack(ns_, "P2", "ten back", "u-t", "KT");
  Provider stale(ns_, "P3", "stale", "u-s", "KS");
  Provider composed(ns_, "P4", "composed", "u-c", "KC");
  recent.write(94, R"({"detections":[{"x":1}]})");
  tenBack.write(80, R"({"detections":[{"x":2}]})");   // 20 ids, 10 pictures back
  stale.write(78, R"({"detections":[{"x":3}]})");     // 11 pictures back
  composed.write(99, R"({"detections":[{"x":4}]})");  // an id of no picture of the camera
  recent.write(98, R"({"other":1})");                 // no "detections": as good as nothing
  VmtiFrame frame = read(100, earlier);
  std::vector<std::string> names;
  for (const auto& a : frame.algorithms) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"recent", "ten back"}));
  EXPECT_EQ(frame.targets.size(), 2u);

  // Ids that started again lower forget the earlier ones: picture 1 looks back nowhere.
  EXPECT_TRUE(history.advance(1).empty());
  stale.write(1, R"({"detections":[{"x":3}]})");
  frame = read(3, history.advance(3));
  ASSERT_EQ(frame.algorithms.size(), 1u);
  EXPECT_EQ(frame.algorithms[0].name, "stale");
  EXPECT_EQ(read(1, std::vector<std::uint64_t>{}).algorithms.size(), 1u) << "its own payload";
}

TEST_F(Detections, ProvidersShareAnEntryByIdentity) {
  // Two inputs of one producer instance, one nameless input, one empty list, another type.
  Provider a1(ns_, "P1", "tracker", "same", "K1");
  Provider a2(ns_, "P2", "tracker", "same", "K2");
  Provider named(ns_, "P3", "", "", "K3");
  Provider quiet(ns_, "P4", "idle", "u-idle", "K4");
  Provider other(ns_, "P5", "segmenter", "u-seg", "K5", "detection.v1.extra");
  a1.write(4, R"({"detections":[{"score":0.2}]})");
  a2.write(4, R"({"detections":[{"score":0.6},{"score":1.0}]})");
  named.write(4, R"({"detections":[1,"x",{"score":0.5}]})");
  quiet.write(4, R"({"detections":[]})");
  other.write(4, R"({"detections":[{"score":0.9}]})");
  const VmtiFrame frame = read(4);
  EXPECT_EQ(frame.targets.size(), 4u);
  std::vector<std::string> names;
  for (const auto& a : frame.algorithms) names.push_back(a.name);
  // In the order the layer lists the providers (by provider name); the nameless one by provider.
  ASSERT_EQ(names, (std::vector<std::string>{"tracker", "P3", "idle"}));
  EXPECT_EQ(frame.algorithms[0].id, 1u);
  EXPECT_NEAR(frame.algorithms[0].confidence, (0.2 + 0.6 + 1.0) / 3, 1e-12);
  EXPECT_EQ(frame.algorithms[1].id, 2u);
  EXPECT_EQ(frame.algorithms[1].version, "");
  EXPECT_EQ(frame.targets[3].algorithm_id, 2u);
  EXPECT_EQ(frame.algorithms[2].id, 3u);
  EXPECT_DOUBLE_EQ(frame.algorithms[2].confidence, 0.0);
}

TEST_F(Detections, DetectionsThatAreNotAListContributeNothing) {
  Provider odd(ns_, "AlgoManager", "odd", "u-o", "K");
  odd.write(9, R"({"detections":{"x":1}})");
  odd.write(8, R"({"detections":[{"x":1}]})");  // not looked for: picture 9 has "detections"
  const VmtiFrame frame = read(9);
  EXPECT_TRUE(frame.targets.empty());
  EXPECT_TRUE(frame.algorithms.empty());
}

TEST_F(Detections, AFrameEncodesAtMostTheTargetCap) {
  Provider busy(ns_, "Remote", "flood", "u-f", "K");
  std::string list;
  for (int i = 0; i < 300; ++i) list += std::string(i ? "," : "") + R"({"score":1})";
  busy.write(2, R"({"detections":[)" + list + "]}");
  const VmtiFrame frame = read(2);
  EXPECT_EQ(frame.targets.size(), stanag_interface::registry::kMaxTargetsPerFrame);
  EXPECT_EQ(frame.num_targets_reported, 256u);
  EXPECT_EQ(frame.total_targets_detected, 300u);
}

TEST_F(Detections, ANewProviderIsSeenOnceTheLayerReportsIt) {
  Provider first(ns_, "P1", "a", "u-a", "KA");
  first.write(1, R"({"detections":[{}]})");
  ASSERT_EQ(read(1).algorithms.size(), 1u);  // the cache now holds one provider

  Provider later(ns_, "P2", "b", "u-b", "KB");
  std::size_t seen = 0;
  for (std::uint64_t id = 2; id < 200 && seen < 2; ++id) {  // the notification is asynchronous
    first.write(id, R"({"detections":[{}]})");
    later.write(id, R"({"detections":[{}]})");
    seen = read(id).algorithms.size();
    if (seen < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen, 2u);
}

struct Unconvertible {
  int value = 0;
};

TEST_F(Detections, AFailingConversionReachesTheCaller) {
  SwAny::registerMetaType<Unconvertible>();
  SwAny::registerConversion<Unconvertible, SwJsonObject>(
      [](const Unconvertible&) -> SwJsonObject { throw std::runtime_error("cannot convert"); });
  Provider odd(ns_, "Remote", "odd", "u-o", "K");
  odd.writeValue(3, SwAny::from(Unconvertible{}));
  EXPECT_THROW(reader_->readFrame(3, {}), std::runtime_error);
  odd.write(4, R"({"detections":[{}]})");
  EXPECT_EQ(read(4).targets.size(), 1u) << "the reader works on after the failure";
}

}  // namespace
