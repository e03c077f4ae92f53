// The contract's own code: the copy-on-write picture and the payload conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SwJsonArray.h"
#include "render/IRenderPlugin.hpp"
#include "render/RenderPayload.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

// A uniform grey picture: NV12 stores the full luma plane first, 64 * 32 = 2048 bytes, then 1024
// bytes of chroma, where 128 is neutral. One luma byte is thus enough to recognise a copy.
std::shared_ptr<vision::VisionPicture> picture(uint8_t luma) {
  std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2, 128);
  std::fill(nv12.begin(), nv12.begin() + kWidth * kHeight, luma);
  return vision::VisionPicture::fromNv12Host(nv12.data(), kWidth, kHeight, kWidth);
}

// The default size fits picture(); a test passes another size to get a pool that cannot copy it.
std::shared_ptr<vision::VisionPicturePool> pool(uint32_t width = kWidth,
                                                uint32_t height = kHeight) {
  auto p = std::make_shared<vision::VisionPicturePool>();
  vision::VisionPicturePoolConfig config;
  config.capacity = 2;
  EXPECT_TRUE(p->configure(width, height, config));
  return p;
}

// Attempts a write and returns the error text. Success gives "no error", which matches none of the
// expected messages, and an exception other than std::runtime_error escapes and fails the test.
std::string errorOf(LazyDetachedPicture& view) {
  try {
    view.ensureWritablePicShared();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(LazyDetachedPicture, ReadsTheSourceUntilTheFirstWriteThenOneCopy) {
  LazyDetachedPicture view;
  const auto source = picture(10);
  const auto copies = pool();
  // The empty namespace is stored as "/", checked on the next line.
  view.setSource("", 7, source, copies, nullptr);
  EXPECT_EQ(view.sourceNamespace, "/");
  EXPECT_EQ(view.readablePicture(), source);
  EXPECT_FALSE(view.hasWritable());
  // Reading takes nothing from the pool; a picture is in use only after the first write request.
  EXPECT_EQ(copies->stats().inUse, 0u);

  const auto first = view.ensureWritablePicShared();
  ASSERT_TRUE(first);
  EXPECT_NE(first, source);
  // Later write requests return the same copy, so the pool still counts one picture in use.
  EXPECT_EQ(view.ensureWritablePicShared(), first);
  EXPECT_EQ(view.readablePicture(), first);
  EXPECT_EQ(copies->stats().inUse, 1u);
  EXPECT_EQ(first->lumaData()[0], 10);
  // Writes to the copy must not reach the source, which other holders may still be reading.
  first->lumaData()[0] = 200;
  EXPECT_EQ(source->lumaData()[0], 10);

  // A new source drops the earlier copy.
  view.setSource("/cam", 8, source, copies, nullptr);
  // The test still holds the old copy through first; it is the view that lets go of it.
  EXPECT_FALSE(view.hasWritable());
  EXPECT_EQ(view.readablePicture(), source);
}

TEST(LazyDetachedPicture, WriteFailuresNameTheirCause) {
  LazyDetachedPicture empty;
  EXPECT_EQ(errorOf(empty), "LazyDetachedPicture has no source picture");
  // The inner try checks the text and rethrows, because EXPECT_THROW checks just the type and has
  // to see the exception itself.
  EXPECT_THROW(
      {
        try {
          empty.readablePicture();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "LazyDetachedPicture has no readable picture");
          throw;
        }
      },
      std::runtime_error);

  LazyDetachedPicture noId;
  // Source and pool are both usable here, so id 0 is the one possible cause.
  noId.setSource("/", 0, picture(1), pool(), nullptr);
  EXPECT_EQ(errorOf(noId), "LazyDetachedPicture has no source picture id");

  // The slave view: no pool, no materializer.
  LazyDetachedPicture slave;
  // Setting a source that cannot be copied is accepted; the failure comes with the write request.
  slave.setSource("/cam1", 3, picture(1), nullptr, nullptr);
  EXPECT_EQ(errorOf(slave), "LazyDetachedPicture cloneDetached failed");

  LazyDetachedPicture nothingMade;
  // A materializer that returns null ends in the same error as having none.
  nothingMade.setSource("/", 3, picture(1), nullptr,
                        [](const std::string&, uint64_t) { return nullptr; });
  EXPECT_EQ(errorOf(nothingMade), "LazyDetachedPicture cloneDetached failed");
}

TEST(LazyDetachedPicture, FallsBackToTheMaterializerWhenThePoolCannotCopy) {
  // A pool of another size cannot copy the frame; the registry's detached clone can.
  const auto source = picture(33);
  const std::string ns = "/contract_test_materializer";
  // The materializer finds the picture by namespace and id, so it has to be registered under the
  // ns given to setSource.
  const uint64_t id = vision::VisionPictureRegistry::instance(ns).add(source);
  std::vector<std::string> asked;
  LazyDetachedPicture view;
  view.setSource(ns, id, source, pool(kWidth * 2, kHeight * 2),
                 [&](const std::string& fromNs, uint64_t fromId) {
                   asked.push_back(fromNs + "#" + std::to_string(fromId));
                   return vision::VisionPictureRegistry::instance(fromNs).cloneDetachedAuto(fromId);
                 });
  const auto copy = view.ensureWritablePicShared();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->lumaData()[0], 33);
  // Exactly one request, carrying the namespace and id the view was given.
  EXPECT_EQ(asked, (std::vector<std::string>{ns + "#" + std::to_string(id)}));

  view.clear();
  // Empty after clear(), unlike the "/" that setSource makes of an empty namespace.
  EXPECT_EQ(view.sourceNamespace, "");
  EXPECT_EQ(view.sourceId, 0u);
  EXPECT_FALSE(view.materializer);
  EXPECT_THROW(view.readablePicture(), std::runtime_error);
}

