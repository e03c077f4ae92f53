// Helpers for tests of plugin libraries: an instance created through pluginlib from the packages
// the ament resource index lists (AMENT_PREFIX_PATH), a render context over imaging-layer
// pictures with per-frame payloads, and NV12 picture access.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SwAny.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "node_utility/PluginlibHost.hpp"
#include "render/IRenderPlugin.hpp"
#include "vision/Painter.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"

namespace render_plugin_testing {

// A new instance of `className` from `package`'s loader (base class `baseClass`); the loader is
// cached for the process and kept by the instance. Throws when the class cannot be created.
template <class T>
std::shared_ptr<T> createPlugin(const std::string& package, const std::string& baseClass,
                                const std::string& className) {
  auto& cache = node_utility::processLoaderCache<T>();
  std::shared_ptr<node_utility::PluginLoader<T>> loader;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto& slot = cache.loaders[package];
    if (!slot) slot = std::make_shared<node_utility::PluginLoader<T>>(package, baseClass);
    loader = slot;
  }
  std::shared_ptr<T> instance = node_utility::createKeptInstance<T>(loader, className);
  if (!instance) throw std::runtime_error("no instance of " + className);
  return instance;
}

// The node's backend and painter, shared by the plugins of a test as the node shares them.
struct RenderTools {
  std::unique_ptr<IRenderBackend> backend = vision::createDefaultRenderBackend();
  std::unique_ptr<Painter> painter = std::make_unique<Painter>(*backend);
  RenderInit init() const { return RenderInit{backend.get(), painter.get()}; }
};

// A render plugin as the host prepares it: created, debug flag, init, configuration.
inline std::shared_ptr<IRenderPlugin> loadRenderPlugin(const std::string& package,
                                                       const std::string& className,
                                                       const RenderTools& tools,
                                                       const std::string& config = std::string()) {
  auto plugin = createPlugin<IRenderPlugin>(package, "IRenderPlugin", className);
  plugin->enableDebug(false);
  plugin->init(tools.init());
  if (!config.empty()) plugin->setConfig(config);
  return plugin;
}

// A JSON object from its text; throws on a text that is not one object.
inline SwJsonObject jsonObject(const std::string& text) {
  SwJsonDocument document;
  SwString error;
  if (!document.loadFromJson(SwString(text), error) || !document.root().isObject()) {
    throw std::invalid_argument("not a JSON object: " + text + " (" + error + ")");
  }
  return document.root().toObject();
}

// One frame for the render plugins: the output picture (copied from a pool on first write), an
// optional slave picture, and payloads by (frame, registry key), resolved as inputs of their type.
class FrameFixture {
 public:
  FrameFixture(std::shared_ptr<vision::VisionPicture> picture, uint64_t frameId = 7)
      : picture_(std::move(picture)) {
    vision::VisionPicturePoolConfig config;
    config.capacity = 4;
    pool_ = std::make_shared<vision::VisionPicturePool>();
    if (!pool_->configure(picture_->width(), picture_->height(), config)) {
      throw std::runtime_error("pool could not be configured");
    }
    source_.frameId = frameId;
    source_.read = [this](uint64_t frame, const std::string& key) -> SwAny {
      const auto it = payloads_.find({frame, key});
      if (it == payloads_.end()) return SwAny();
      return SwAny(it->second);
    };
    ctx_.frameId = frameId;
    ctx_.payloads = &source_;
    ctx_.inputsByType = &inputs_;
    ctx_.producersByType = &statuses_;
    ctx_.output.setSource("/test", frameId, picture_, pool_, nullptr);
  }

  // A payload of `type` from producer `uuid` for this frame (or `payloadFrame` by look-back).
  RenderInput& addPayload(const std::string& type, const std::string& uuid, const std::string& json,
                          uint64_t payloadFrame = 0, bool lookback = false) {
    const std::string key = "producer/" + uuid + "/" + type + "/" + std::to_string(counter_++);
    payloads_[{payloadFrame != 0 ? payloadFrame : ctx_.frameId, key}] = jsonObject(json);
    RenderInput input;
    input.type = type;
    input.registryKey = key;
    input.payloadKey = key;
    input.producer = "TestProducer";
    input.uuid = uuid;
    input.payloadFrameId = payloadFrame;
    input.fromLookback = lookback;
    inputs_[type].push_back(input);
    ctx_.producerViews.clear();
    return inputs_[type].back();
  }

  void addStatus(const RenderProducerStatus& status) {
    statuses_[status.type].push_back(status);
    ctx_.producerViews.clear();
  }

  void setSlave(std::shared_ptr<vision::VisionPicture> slave) {
    slave_ = std::move(slave);
    ctx_.hasSlavePicture = true;
    ctx_.slaveFrameId = 3;
    ctx_.slave.setSource("/slave", 3, slave_, nullptr, nullptr);
  }

  RenderContext& ctx() { return ctx_; }
  // What the host does before publication: drop the mapping, then read the result.
  std::shared_ptr<const vision::VisionPicture> finish() {
    ctx_.backendGuard.reset();
    ctx_.renderTarget.reset();
    ctx_.guardBackend = nullptr;
    return ctx_.output.readablePicture();
  }

 private:
  std::shared_ptr<vision::VisionPicture> picture_;
  std::shared_ptr<vision::VisionPicture> slave_;
  std::shared_ptr<vision::VisionPicturePool> pool_;
  std::map<std::pair<uint64_t, std::string>, SwJsonObject> payloads_;
  std::unordered_map<std::string, std::vector<RenderInput>> inputs_;
  std::unordered_map<std::string, std::vector<RenderProducerStatus>> statuses_;
  RenderPayloadSource source_;
  RenderContext ctx_;
  int counter_ = 0;
};

// A picture of one flat colour given in Y, U, V.
inline std::shared_ptr<vision::VisionPicture> flatPicture(uint32_t w, uint32_t h, uint8_t y,
                                                          uint8_t u = 128, uint8_t v = 128) {
  auto p = vision::VisionPicture::create(w, h);
  if (!p) throw std::runtime_error("picture could not be created");
  for (uint32_t r = 0; r < h; ++r) std::fill_n(p->lumaData() + uint64_t{r} * p->pitch(), w, y);
  for (uint32_t r = 0; r < h / 2; ++r) {
    uint8_t* row = p->chromaData() + uint64_t{r} * p->pitch();
    for (uint32_t c = 0; c < w / 2; ++c) {
      row[2 * c] = u;
      row[2 * c + 1] = v;
    }
  }
  return p;
}

inline uint8_t lumaAt(const vision::VisionPicture& p, int x, int y) {
  return p.lumaData()[static_cast<uint64_t>(y) * p.pitch() + static_cast<uint64_t>(x)];
}
// U and V of the chroma sample (cx, cy).
inline std::pair<uint8_t, uint8_t> chromaAt(const vision::VisionPicture& p, int cx, int cy) {
  const uint8_t* s =
      p.chromaData() + static_cast<uint64_t>(cy) * p.pitch() + 2 * static_cast<uint64_t>(cx);
  return {s[0], s[1]};
}

}  // namespace render_plugin_testing
