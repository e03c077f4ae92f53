// Base class of the delivered render plugins: the default input declaration, the per-type view of
// a frame's resolved payloads (built once per frame and shared by every plugin through the
// context's cache) and the one mapping of the output picture that drawing plugins share.
//
// Header code over the plugin contract: every plugin library compiles its own copy, and all of
// it runs on the render worker inside a plugin's render call, so nothing here locks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "SwJsonValue.h"
#include "render/IRenderPlugin.hpp"
#include "render/RenderPayload.hpp"

class RenderBase : public IRenderPlugin {
 public:
  // One requirement per input_types() entry, in order, none asking for the slave picture.
  std::vector<RenderInputRequirement> input_requirements() const override {
    const std::vector<std::string> types = input_types();
    std::vector<RenderInputRequirement> out;
    out.reserve(types.size());
    for (const std::string& type : types) out.push_back(RenderInputRequirement{type, false});
    return out;
  }

  // Merge priority of a producer state; a higher one wins. Unknown states lose to all.
  static int producerStatePriority(int32_t state) {
    switch (state) {
      case kRenderProducerReady:
        return 6;
      case kRenderProducerPending:
        return 5;
      case kRenderProducerFailed:
        return 4;
      case kRenderProducerSkipped:
        return 3;
      case kRenderProducerMissing:
        return 2;
      default:
        return 0;
    }
  }

  // A producer is known by its instance uuid, or by its registry key when the uuid is empty.
  static const std::string& producerKey(const std::string& uuid, const std::string& registryKey) {
    return uuid.empty() ? registryKey : uuid;
  }

  // The view of `type` in the context's cache, built on first use: producers with a status first
  // (order of their first status), then producers with inputs only (sorted by key). Valid until
  // the host empties the cache after a resolve refresh; never kept beyond one render call.
  static RenderProducerTypeView& producerTypeView(const RenderContext& ctx,
                                                  const std::string& type) {
    const auto cached = ctx.producerViews.find(type);
    if (cached != ctx.producerViews.end()) return cached->second;
    RenderProducerTypeView& view = ctx.producerViews[type];
    std::unordered_set<std::string> placed;

    if (ctx.producersByType != nullptr) {
      const auto statuses = ctx.producersByType->find(type);
      if (statuses != ctx.producersByType->end()) {
        for (const RenderProducerStatus& status : statuses->second) {
          const std::string& key = producerKey(status.uuid, status.registryKey);
          if (key.empty()) continue;
          auto stored = view.statusByProducer.find(key);
          if (stored == view.statusByProducer.end()) {
            view.statusByProducer.emplace(key, status);
          } else {
            mergeStatus(stored->second, status);
          }
          if (placed.insert(key).second) view.producers.push_back(key);
        }
      }
    }

    if (ctx.inputsByType != nullptr) {
      const auto inputs = ctx.inputsByType->find(type);
      if (inputs != ctx.inputsByType->end()) {
        std::vector<std::string> fresh;
        for (const RenderInput& input : inputs->second) {
          const std::string& key = producerKey(input.uuid, input.registryKey);
          if (key.empty()) continue;
          view.inputsByProducer[key].push_back(&input);
          if (placed.insert(key).second) fresh.push_back(key);
        }
        std::sort(fresh.begin(), fresh.end());
        view.producers.insert(view.producers.end(), fresh.begin(), fresh.end());
      }
    }
    return view;
  }

  // The first answer `parse` gives for a payload of `type`: producers in the view's order, the
  // inputs of one producer in theirs. `parse` maps one payload object to a std::optional, empty
  // for a payload it does not take; the result is empty when none is taken.
  template <typename Parse>
  static auto firstPayloadOf(const RenderContext& ctx, const std::string& type, Parse&& parse)
      -> decltype(parse(std::declval<const SwJsonObject&>())) {
    const RenderProducerTypeView& view = producerTypeView(ctx, type);
    for (const std::string& key : view.producers) {
      const auto entry = view.inputsByProducer.find(key);
      if (entry == view.inputsByProducer.end()) continue;
      for (const RenderInput* input : entry->second) {
        if (input == nullptr) continue;
        if (auto taken = parse(payloadObject(ctx, *input))) return taken;
      }
    }
    return {};
  }

  // The context's mapping of the output picture for `backend`, made on first use (which makes
  // the output writable). Plugins of one frame with the same backend draw into one mapping; a
  // mapping of another backend is released first. Null when nothing can be drawn on; the
  // copy-on-write errors of the output view count as that too.
  static MappedNV12* acquireMappedTarget(RenderContext& ctx, IRenderBackend* backend) {
    if (backend == nullptr) return nullptr;
    if (mappingValid(ctx)) {
      if (ctx.guardBackend == backend) return &ctx.backendGuard->mapped;
      releaseMappedTarget(ctx);
    }
    std::shared_ptr<vision::VisionPicture> writable;
    try {
      writable = ctx.output.ensureWritablePicShared();
    } catch (const std::exception&) {
      writable.reset();
    }
    ctx.renderTarget = writable ? writable->makeRenderTarget() : nullptr;
    if (!ctx.renderTarget) {
      ctx.guardBackend = nullptr;
      return nullptr;
    }
    IRenderBackend::Guard guard = backend->map(*ctx.renderTarget);
    const MappedNV12& m = guard.mapped;
    if (m.y != nullptr && m.uv != nullptr && m.yPitch > 0 && m.uvPitch > 0) {
      ctx.backendGuard.reset();  // a stale guard is released by its own backend
      ctx.guardBackend = backend;
      ctx.backendGuard.emplace(std::move(guard));
      return &ctx.backendGuard->mapped;
    }
    ctx.renderTarget.reset();
    ctx.guardBackend = nullptr;
    return nullptr;
  }

