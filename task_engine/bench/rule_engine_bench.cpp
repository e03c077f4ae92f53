// rule_engine_bench: cost of the sandboxed script backend and of the stream rules.
//
// 1. The condition "arg_0 > 5 && arg_1 < 3" evaluated through JsBackend (deadline armed, capped
//    allocator, protected call) against the same evaluation on Debian's packaged libduktape in
//    the same run, driven the same way (see PackagedDuktape). Rounds alternate between them;
//    medians are printed. Target: ratio at most 1.2.
// 2. One array of 200 items run through 20 stream rules (conditions, computed values, delays).
//    Target: under 0.3 ms per array.

#include <duktape.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "task_engine/device_message_cache.hpp"
#include "task_engine/js/js_backend.hpp"
#include "task_engine/native_functions.hpp"
#include "task_engine/stream_manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using task_engine::js::JsBackend;
using task_engine::js::JsExpr;
using task_engine::js::JsValue;

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 100000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// The packaged library, driven the way the backend drives its own copy: the function anchored
// in the heap stash, pushed by its heap pointer (as the backend does) or looked up in the stash
// by index (as the binding describes it), two positional arguments, a protected call, the truth
// value, a mutex and a compacting collection every 1024 calls.
class PackagedDuktape {
 public:
    enum class Fetch { HeapPointer, StashLookup, Bare };

    explicit PackagedDuktape(Fetch fetch) : fetch_(fetch) {
        ctx_ = duk_create_heap_default();
        duk_push_heap_stash(ctx_);
        duk_push_array(ctx_);
        const char* source =
            "function(){'use strict';return (arguments[0] > 5 && arguments[1] < 3);}";
        duk_compile_string(ctx_, DUK_COMPILE_FUNCTION, source);
        function_ = duk_get_heapptr(ctx_, -1);
        duk_put_prop_index(ctx_, -2, 0);
        duk_put_prop_string(ctx_, -2, "exprs");
        duk_pop(ctx_);
    }
    ~PackagedDuktape() { duk_destroy_heap(ctx_); }

    bool eval(double a, double b) {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        if (fetch_ != Fetch::Bare) {
            lock.lock();
        }
        const duk_idx_t top = duk_get_top(ctx_);
        if (fetch_ == Fetch::StashLookup) {
            duk_push_heap_stash(ctx_);
            duk_get_prop_string(ctx_, -1, "exprs");
            duk_get_prop_index(ctx_, -1, 0);
        } else {
            duk_push_heapptr(ctx_, function_);
        }
        duk_push_number(ctx_, a);
        duk_push_number(ctx_, b);
        bool result = false;
        if (duk_pcall(ctx_, 2) == DUK_EXEC_SUCCESS) {
            result = duk_to_boolean(ctx_, -1) != 0;
        }
        duk_set_top(ctx_, top);
        if (fetch_ != Fetch::Bare && ++calls_ >= 1024) {
            calls_ = 0;
            duk_gc(ctx_, DUK_GC_COMPACT);
        }
        return result;
    }

 private:
    duk_context* ctx_ = nullptr;
    void* function_ = nullptr;
    std::mutex mutex_;
    Fetch fetch_;
    unsigned calls_ = 0;
};

template <class Fn>
double nsPerCall(Fn&& fn) {
    const auto start = Clock::now();
    int hits = 0;
    for (int i = 0; i < kCallsPerRound; ++i) {
        hits += fn(i) ? 1 : 0;
    }
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (hits != kCallsPerRound / 2) {
        std::printf("unexpected result count %d\n", hits);
    }
    return elapsed / kCallsPerRound;
}

