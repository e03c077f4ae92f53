// Render plugins used as test fixtures: one that draws, one that throws standard and one that
// throws non-standard exceptions from chosen operations, one with an empty uuid, one whose
// getName differs from its class, one that watches for overlapping calls, a no-op one for the
// benchmark, one that asks for the slave picture, one exported under a prefixed lookup name and
// one that reports the inputs each call got.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <sstream>

#include <pluginlib/class_list_macros.hpp>

#include "RenderTestProbe.hpp"
#include "render/IRenderPlugin.hpp"

namespace {

std::atomic<int> nextId{1};

// Not derived from std::exception.
struct ForeignFault {
  int code = 7;
};

class TestOverlayBase : public IRenderPlugin {
 public:
  explicit TestOverlayBase(std::string name)
      : name_(std::move(name)), uuid_(name_ + "-" + std::to_string(nextId++)) {
    render_test::record(name_ + ":constructed");
  }
  ~TestOverlayBase() override { render_test::record(name_ + ":destroyed"); }

  const char* getName() const override {
    raise("getName");
    return name_.c_str();
  }
  std::string getUuid() const override {
    raise("getUuid");
    return uuid_;
  }
  std::vector<std::string> input_types() const override { return {}; }
  std::vector<RenderInputRequirement> input_requirements() const override {
    raise("input_requirements");
    return requirements();
  }
  void enableDebug(bool enabled) override {
    raise("enableDebug");
    render_test::record(name_ + ":enableDebug:" + (enabled ? "1" : "0"));
  }
  bool init(const RenderInit& init) override {
    raise("init");
    init_ = init;
    render_test::record(name_ + ":init");
    return render_test::option(name_ + ".initResult") != "false";
  }
  std::string getConfigList() override {
    raise("getConfigList");
    render_test::record(name_ + ":getConfigList");
    if (render_test::option(name_ + ".schema") == "empty") return std::string();
    return "{\"$schema\":\"http://json-schema.org/draft-07/schema#\",\"title\":\"" + name_ +
           "\",\"type\":\"object\"}";
  }
  void setConfig(std::string json) override {
    raise("setConfig");
    render_test::record(name_ + ":setConfig:" + json);
  }
  void render(RenderContext& ctx) override {
    raise("render");
    render_test::record(name_ + ":render:" + std::to_string(ctx.frameId));
  }

 protected:
  // Throws from `operation` when the test asked for it; only the throwing classes do.
  virtual void raise(const char*) const {}
  virtual std::vector<RenderInputRequirement> requirements() const { return {}; }
  bool asked(const char* operation) const {
    return render_test::option(name_ + "." + operation) == "throw";
  }

  std::string name_;
  std::string uuid_;
  RenderInit init_;
};

// Draws a filled box through the shared Painter into a writable copy of the output.
class DrawOverlay : public TestOverlayBase {
 public:
  DrawOverlay() : TestOverlayBase("DrawOverlay") {}
  void render(RenderContext& ctx) override {
    TestOverlayBase::render(ctx);
    if (!init_.backend || !init_.painter) return;
    if (!ctx.renderTarget) {
      ctx.renderTarget = ctx.output.ensureWritablePicShared()->makeRenderTarget();
      ctx.backendGuard.emplace(init_.backend->map(*ctx.renderTarget));
      ctx.guardBackend = init_.backend;
    }
    init_.painter->setPenRGB(255, 255, 255);
    init_.painter->drawBackgroundMapped(ctx.backendGuard->mapped, 0, 0, 8, 8, 1.0f, 0.0f, 0.0f);
  }

 protected:
  std::vector<RenderInputRequirement> requirements() const override {
    return {{" detection.v1 ", false}, {"detection.v1", false}, {"", false}};
  }
};

class StdThrowOverlay : public TestOverlayBase {
 public:
  StdThrowOverlay() : TestOverlayBase("StdThrowOverlay") {
    if (asked("constructor")) throw std::runtime_error("StdThrowOverlay constructor failed");
  }

 protected:
  void raise(const char* operation) const override {
    if (asked(operation)) throw std::runtime_error(name_ + " " + operation + " failed");
  }
};

class ForeignThrowOverlay : public TestOverlayBase {
 public:
  ForeignThrowOverlay() : TestOverlayBase("ForeignThrowOverlay") {
    if (asked("constructor")) throw ForeignFault{};
  }

 protected:
  void raise(const char* operation) const override {
    if (asked(operation)) throw ForeignFault{};
  }
};

class NoUuidOverlay : public TestOverlayBase {
 public:
  NoUuidOverlay() : TestOverlayBase("NoUuidOverlay") {}
  std::string getUuid() const override { return std::string(); }
};

// getName answers another name than the class (the option "AliasOverlay.name", "<empty>" for
// the empty text; "RenamedOverlay" by default).
class AliasOverlay : public TestOverlayBase {
 public:
  AliasOverlay() : TestOverlayBase("AliasOverlay") {
    const std::string wanted = render_test::option("AliasOverlay.name");
    alias_ = wanted.empty() ? "RenamedOverlay" : wanted == "<empty>" ? "" : wanted;
  }
  const char* getName() const override { return alias_.c_str(); }

