// StanagOverlayPlugin: writes values of the frame's "stanag.v1" metadata as text blocks with a
// translucent background on the output picture.
#include <pluginlib/class_list_macros.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "render/RenderBase.hpp"
#include "stanag_overlay_condition.hpp"
#include "stanag_overlay_config.hpp"
#include "stanag_overlay_format.hpp"

namespace {

// Merges the frame's "stanag.v1" payloads into one JSON object and draws the configured text
// blocks from it on the mapped output picture. setConfig fills the blocks and one runtime per
// block, paired by index; render tests each block's condition against the merged object, refreshes
// its text when due, then draws the background and the text over it. The key list collected while
// rendering also feeds the schema that getConfigList returns. init must supply the backend and
// painter first, otherwise render does nothing.
uint64_t steadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Adds 1 and clears the lowest bit: 43 becomes 44, 44 stays 44, -3 becomes -2. NV12 stores one
// colour sample per 2 x 2 pixels, so even edges fall on whole samples.
int32_t evenUp(int64_t v) {
  return static_cast<int32_t>((v + 1) & ~int64_t{1});
}

}  // namespace

class StanagOverlayPlugin : public RenderBase {
 public:
  ~StanagOverlayPlugin() override = default;

  const char* getName() const override { return "StanagOverlayPlugin"; }
  // Built on first use from the object's address and then kept, so it is stable for this instance
  // and differs between instances alive at the same time, but not the same from run to run.
  std::string getUuid() const override {
    if (uuid_.empty()) uuid_ = "stanagoverlay-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    return uuid_;
  }
  std::vector<std::string> input_types() const override { return {"stanag.v1"}; }
  void enableDebug(bool on) override { debug_ = on; }
  // Keeps plain pointers without owning them and succeeds even when one is null; render checks
  // them.
  bool init(const RenderInit& init) override {
    backend_ = init.backend;
    painter_ = init.painter;
    return true;
  }
  // The keys come from rendered frames, so before the first frame with metadata the schema is
  // built from an empty list.
  std::string getConfigList() override { return schemaBuilder_.build(availableKeys_); }
  void setConfig(std::string text) override {
    // A text that is no configuration (broken JSON, no "overlay" list) keeps the blocks on
    // screen: replacing them with nothing would make the overlay vanish from the video.
    std::vector<stanag_overlay::OverlayCfg> blocks;
    // Parsed into a local list, so a failed read leaves overlays_ and runtimes_ untouched.
    if (!parser_.read(text, blocks)) {
      std::cerr << "[StanagOverlayPlugin] configuration not applied: not a JSON object with an "
                   "\"overlay\" array; keeping the current "
                << overlays_.size() << " text block(s)" << std::endl;
      return;
    }
    overlays_ = std::move(blocks);
    // Fresh runtimes drop the old texts and timing, which belonged to other blocks; each shown
    // block is then expanded at its next frame.
    runtimes_.assign(overlays_.size(), stanag_overlay::OverlayRuntime{});
  }

