// The device message cache and the script function getMsg that reads it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "task_engine/device_message_cache.hpp"
#include "task_engine/js/js_backend.hpp"
#include "task_engine/native_functions.hpp"
#include "test_support.hpp"

namespace {

using task_engine::DeviceMessageCache;
using task_engine::js::JsBackend;
using task_engine::js::JsExpr;
using task_engine::js::JsValue;
using task_engine::native_functions::registerTaskEngineNatives;
using namespace task_engine_test;

TEST(DeviceMessageCache, KeysOnTheLow16BitsAndKeepsTheLatestMessage) {
    DeviceMessageCache cache;
    cache.saveMessages({item(0x10010, 133, "zoom", pvInt(1)), item(0x10, 133, "zoom", pvInt(2))});
    EXPECT_EQ(cache.size(), 1u);
    const auto stored = cache.getMsg(0x10, 133, "zoom");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->device_id, 0x10u);
    EXPECT_EQ(stored->value.integer_value, 2);
    cache.saveMessage(item(0x10010, 133, "zoom", pvInt(3)));
    EXPECT_EQ(cache.getMsg(0x10, 133, "zoom")->device_id, 0x10010u);
    EXPECT_FALSE(cache.getMsg(0x10, 133, "Zoom"));

    // The form with explicit ids files each element under them, with its own key and ids.
    cache.saveMessages(7, 8, {item(1, 2, "a", pvBool(true))});
    ASSERT_TRUE(cache.getMsg(7, 8, "a"));
    EXPECT_EQ(cache.getMsg(7, 8, "a")->device_id, 1u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

// Every key a sender puts on a rule's topic lands in the cache: it is bounded in keys and bytes,
// made-up keys cannot push out known ones, and only values older than the age limit give way to
// new keys; an old value is still served (linkers send values only when they change).
TEST(DeviceMessageCache, IsBoundedInKeysBytesAndAge) {
    std::vector<std::string> refusals;
    DeviceMessageCache::Limits limits;
    limits.maxEntries = 3;
    limits.maxBytes = 64 * 1024;
    limits.maxAge = std::chrono::milliseconds(200);
    DeviceMessageCache cache(limits, [&](const std::string& text) { refusals.push_back(text); });

    // A flood of new keys: the first three stay and keep updating, the rest are refused, one
    // report per store call.
    std::vector<DeviceMessage> flood;
    for (int i = 0; i < 1000; ++i) {
        flood.push_back(item(1, 2, "k" + std::to_string(i), pvInt(i)));
    }
    cache.saveMessages(flood);
    EXPECT_EQ(cache.size(), 3u);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0],
              "device value cache full (3 keys, 65536 bytes): 997 value(s) not kept, the first "
              "1/2/k3");
    cache.saveMessage(item(1, 2, "k0", pvInt(-1)));
    EXPECT_EQ(cache.getMsg(1, 2, "k0")->value.integer_value, -1);
    EXPECT_FALSE(cache.getMsg(1, 2, "k3"));

    // A value too large for the byte bound removes its key rather than leave the old value.
    cache.saveMessage(item(1, 2, "k1", pvString(std::string(80 * 1024, 'x'))));
    EXPECT_FALSE(cache.getMsg(1, 2, "k1"));
    EXPECT_EQ(refusals.size(), 2u);
    cache.saveMessage(item(1, 2, "k3", pvInt(3)));
    EXPECT_EQ(cache.getMsg(1, 2, "k3")->value.integer_value, 3);

    // Past the age limit the values are still served; new keys then take the room of the
    // oldest ones (k2 was stored first, then k0, then k3). The node's own entry stays.
    cache.saveOwnMessage(item(0, 0, "gimbalConnected", pvInt(1)));
    std::this_thread::sleep_for(limits.maxAge + std::chrono::milliseconds(50));
    EXPECT_EQ(cache.getMsg(1, 2, "k0")->value.integer_value, -1);
    cache.saveMessage(item(1, 2, "k3", pvInt(33)));  // refreshed: young again
    cache.saveMessages({item(5, 5, "a", pvInt(1)), item(5, 5, "b", pvInt(2))});
    EXPECT_EQ(cache.getMsg(5, 5, "a")->value.integer_value, 1);
    EXPECT_EQ(cache.getMsg(5, 5, "b")->value.integer_value, 2);
    EXPECT_FALSE(cache.getMsg(1, 2, "k2"));
    EXPECT_FALSE(cache.getMsg(1, 2, "k0"));
    EXPECT_EQ(cache.getMsg(1, 2, "k3")->value.integer_value, 33);
    ASSERT_TRUE(cache.getMsg(0, 0, "gimbalConnected"));
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(refusals.size(), 2u);
    // Nothing old is left: the next new key is refused.
    cache.saveMessage(item(5, 5, "c", pvInt(3)));
    EXPECT_FALSE(cache.getMsg(5, 5, "c"));
    EXPECT_EQ(refusals.size(), 3u);
}

class GetMsg : public ::testing::Test {
 protected:
    void SetUp() override { ASSERT_TRUE(registerTaskEngineNatives(backend_, cache_)); }