 private:
  std::string alias_;
};

// Records when a call begins while another is running. Its state is plain members, as in the
// real plugins: only the host's serialisation keeps them consistent.
class OverlapOverlay : public TestOverlayBase {
 public:
  OverlapOverlay() : TestOverlayBase("OverlapOverlay") {}
  const char* getName() const override {
    Watch watch;
    return name_.c_str();
  }
  std::vector<RenderInputRequirement> input_requirements() const override {
    Watch watch;
    return {{config_.empty() ? "detection.v1" : "transformation.v1", false}};
  }
  void enableDebug(bool enabled) override {
    Watch watch;
    debug_ = enabled;
  }
  std::string getConfigList() override {
    Watch watch;
    return "{\"type\":\"object\",\"title\":\"" + config_ + "\"}";
  }
  void setConfig(std::string json) override {
    Watch watch;
    config_ = std::move(json);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  void render(RenderContext&) override {
    Watch watch;
    const std::string seen = config_;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    renders_ += seen.size() + (debug_ ? 1 : 0);
  }

 private:
  struct Watch {
    Watch() { render_test::enterWatchedCall(); }
    ~Watch() { render_test::leaveWatchedCall(); }
  };
  std::string config_;
  bool debug_ = false;
  size_t renders_ = 0;
};

class NoopOverlay : public IRenderPlugin {
 public:
  const char* getName() const override { return "NoopOverlay"; }
  std::string getUuid() const override { return "noop"; }
  std::vector<std::string> input_types() const override { return {}; }
  std::vector<RenderInputRequirement> input_requirements() const override { return {}; }
  void enableDebug(bool) override {}
  bool init(const RenderInit&) override { return true; }
  std::string getConfigList() override { return "{}"; }
  void setConfig(std::string) override {}
  void render(RenderContext& ctx) override { ctx.deadlineForced = !ctx.deadlineForced; }
};

// Records the slave picture each call was given: "SlaveOverlay:slave:<frame>:<slave id>:<ns>".
class SlaveOverlay : public TestOverlayBase {
 public:
  SlaveOverlay() : TestOverlayBase("SlaveOverlay") {}
  void render(RenderContext& ctx) override {
    TestOverlayBase::render(ctx);
    render_test::record("SlaveOverlay:slave:" + std::to_string(ctx.frameId) + ":" +
                        std::to_string(ctx.hasSlavePicture ? ctx.slaveFrameId : 0) + ":" +
                        ctx.slaveSourceNamespace + (ctx.slavePayloads ? ":payloads" : ""));
  }

 protected:
  std::vector<RenderInputRequirement> requirements() const override {
    return {{"picture_in_picture.v1", true}};
  }
};

// Needs the payload types of the option "InputOverlay.types" (comma separated, "detection.v1" by
// default) and records each call: "InputOverlay:inputs:<frame>:forced=<0|1>" followed by
// " <type>@<payload frame or 'self'>[,lookback]" per input, in type order.
class InputOverlay : public TestOverlayBase {
 public:
  InputOverlay() : TestOverlayBase("InputOverlay") {}
  void render(RenderContext& ctx) override {
    TestOverlayBase::render(ctx);
    std::string line = "InputOverlay:inputs:" + std::to_string(ctx.frameId) +
                       ":forced=" + (ctx.deadlineForced ? "1" : "0");
    if (ctx.inputsByType) {
      for (const std::string& type : types()) {
        const auto inputs = ctx.inputsByType->find(type);
        if (inputs == ctx.inputsByType->end()) continue;
        for (const RenderInput& input : inputs->second) {
          const bool readable =
              ctx.payloads && ctx.payloads->read &&
              !ctx.payloads
                   ->read(input.payloadFrameId ? input.payloadFrameId : ctx.frameId,
                          input.registryKey)
                   .isEmpty();
          line += " " + type + "@" +
                  (input.payloadFrameId ? std::to_string(input.payloadFrameId) : "self") +
                  (input.fromLookback ? ",lookback" : "") + (readable ? "" : ",unreadable");
        }
      }
    }
    render_test::record(line);
  }

 protected:
  std::vector<RenderInputRequirement> requirements() const override {
    std::vector<RenderInputRequirement> out;
    for (const std::string& type : types()) out.push_back({type, false});
    return out;
  }

 private:
  static std::vector<std::string> types() {
    std::string list = render_test::option("InputOverlay.types");
    if (list.empty()) list = "detection.v1";
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string type; std::getline(in, type, ',');) {
      if (!type.empty()) out.push_back(type);
    }
    return out;
  }
};

class PrefixedOverlay : public TestOverlayBase {
 public:
  PrefixedOverlay() : TestOverlayBase("PrefixedOverlay") {}
};

}  // namespace

PLUGINLIB_EXPORT_CLASS(DrawOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(StdThrowOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(ForeignThrowOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(NoUuidOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(AliasOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(OverlapOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(NoopOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(SlaveOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(PrefixedOverlay, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(InputOverlay, IRenderPlugin)
