// Threads that build the first variants of a process at the same moment run the built-in
// set-up once, and every one of them sees it complete.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SwAny.h"

TEST(SwRegistryFirstUse, ConcurrentFirstConstructionsRunTheSetUpOnce) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> converted{0};
    ASSERT_EQ(SwAny::registrySetUpCount(), 0);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            const SwAny text(SwString(std::to_string(t)));
            if (text.canConvert("i") && text.convert("i").get<int>() == t) converted.fetch_add(1);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(SwAny::registrySetUpCount(), 1);
    EXPECT_EQ(converted.load(), kThreads);
}