  void render(RenderContext& ctx) override {
    if (painter_ == nullptr || backend_ == nullptr) return;
    {
      // The mutex is held just for this look at the source and again below to take the picture,
      // not while drawing.
      std::lock_guard<std::mutex> lock(ctx.output.mutex);
      if (!ctx.output.source) return;
    }
    const uint64_t now = steadyNowNs();
    // Frames are counted here: ids step by more than one per frame (the camera's pictures and
    // the composed ones share the namespace's ids).
    const uint64_t frame = ++framesSeen_;
    SwJsonObject root;
    uint64_t missing = 0;
    uint64_t lookback = 0;
    if (!selectStanagRoot_(ctx, root, missing, lookback)) {
      ++skipStreak_;
      // With debug on, logs the first skip of a streak, every 60th one, and any that comes 2
      // seconds or more after the last logged line.
      if (debug_ && (skipStreak_ == 1 || (skipLogEvery_ != 0 && skipStreak_ % skipLogEvery_ == 0) ||
                     now >= skipLogNextNs_)) {
        skipLogNextNs_ = now + logIntervalMs_ * 1000000ULL;
        std::cerr << "[StanagOverlay][Fallback] frame=" << ctx.frameId << " decision=skip"
                  << " miss_count=" << skipStreak_ << " providers_missing=" << missing
                  << " providers_using_lookback=" << lookback << std::endl;
      }
      return;
    }
    skipStreak_ = 0;
    // Must come before the loop, which passes these keys to the formatter.
    updateAvailableKeys_(root);

    std::shared_ptr<const vision::VisionPicture> picture;
    {
      std::lock_guard<std::mutex> lock(ctx.output.mutex);
      // The writable picture wins when there is one. The shared pointer keeps the picture alive
      // after the lock is released; it is used here for its size.
      picture = ctx.output.writable ? ctx.output.writable : ctx.output.source;
    }
    if (!picture) throw std::runtime_error("LazyDetachedPicture has no readable picture");

    MappedNV12* mapped = acquireMappedTarget(ctx, backend_);
    if (mapped == nullptr) return;
    // The loop changes thickness and colour on a painter that is not the plugin's own, so the pen
    // is put back at the end. The loop leaves blocks by `continue` and not by `return`, so that
    // line is still reached.
    const Painter::Pen keptPen = painter_->getPen();
    if (runtimes_.size() != overlays_.size())
      runtimes_.assign(overlays_.size(), stanag_overlay::OverlayRuntime{});

    const float W = static_cast<float>(picture->width());
    const float H = static_cast<float>(picture->height());
    // Sizes are configured for 1080 lines: on a 2160-line picture the scale is 2 and text size 16
    // becomes 32, at 720 lines it is cut down to 10.
    const float scale = H / 1080.0f;
    for (size_t i = 0; i < overlays_.size(); ++i) {
      const stanag_overlay::OverlayCfg& block = overlays_[i];
      stanag_overlay::OverlayRuntime& rt = runtimes_[i];
      const int vis = evaluator_.visibility(block, rt, &root, now);
      if (vis == stanag_overlay::kHidden) continue;
      // A block that is neither hidden nor kShown skips this and is drawn with the text it already
      // has. With updateEveryNFrames 3, a text made at frame 10 is next renewed at frame 13.
      // lastUpdateFrame 0 means never expanded, which is unambiguous because frames count from 1.
      if (vis == stanag_overlay::kShown &&
          (block.updateEveryNFrames < 2 || rt.lastUpdateFrame == 0 ||
           frame - rt.lastUpdateFrame >= static_cast<uint64_t>(block.updateEveryNFrames))) {
        rt.text =
            formatter_.expandTemplate(block.formatString, &root, block, rt, now, availableKeys_);
        rt.lastUpdateFrame = frame;
      }
      if (rt.text.empty()) continue;

      // Held to 1 through 255 before the cast to 8 bits: a small picture does not round the pen to
      // 0, and 300 does not wrap to 44.
      const long thickness = std::max(1L, std::lround(scale * static_cast<float>(block.thickness)));
      painter_->setPenThickness(static_cast<uint8_t>(std::min(thickness, 255L)));
      const int32_t textSize = static_cast<int32_t>(scale * static_cast<float>(block.textSize));
      const int32_t x = evenUp(static_cast<int64_t>(W * block.positionX));
      const int32_t y = evenUp(static_cast<int64_t>(H * block.positionY));
      int32_t left = 0, top = 0, right = 0, bottom = 0;
      if (!painter_->measureTextBBox(rt.text, x, y, textSize, 0, 0, left, top, right, bottom))
        continue;
      const float margin = scale * 5.0f;
      const int64_t t = std::lround(margin);
      // Widened to 64 bits so that adding the margin cannot overflow; the margin is 5 pixels at
      // 1080 lines and 3 at 720.
      left = evenUp(int64_t{left} - t);
      top = evenUp(int64_t{top} - t);
      right = evenUp(int64_t{right} + t);
      bottom = evenUp(int64_t{bottom} + t);
      painter_->setPenRGB(block.bgColor.r, block.bgColor.g, block.bgColor.b);
      // Drawn before the text, which would otherwise be covered; both use the pen colour set just
      // before them.
      painter_->drawBackgroundMapped(*mapped, left, top, right, bottom, block.bgAlpha, 4.0f,
                                     margin);
      painter_->setPenRGB(block.textColor.r, block.textColor.g, block.textColor.b);
      TextStyle style;
      style.size = textSize;
      style.flags = 0;
      style.lineSpacing = 0;
      painter_->drawTextMapped(*mapped, x, y, rt.text, style);
    }
    painter_->setPen(keptPen);
  }