  // The payload of one input as a JSON object: read for the input's frame (the context's frame
  // when 0) under its registry key; empty without a reader, a key or a payload.
  static SwJsonObject payloadObject(const RenderContext& ctx, const RenderInput& input) {
    if (ctx.payloads == nullptr || !ctx.payloads->read || input.registryKey.empty()) {
      return SwJsonObject();
    }
    const uint64_t frame = input.payloadFrameId != 0 ? input.payloadFrameId : ctx.frameId;
    return render_payload::anyToJsonObject(ctx.payloads->read(frame, input.registryKey));
  }

  // A configuration text as one JSON object: the whole text must be one value (white space may
  // follow) and that value an object; false otherwise, with `out` untouched.
  static bool loadConfigObject(const std::string& text, SwJsonObject& out) {
    SwJsonDocument document;
    SwString error;
    if (!document.loadFromJson(SwString(text), error) || !document.root().isObject()) return false;
    out = document.root().toObject();
    return true;
  }

  // Payload value readers shared by the plugins. A number: integer or floating value, a boolean
  // as 1 or 0, anything else 0.
  static double jsonNumber(const SwJsonValue& v) {
    switch (v.type()) {
      case SwJsonValue::Integer:
        return static_cast<double>(v.intValue());
      case SwJsonValue::Double:
        return v.doubleValue();
      case SwJsonValue::Bool:
        return v.boolValue() ? 1.0 : 0.0;
      default:
        return 0.0;
    }
  }
  // A 32-bit integer: an integer's low 32 bits, a floating value truncated toward zero (and
  // saturated, so that any value from outside converts without undefined behaviour), a boolean as
  // 1 or 0, anything else 0.
  static int32_t jsonInt32(const SwJsonValue& v) {
    switch (v.type()) {
      case SwJsonValue::Integer:
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.intValue())));
      case SwJsonValue::Double: {
        const double d = std::trunc(v.doubleValue());
        if (std::isnan(d)) return 0;
        if (d >= 2147483647.0) return INT32_MAX;
        if (d <= -2147483648.0) return INT32_MIN;
        return static_cast<int32_t>(d);
      }
      case SwJsonValue::Bool:
        return v.boolValue() ? 1 : 0;
      default:
        return 0;
    }
  }
  // One "detection.v1" element as the overlays draw it: its box in pixels (jsonInt32), its ids
  // and score, its labels. The list itself is walked by algo_out::forEachDetection.
  struct PixelDetection {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t class_id = 0;
    int32_t tracker_id = 0;
    float score = 0.0f;
    std::string class_name;
    std::string class_info;
  };
  static PixelDetection pixelDetection(const SwJsonObject& o) {
    PixelDetection d;
    d.x = jsonInt32(o["x"]);
    d.y = jsonInt32(o["y"]);
    d.w = jsonInt32(o["w"]);
    d.h = jsonInt32(o["h"]);
    d.class_id = jsonInt32(o["class_id"]);
    d.tracker_id = jsonInt32(o["tracker_id"]);
    d.score = static_cast<float>(jsonNumber(o["score"]));
    d.class_name = o["class_name"].toString();
    d.class_info = o["class_info"].toString();
    return d;
  }
  // A truth value: a boolean as is, a non-zero number as true, anything else false.
  static bool jsonTruth(const SwJsonValue& v) {
    switch (v.type()) {
      case SwJsonValue::Bool:
        return v.boolValue();
      case SwJsonValue::Integer:
        return v.intValue() != 0;
      case SwJsonValue::Double:
        return v.doubleValue() != 0.0;
      default:
        return false;
    }
  }

  // Drops the context's mapping and render target; a plugin that changes the output picture by
  // other means than the mapping calls it first.
  static void releaseMappedTarget(RenderContext& ctx) {
    ctx.backendGuard.reset();
    ctx.renderTarget.reset();
    ctx.guardBackend = nullptr;
  }

 private:
  static bool mappingValid(const RenderContext& ctx) {
    if (!ctx.backendGuard) return false;
    const MappedNV12& m = ctx.backendGuard->mapped;
    return m.y != nullptr && m.uv != nullptr && m.yPitch > 0 && m.uvPitch > 0;
  }

  // Folds a second status of one producer into the stored one.
  static void mergeStatus(RenderProducerStatus& stored, const RenderProducerStatus& incoming) {
    if (producerStatePriority(incoming.state) > producerStatePriority(stored.state)) {
      stored.state = incoming.state;
    }
    auto fill = [](std::string& into, const std::string& from) {
      if (into.empty()) into = from;
    };
    fill(stored.registryKey, incoming.registryKey);
    fill(stored.payloadKey, incoming.payloadKey);
    fill(stored.provider, incoming.provider);
    fill(stored.producer, incoming.producer);
    fill(stored.uuid, incoming.uuid);
    if (stored.lookbackDepth == 0) stored.lookbackDepth = incoming.lookbackDepth;
    stored.waitMs = std::max(stored.waitMs, incoming.waitMs);
  }
};