void benchCondition() {
    JsBackend backend;
    JsExpr expr;
    if (!backend.compile("arg_0 > 5 && arg_1 < 3", true, expr)) {
        std::printf("compile failed\n");
        return;
    }
    const std::vector<JsValue> yes{JsValue::number(7), JsValue::number(1)};
    const std::vector<JsValue> no{JsValue::number(2), JsValue::number(1)};
    PackagedDuktape pointer(PackagedDuktape::Fetch::HeapPointer);
    PackagedDuktape lookup(PackagedDuktape::Fetch::StashLookup);
    PackagedDuktape bare(PackagedDuktape::Fetch::Bare);

    std::vector<double> sandboxed, viaPointer, viaLookup, viaBare;
    for (int round = 0; round < kRounds; ++round) {
        sandboxed.push_back(nsPerCall([&](int i) {
            bool out = false;
            backend.eval_bool(expr, (i & 1) ? yes : no, out);
            return out;
        }));
        viaPointer.push_back(
            nsPerCall([&](int i) { return pointer.eval((i & 1) ? 7.0 : 2.0, 1.0); }));
        viaLookup.push_back(
            nsPerCall([&](int i) { return lookup.eval((i & 1) ? 7.0 : 2.0, 1.0); }));
        viaBare.push_back(nsPerCall([&](int i) { return bare.eval((i & 1) ? 7.0 : 2.0, 1.0); }));
    }
    const double s = median(sandboxed);
    const double p = median(viaPointer);
    const double l = median(viaLookup);
    std::printf("condition 'arg_0 > 5 && arg_1 < 3', %d rounds of %d calls (medians)\n", kRounds,
                kCallsPerRound);
    std::printf("  sandboxed backend (deadline armed)            %8.1f ns/call\n", s);
    std::printf("  packaged libduktape, heap pointer             %8.1f ns/call\n", p);
    std::printf("  packaged libduktape, stash lookup             %8.1f ns/call\n", l);
    std::printf("  packaged libduktape, bare pcall (no lock/GC)  %8.1f ns/call\n", median(viaBare));
    std::printf("  ratio sandboxed / packaged heap pointer       %8.2f  (target <= 1.20)\n", s / p);
    std::printf("  ratio sandboxed / packaged stash lookup       %8.2f\n", s / l);
}

std::string streamRules(int count) {
    std::string rules = "{\"streams\": [";
    for (int i = 0; i < count; ++i) {
        const int device = 16 + (i % 4);
        const std::string packet = std::to_string(128 + (i % 5));
        rules += std::string(i ? "," : "") +
                 R"({"src": {"input_topic": "/bench/in", "deviceId": )" + std::to_string(device) +
                 R"(, "packetId": )" + packet +
                 R"(, "stringKey": ["PanPos", "TiltPos"], "match_mode": "any"},
            "actions": [
              {"when": "arg_0 > -1000", "output_topics": "/bench/out",
               "output_msg": {"deviceId": 200, "packetId": 1, "stringKey": ["pan", "tilt"],
                              "value": ["arg_0 * 0.01", "arg_1 * 0.01"]}},
              {"delay": 50, "output_topics": ["/bench/late"],
               "output_msg": {"deviceId": 200, "packetId": 2, "stringKey": "ok", "value": true}}
            ]})";
    }
    return rules + "]}";
}

void benchArray() {
    task_engine::StreamManager manager([](const std::string&) {});
    SwJsonDocument document;
    SwString error;
    document.loadFromJson(SwString(streamRules(20)), error);
    if (!manager.parseConfig(document.object()) || manager.getRuleCount() != 20) {
        std::printf("rule file refused\n");
        return;
    }
    auto cache = std::make_shared<task_engine::DeviceMessageCache>();
    task_engine::native_functions::registerTaskEngineNatives(*manager.jsBackend(), cache);

    device_linker::msg::DeviceMessageArray array;
    for (int i = 0; i < 200; ++i) {
        device_linker::msg::DeviceMessage item;
        item.device_id = 16 + static_cast<unsigned>(i % 8);
        item.message_id = 128 + static_cast<unsigned>(i % 5);
        item.key = (i % 3 == 0) ? "PanPos" : (i % 3 == 1) ? "TiltPos" : "Zoom";
        item.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
        item.value.integer_value = i * 10;
        array.messages.push_back(item);
    }
    const auto& rules = manager.topicRules().at("/bench/in");
    std::vector<double> times;
    std::size_t produced = 0;
    for (int run = 0; run < 2000; ++run) {
        const auto start = Clock::now();
        cache->saveMessages(array.messages);
        task_engine::StreamActionResult result;
        task_engine::runStreamRules(rules, array, result);
        auto routes = manager.processReqIdRoutes("/bench/in", array);
        result.append(std::move(routes));
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        produced = result.immediate["/bench/out"].messages.size() + result.delayed.size();
    }
    std::printf("one array of 200 items through 20 stream rules (%zu outputs), 2000 runs\n",
                produced);
    std::printf("  median %.1f us, p99 %.1f us  (target < 300 us; budget 3000 us)\n", median(times),
                percentile(times, 0.99));
}

}  // namespace

int main() {
    benchCondition();
    benchArray();
    return 0;
}