  // Merges the frame's payloads: the first producer in view order that has a key wins it; within
  // a producer the last non-empty payload wins.
  bool selectStanagRoot_(const RenderContext& ctx, SwJsonObject& root, uint64_t& providersMissing,
                         uint64_t& providersUsingLookback) {
    root = SwJsonObject();
    providersMissing = 0;
    providersUsingLookback = 0;
    const RenderProducerTypeView& view = producerTypeView(ctx, "stanag.v1");
    for (const std::string& producer : view.producers) {
      const auto entry = view.inputsByProducer.find(producer);
      if (entry == view.inputsByProducer.end() || entry->second.empty()) {
        ++providersMissing;
        continue;
      }
      SwJsonObject acc;
      bool usedLookback = false;
      for (const RenderInput* input : entry->second) {
        if (input == nullptr) continue;
        // Noted before the payload is read, so a lookback input counts even if its payload is
        // empty, provided the producer delivers something in the end.
        usedLookback = usedLookback || input->fromLookback;
        SwJsonObject payload = payloadObject(ctx, *input);
        // Replaces the earlier payload as a whole: {A} followed by {B} leaves just {B}.
        if (!payload.empty()) acc = std::move(payload);
      }
      if (acc.empty()) {
        ++providersMissing;
        continue;
      }
      if (usedLookback) ++providersUsingLookback;
      if (root.empty()) {  // the first contributing producer gives all its keys: no copy
        root = std::move(acc);
        // If the empty name was the only key, root is empty again and the next producer is taken
        // as the first.
        root.erase(std::string());
        continue;
      }
      for (auto& member : acc) {
        // Keys already present stay: {ALT: 100} followed by {ALT: 90, LAT: 5} gives ALT 100 and
        // LAT 5.
        if (member.first.empty() || root.find(member.first) != root.end()) continue;
        root.insert(member.first, member.second);
      }
    }
    return !root.empty();
  }

 private:
  // The member names of `root` in ascending order, each once, empty names left out; the list is
  // rebuilt only when the names changed (payloads of one producer keep their names frame to frame).
  void updateAvailableKeys_(const SwJsonObject& root) {
    size_t i = 0;
    bool same = true;
    for (const auto& member : root) {
      if (member.first.empty()) continue;
      if (i >= availableKeys_.size() || availableKeys_[i] != member.first) {
        same = false;
        break;
      }
      ++i;
    }
    // The count catches names that vanished from the end: with A, B, C listed and A, B in root,
    // nothing differs but i stops at 2.
    if (same && i == availableKeys_.size()) return;
    availableKeys_.clear();
    for (const auto& member : root) {
      if (!member.first.empty()) availableKeys_.push_back(member.first);
    }
  }

  Painter* painter_ = nullptr;
  IRenderBackend* backend_ = nullptr;
  // Mutable because the const getUuid fills it on first use.
  mutable std::string uuid_;
  std::vector<stanag_overlay::OverlayCfg> overlays_;
  std::vector<stanag_overlay::OverlayRuntime> runtimes_;
  std::vector<std::string> availableKeys_;
  stanag_overlay::ConfigSchemaBuilder schemaBuilder_;
  stanag_overlay::OverlayConfigParser parser_;
  stanag_overlay::OverlayTextFormatter formatter_;
  stanag_overlay::OverlayConditionEvaluator evaluator_;
  bool debug_ = false;
  uint64_t skipStreak_ = 0;
  uint64_t framesSeen_ = 0;  // frames with a picture to draw on, from 1
  uint64_t skipLogNextNs_ = 0;
  const uint64_t logIntervalMs_ = 2000;
  const uint64_t skipLogEvery_ = 60;
};

// Registers the class with pluginlib under the base IRenderPlugin, so a class loader can create it
// by name.
PLUGINLIB_EXPORT_CLASS(StanagOverlayPlugin, IRenderPlugin)
