#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

using vision::VisionPicture;
using vision::VisionPicturePool;
using vision::VisionPicturePoolConfig;
using vision::VisionPictureRegistry;

namespace {

VisionPicturePoolConfig configFor(uint32_t count, const std::string& name) {
  return {count, std::min<uint32_t>(2 * count, 256), std::max<uint32_t>(count / 4, 1), 2000, 2000,
          name};
}

void expectBalanced(const VisionPicturePool& pool) {
  const auto s = pool.stats();
  EXPECT_EQ(s.free + s.inUse, s.capacity);
}

TEST(VisionPicturePool, ExhaustionFailsCleanlyAndReleaseRefills) {
  VisionPicturePool pool;
  EXPECT_FALSE(pool.acquireWritable()) << "not configured";
  EXPECT_FALSE(pool.configure(64, 32, configFor(0, "zero")));
  EXPECT_FALSE(pool.configure(63, 32, configFor(2, "odd")));
  ASSERT_TRUE(pool.configure(64, 32, configFor(2, "/cam:capture_output")));
  EXPECT_EQ(pool.capacity(), 2u);
  EXPECT_EQ(pool.width(), 64u);
  EXPECT_EQ(pool.height(), 32u);

  auto a = pool.acquireWritable();
  auto b = pool.acquireWritable();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.acquireWritable()) << "third acquire of a pool of two";
  EXPECT_EQ(pool.stats().inUse, 2u);
  EXPECT_EQ(pool.stats().free, 0u);
  expectBalanced(pool);

  a->setTimestamp(5);
  a.reset();
  auto c = pool.acquireWritable();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->getTimestamp(), 0u) << "a recycled surface comes as a fresh picture";
  EXPECT_EQ(pool.capacity(), 2u) << "the pool never grows";
  expectBalanced(pool);
}

TEST(VisionPicturePool, AbandonWhileHeldFreesOnReleaseWithoutReturning) {
  auto pool = std::make_unique<VisionPicturePool>();
  ASSERT_TRUE(pool->configure(64, 32, configFor(2, "p")));
  auto held = pool->acquireWritable();
  ASSERT_TRUE(held);
  pool->abandon();
  EXPECT_EQ(pool->stats().capacity, 0u);
  EXPECT_FALSE(pool->acquireWritable());
  held->lumaData()[0] = 1;  // still usable memory
  ASSERT_TRUE(pool->configure(64, 32, configFor(1, "again")));
  held.reset();  // belongs to the old generation: must not join the new pool
  EXPECT_EQ(pool->stats().free, 1u);
  expectBalanced(*pool);

  auto outlives = pool->acquireWritable();
  pool.reset();  // pool destroyed first
  ASSERT_TRUE(outlives);
  outlives.reset();  // released after the pool is gone
}

TEST(VisionPicturePool, CloneCopiesIntoAPooledPictureOfTheSameSize) {
  VisionPicturePool pool;
  ASSERT_TRUE(pool.configure(32, 16, configFor(1, "c")));
  auto src = VisionPicture::create(32, 16);
  src->lumaData()[3] = 77;
  src->setTimestamp(9);
  auto copy = pool.clone(*src);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->lumaData()[3], 77);
  EXPECT_EQ(copy->getTimestamp(), 9u);
  EXPECT_FALSE(pool.clone(*src)) << "exhausted";
  copy.reset();
  EXPECT_FALSE(pool.clone(*VisionPicture::create(16, 16))) << "size mismatch";
}

TEST(VisionPicturePool, StatsReportTheOldestHold) {
  VisionPicturePool pool;
  ASSERT_TRUE(pool.configure(16, 16, configFor(3, "s")));
  auto a = pool.acquireWritable();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto b = pool.acquireWritable();
  const auto s = pool.stats();
  EXPECT_EQ(s.inUse, 2u);
  EXPECT_GE(s.oldestHoldMs, 20u);
}