    // The value of `text` as "type:value", or "fails".
    std::string eval(const std::string& text) {
        JsExpr expr;
        if (!backend_.compile(text, false, expr)) return "does not compile";
        JsValue out;
        if (!backend_.eval_value(expr, {}, out)) return "fails";
        switch (out.type) {
            case JsValue::Type::Null:
                return "null";
            case JsValue::Type::Number:
                return "number:" + std::to_string(out.number_value);
            case JsValue::Type::String:
                return "string:" + out.string_value;
            case JsValue::Type::Bool:
                return out.bool_value ? "bool:true" : "bool:false";
            case JsValue::Type::Undefined:
                return "undefined";
        }
        return "?";
    }

    JsBackend backend_;
    std::shared_ptr<DeviceMessageCache> cache_ = std::make_shared<DeviceMessageCache>();
};

TEST_F(GetMsg, ReturnsTheCachedValueByType) {
    const struct {
        ParameterValue value;
        const char* expected;
    } cases[] = {
        {pvInt(7), "number:7.000000"}, {pvDouble(2.5), "number:2.500000"},
        {pvString("7"), "string:7"},   {pvBool(true), "bool:true"},
        {pvBytes(), "null"},           {ParameterValue(), "null"},
    };
    for (const auto& c : cases) {
        cache_->saveMessages({item(16, 133, "zoom", c.value)});
        EXPECT_EQ(eval("getMsg(16, 133, 'zoom')"), c.expected);
    }
    EXPECT_EQ(eval("getMsg(16, 133, 'other')"), "null");
}

TEST_F(GetMsg, ConvertsIdsAndChecksArguments) {
    cache_->saveMessages({item(16, 1, "k", pvInt(16)), item(0, 1, "k", pvInt(0)),
                          item(0xFFFF, 1, "k", pvInt(65535))});
    EXPECT_EQ(eval("getMsg(16.9, 1, 'k')"), "number:16.000000");
    EXPECT_EQ(eval("getMsg(-1, 1, 'k')"), "number:0.000000");
    EXPECT_EQ(eval("getMsg(NaN, 1, 'k')"), "number:0.000000");
    // Above the 32-bit range: the largest id, whose low 16 bits are 0xFFFF.
    EXPECT_EQ(eval("getMsg(1e12, 1, 'k')"), "number:65535.000000");
    EXPECT_EQ(eval("getMsg(16, 1)"), "fails");
    EXPECT_EQ(eval("getMsg('16', 1, 'k')"), "fails");
    EXPECT_EQ(eval("getMsg(16, 1, 5)"), "fails");
    EXPECT_EQ(eval("typeof getMsg(16, 1, 'k', 'extra')"), "string:number");
}

TEST_F(GetMsg, SeesNewValuesAndAnEmptiedCache) {
    JsExpr expr;
    ASSERT_TRUE(backend_.compile("getMsg(0, 128, 'MODE') == 2", true, expr));
    bool out = true;
    ASSERT_TRUE(backend_.eval_bool(expr, {}, out));
    EXPECT_FALSE(out);
    cache_->saveMessages({item(0, 128, "MODE", pvInt(2))});
    ASSERT_TRUE(backend_.eval_bool(expr, {}, out));
    EXPECT_TRUE(out);
    cache_->clear();
    ASSERT_TRUE(backend_.eval_bool(expr, {}, out));
    EXPECT_FALSE(out);
}

TEST_F(GetMsg, EachBackendReadsItsOwnCache) {
    // Two nodes in one container: registering the second must not redirect the first.
    JsBackend other;
    auto otherCache = std::make_shared<DeviceMessageCache>();
    ASSERT_TRUE(registerTaskEngineNatives(other, otherCache));
    cache_->saveMessages({item(1, 1, "k", pvString("mine"))});
    otherCache->saveMessages({item(1, 1, "k", pvString("theirs"))});
    EXPECT_EQ(eval("getMsg(1, 1, 'k')"), "string:mine");
    JsExpr expr;
    ASSERT_TRUE(other.compile("getMsg(1, 1, 'k')", false, expr));
    JsValue out;
    ASSERT_TRUE(other.eval_value(expr, {}, out));
    EXPECT_EQ(out.string_value, "theirs");
    // And after a reload, on the fresh heap.
    ASSERT_TRUE(backend_.clearCompiledExpressions());
    EXPECT_EQ(eval("getMsg(1, 1, 'k')"), "string:mine");
}

TEST_F(GetMsg, EvaluationsFromSeveralThreadsWhileTheCacheFills) {
    // Subscription callbacks, timers and the watchdog may run on other threads of a container.
    JsExpr expr;
    ASSERT_TRUE(
        backend_.compile("getMsg(1, 1, 'k') === null || getMsg(1, 1, 'k') >= 0", true, expr));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                bool out = false;
                if (!backend_.eval_bool(expr, {}, out) || !out) {
                    ++failures;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            cache_->saveMessages({item(1, 1, "k", pvInt(i))});
            if (i % 500 == 0) {
                cache_->clear();
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
