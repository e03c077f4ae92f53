// The render plugin contract: the abstract class every render plugin derives from, the records
// that cross between the render node (the host) and a plugin library, and the copy-on-write
// picture through which a plugin reads and writes the frame.
//
// Host and plugins compile this one declaration: the order of the virtual operations and of the
// record fields is part of the contract, and LazyDetachedPicture's members are inline so that
// both sides run the same copy-on-write code over the same layout. A plugin class is exported for
// pluginlib with the base class "IRenderPlugin":
//
//   #include <pluginlib/class_list_macros.hpp>
//   PLUGINLIB_EXPORT_CLASS(MyOverlay, IRenderPlugin)
//
// and registered with render_export_plugin() (cmake/RenderPluginExport.cmake). It must be
// default-constructible, and a fresh instance answers getConfigList and input_requirements
// before init.
//
// What the host guarantees (docs/render.md):
// - after creation: enableDebug, init (its result is not examined), setConfig with the chosen
//   configuration (skipped when empty), input_requirements, getUuid;
// - render at most once per frame per planned plugin, in plan order, on the render worker;
// - every call into one instance is serialised: setConfig, enableDebug, getConfigList, getName
//   and input_requirements never run while the same instance is inside render, so a plugin needs
//   no lock of its own;
// - exceptions never leave the host: they are logged with the plugin and the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SwAny.h"
#include "vision/Painter.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"

// Handed to init: the node's one render backend and the one Painter over it, shared by every
// plugin; both stay valid while the plugin is loaded. Not owned by the plugin.
struct RenderInit {
  IRenderBackend* backend = nullptr;
  Painter* painter = nullptr;
};

// One input a plugin needs. A plugin that reads the second camera's picture sets
// requiresSlavePicture, so frames are queued with the slave picture attached.
struct RenderInputRequirement {
  std::string type;
  bool requiresSlavePicture = false;
};

// One resolved payload of one producer for the frame (or an earlier frame by look-back).
struct RenderInput {
  std::string type;
  std::string registryKey;  // pass this to the payload source to read the payload
  std::string payloadKey;
  std::string provider;
  std::string producer;
  std::string uuid;  // producing instance; group by registryKey when empty
  uint32_t lookbackDepth = 0;
  uint32_t waitMs = 0;
  uint64_t payloadFrameId = 0;  // 0: the context's own frameId
  bool fromLookback = false;
};

// Producer states of RenderProducerStatus::state.
enum RenderProducerState : int32_t {
  kRenderProducerReady = 0,
  kRenderProducerPending = 1,
  kRenderProducerSkipped = 2,
  kRenderProducerFailed = 3,
  kRenderProducerMissing = 4,
};

// The state of one producer of one type for this frame.
struct RenderProducerStatus {
  std::string type;
  std::string registryKey;
  std::string payloadKey;
  std::string provider;
  std::string producer;
  std::string uuid;
  uint32_t lookbackDepth = 0;
  uint32_t waitMs = 0;
  int32_t state = kRenderProducerPending;
};

// Reads per-frame payloads: read(frameId, registryKey) gives the stored payload, or an empty
// SwAny when there is none (or the node has no registry consumer).
struct RenderPayloadSource {
  uint64_t frameId = 0;
  std::function<SwAny(uint64_t frameId, const std::string& registryKey)> read;
};

// One payload type as the plugins see it: producers in visiting order, each producer's inputs
// (pointers into the context's inputsByType) and its merged status. Filled by the plugin base
// class; the host only empties the cache that holds these views.
struct RenderProducerTypeView {
  std::vector<std::string> producers;
  std::unordered_map<std::string, std::vector<const RenderInput*>> inputsByProducer;
  std::unordered_map<std::string, RenderProducerStatus> statusByProducer;
};

// Copy-on-write view of one picture: the received picture is read until the first write, which
// makes a detached copy from the pool (or, failing that, from the materializer). Every field is
// guarded by `mutex`; the copy itself is made without it and the first stored copy wins.
struct LazyDetachedPicture {
  using Materializer =
      std::function<std::shared_ptr<vision::VisionPicture>(const std::string& ns, uint64_t id)>;

  std::string sourceNamespace = "/";
  uint64_t sourceId = 0;
  std::shared_ptr<const vision::VisionPicture> source;
  std::shared_ptr<vision::VisionPicture> writable;
  std::shared_ptr<vision::VisionPicturePool> pool;
  Materializer materializer;
  mutable std::mutex mutex;
  // Serialises the first copy, so concurrent first writers share one copy instead of each
  // taking a pool slot (a small pool would run dry and fail the late ones).
  std::mutex copyMutex;

  LazyDetachedPicture() = default;
  LazyDetachedPicture(const LazyDetachedPicture&) = delete;
  LazyDetachedPicture& operator=(const LazyDetachedPicture&) = delete;