TEST(VisionPictureRegistry, NamespacesAreNormalisedAndSeparate) {
  EXPECT_EQ(&VisionPictureRegistry::instance(""), &VisionPictureRegistry::instance("/"));
  EXPECT_EQ(&VisionPictureRegistry::instance("ns_a"), &VisionPictureRegistry::instance("/ns_a/"));
  EXPECT_NE(&VisionPictureRegistry::instance("/ns_a"), &VisionPictureRegistry::instance("/ns_b"));
  EXPECT_EQ(VisionPictureRegistry::instance("x//").name(), "/x");
}

TEST(VisionPictureRegistry, IdsIncreaseNeverZeroAndExpireWithTheLastHolder) {
  auto& reg = VisionPictureRegistry::instance("/test_ids");
  reg.setRetainedUnpooledCount(0);
  VisionPicturePool pool;
  ASSERT_TRUE(pool.configure(16, 16, configFor(4, "ids")));
  EXPECT_EQ(reg.add(nullptr), 0u);
  auto a = pool.acquireWritable();
  auto b = pool.acquireWritable();
  const uint64_t ida = reg.add(a);
  const uint64_t idb = reg.add(b);
  EXPECT_GT(ida, 0u);
  EXPECT_EQ(idb, ida + 1) << "consecutive for one source";
  EXPECT_EQ(reg.get(ida), a);
  EXPECT_FALSE(reg.get(0));
  EXPECT_FALSE(reg.get(idb + 1000));

  a.reset();
  EXPECT_FALSE(reg.get(ida)) << "expired once its last holder let go";
  auto again = pool.acquireWritable();  // may reuse a's surface
  const uint64_t idc = reg.add(again);
  EXPECT_GT(idc, idb);
  EXPECT_FALSE(reg.get(ida)) << "an old id never names the recycled surface";

  auto detached = reg.cloneDetachedAuto(idb);
  ASSERT_TRUE(detached);
  EXPECT_NE(detached, b);
  EXPECT_FALSE(reg.cloneDetachedAuto(ida));

  reg.purgeAll();
  EXPECT_FALSE(reg.get(idb)) << "purged while still held";
  EXPECT_GT(reg.add(b), idc) << "ids keep increasing after a purge";
}

TEST(VisionPictureRegistry, UnpooledPicturesStayResolvableForARetentionWindow) {
  auto& reg = VisionPictureRegistry::instance("/test_retain");
  reg.setRetainedUnpooledCount(3);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(reg.add(VisionPicture::create(16, 16)));
  EXPECT_FALSE(reg.get(ids[0]));
  EXPECT_FALSE(reg.get(ids[1]));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(reg.get(ids[i])) << i;
  reg.setRetainedUnpooledCount(0);
  EXPECT_FALSE(reg.get(ids[4]));
}

// Producers register and drop pooled pictures while consumers resolve them: no id is handed
// out twice, a resolved picture is always whole, and the pool balances at the end.
TEST(VisionPictureRegistry, ConcurrentProducersAndConsumers) {
  auto& reg = VisionPictureRegistry::instance("/test_concurrent");
  reg.setRetainedUnpooledCount(0);
  VisionPicturePool pool;
  ASSERT_TRUE(pool.configure(16, 16, configFor(8, "conc")));
  std::atomic<uint64_t> lastId{0};
  std::atomic<bool> stop{false};
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      uint64_t previous = 0;
      for (int i = 0; i < 2000; ++i) {
        auto pic = pool.acquireWritable();
        if (!pic) continue;
        pic->setTimestamp(static_cast<uint64_t>(i) + 1);
        const uint64_t id = reg.add(pic);
        if (id <= previous) duplicates++;
        previous = id;
        lastId.store(id);
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const uint64_t id = lastId.load();
        for (uint64_t d = 0; d < 4 && d < id; ++d) {
          if (auto pic = reg.get(id - d)) {
            EXPECT_EQ(pic->width(), 16u);
          }
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(duplicates.load(), 0);
  const auto s = pool.stats();
  EXPECT_EQ(s.free, s.capacity);
  EXPECT_EQ(reg.size(), 0u) << "every entry expired";
}

}  // namespace