// Four threads race for the first write, and each has to get the same picture, not a copy of its
// own.
TEST(LazyDetachedPicture, ConcurrentFirstWritesShareOneCopy) {
  LazyDetachedPicture view;
  view.setSource("/", 5, picture(1), pool(), nullptr);
  // Sized before the threads start: each writes its own slot, so the vector needs no lock, and the
  // slots are read after the joins.
  std::vector<std::shared_ptr<vision::VisionPicture>> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&, i] { seen[i] = view.ensureWritablePicShared(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
}

struct Reading {
  int32_t celsius = 0;
};

// A type without any conversion (its meta-type lets SwAny release it).
struct Opaque {
  int32_t value = 0;
};

// Text counts when it is one whole JSON object, with nothing but blanks after it. Arrays, numbers,
// cut-off text and types without a conversion give an empty object, the same result as a genuinely
// empty one, so callers cannot tell these apart.
TEST(AnyToJsonObject, AcceptsObjectsConversionsAndObjectText) {
  SwAny::registerMetaType<Opaque>();
  SwJsonObject two;
  two["a"] = SwJsonValue(1);
  two["b"] = SwJsonValue("x");
  SwJsonObject one;
  one["a"] = SwJsonValue(1);
  SwJsonArray array;
  array.append(SwJsonValue(1));

  const struct {
    const char* label;
    SwAny payload;
    SwJsonObject expected;
  } cases[] = {
      {"object", SwAny(two), two},
      {"empty object", SwAny(SwJsonObject()), SwJsonObject()},
      {"object text", SwAny("{\"a\": 1}"), one},
      {"object text as std::string", SwAny(std::string("{\"a\": 1}")), one},
      {"trailing blanks", SwAny("{\"a\": 1} \t\r\n"), one},
      {"trailing text", SwAny("{\"a\": 1} x"), SwJsonObject()},
      {"two values", SwAny("{\"a\": 1}{}"), SwJsonObject()},
      {"array text", SwAny("[1, 2]"), SwJsonObject()},
      {"array value", SwAny(array), SwJsonObject()},
      {"bare number", SwAny("12"), SwJsonObject()},
      {"number", SwAny(12), SwJsonObject()},
      {"empty any", SwAny(), SwJsonObject()},
      {"empty string", SwAny(""), SwJsonObject()},
      {"truncated", SwAny("{\"a\": [1, 2"), SwJsonObject()},
      {"type without conversions", SwAny::from(Opaque{4}), SwJsonObject()},
  };
  for (const auto& c : cases) {
    // Unusable payloads must be rejected without printing. Both captures are collected in every
    // round, since gtest allows one capture per stream at a time.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const SwJsonObject result = render_payload::anyToJsonObject(c.payload);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.label;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.label;
    // Comparing the JSON text covers values as well as keys.
    EXPECT_EQ(SwJsonDocument(result).toJson(), SwJsonDocument(c.expected).toJson()) << c.label;
  }
}

TEST(AnyToJsonObject, UsesARegisteredConversion) {
  SwAny::registerMetaType<Reading>();
  SwAny::registerConversion<Reading, SwJsonObject>([](const Reading& r) {
    SwJsonObject object;
    // A reading of 0 leaves the object empty, which the last check needs to reach the fallback; 21
    // gives {"celsius": 21}.
    if (r.celsius != 0) object["celsius"] = SwJsonValue(r.celsius);
    return object;
  });
  const SwJsonObject converted = render_payload::anyToJsonObject(SwAny::from(Reading{21}));
  EXPECT_EQ(converted["celsius"].toInt(), 21);
  // A conversion that gives an empty object falls back to the text form, which has none here.
  EXPECT_TRUE(render_payload::anyToJsonObject(SwAny::from(Reading{0})).empty());
}

}  // namespace