  // Stores a new source ("/" for an empty namespace) and drops any earlier writable copy.
  void setSource(std::string ns, uint64_t id, std::shared_ptr<const vision::VisionPicture> picture,
                 std::shared_ptr<vision::VisionPicturePool> copyPool, Materializer copyMaker) {
    std::lock_guard<std::mutex> lock(mutex);
    sourceNamespace = ns.empty() ? std::string("/") : std::move(ns);
    sourceId = id;
    source = std::move(picture);
    writable.reset();
    pool = std::move(copyPool);
    materializer = std::move(copyMaker);
  }

  // Forgets everything: no namespace, id 0, no pictures, pool or materializer.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    sourceNamespace.clear();
    sourceId = 0;
    source.reset();
    writable.reset();
    pool.reset();
    materializer = nullptr;
  }

  // The writable picture, copied from the source on first use. Throws std::runtime_error
  // "LazyDetachedPicture has no source picture", "... has no source picture id" or
  // "LazyDetachedPicture cloneDetached failed".
  std::shared_ptr<vision::VisionPicture> ensureWritablePicShared() {
    std::string ns;
    uint64_t id = 0;
    std::shared_ptr<const vision::VisionPicture> from;
    std::shared_ptr<vision::VisionPicturePool> copyPool;
    Materializer copyMaker;
    std::lock_guard<std::mutex> copyLock(copyMutex);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (writable) return writable;
      if (!source) throw std::runtime_error("LazyDetachedPicture has no source picture");
      if (sourceId == 0) throw std::runtime_error("LazyDetachedPicture has no source picture id");
      ns = sourceNamespace;
      id = sourceId;
      from = source;
      copyPool = pool;
      copyMaker = materializer;
    }
    std::shared_ptr<vision::VisionPicture> copy;
    if (copyPool && from) copy = copyPool->clone(*from);
    if (!copy) {
      if (!copyMaker) throw std::runtime_error("LazyDetachedPicture cloneDetached failed");
      copy = copyMaker(ns.empty() ? std::string("/") : ns, id);
      if (!copy) throw std::runtime_error("LazyDetachedPicture cloneDetached failed");
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!writable) writable = std::move(copy);
    return writable;
  }

  // The writable copy when one was made, else the source.
  std::shared_ptr<const vision::VisionPicture> readablePicture() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (writable) return writable;
    if (source) return source;
    throw std::runtime_error("LazyDetachedPicture has no readable picture");
  }

  // Whether a plugin has written (a writable copy exists).
  bool hasWritable() const {
    std::lock_guard<std::mutex> lock(mutex);
    return writable != nullptr;
  }
};

// One render session's view of its frame, passed to every render call of the frame (fields in
// this order). Filled by the host; the last four are caches that plugins fill and the host
// releases (guard, then target, then guardBackend) before it publishes the frame.
struct RenderContext {
  uint64_t frameId = 0;
  RenderPayloadSource* payloads = nullptr;
  RenderPayloadSource* slavePayloads = nullptr;  // null when the frame has no usable slave picture
  uint64_t slaveFrameId = 0;
  bool hasSlavePicture = false;
  std::string slaveSourceNamespace;
  bool hasPendingRequiredInputs = false;
  bool deadlineForced = false;  // the session forced this call: its wait budget ran out
  const std::unordered_map<std::string, std::vector<RenderInput>>* inputsByType = nullptr;
  const std::unordered_map<std::string, std::vector<RenderProducerStatus>>* producersByType =
      nullptr;
  LazyDetachedPicture output;
  LazyDetachedPicture slave;  // read-only in practice: no pool, no materializer
  mutable std::unordered_map<std::string, RenderProducerTypeView> producerViews;
  std::unique_ptr<vision::RenderTarget> renderTarget;
  std::optional<IRenderBackend::Guard> backendGuard;
  IRenderBackend* guardBackend = nullptr;
};

// The render plugin interface. Virtual slots in this order: the two destructors, getName,
// getUuid, input_types, input_requirements, enableDebug, init, getConfigList, setConfig, render.
class IRenderPlugin {
 public:
  virtual ~IRenderPlugin() = default;
  // The class name as registered with the plugin loader; never null.
  virtual const char* getName() const = 0;
  // Instance identifier; may be empty.
  virtual std::string getUuid() const = 0;
  virtual std::vector<std::string> input_types() const = 0;
  virtual std::vector<RenderInputRequirement> input_requirements() const = 0;
  virtual void enableDebug(bool enabled) = 0;
  // Called once per instance; the host does not act on the result.
  virtual bool init(const RenderInit& init) = 0;
  // JSON Schema (draft-07) text of the configuration.
  virtual std::string getConfigList() = 0;
  // The whole configuration as a JSON object or array text.
  virtual void setConfig(std::string json) = 0;
  virtual void render(RenderContext& ctx) = 0;
};
