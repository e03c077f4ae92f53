// The render plugin base: the per-type producer view of a frame's resolve and the one mapping of
// the output picture that the plugins of a frame share.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RenderPluginTesting.hpp"
#include "render/RenderBase.hpp"

namespace {

using render_plugin_testing::flatPicture;

// Checks three things plugins get from the render base: the merged per-type producer view, the
// default input requirements and the shared mapping of the output picture. The view tests fill
// input and status tables, point a context at them and read back what the base derives and caches
// in that context. The mapping tests pass backends that count their calls, so reuse, takeover and
// release show up as numbers. The stub plugin here leaves the requirements method alone, so the
// inherited default is what runs.
class TypesOnly : public RenderBase {
 public:
  explicit TypesOnly(std::vector<std::string> types) : types_(std::move(types)) {}
  const char* getName() const override { return "TypesOnly"; }
  std::string getUuid() const override { return {}; }
  std::vector<std::string> input_types() const override { return types_; }
  void enableDebug(bool) override {}
  bool init(const RenderInit&) override { return true; }
  std::string getConfigList() override { return "{}"; }
  void setConfig(std::string) override {}
  void render(RenderContext&) override {}

 private:
  std::vector<std::string> types_;
};

// The registry key is derived from the uuid, so status("p", ...) carries "key/p", which the merge
// test later expects unchanged.
RenderProducerStatus status(const std::string& uuid, int32_t state, uint32_t lookback = 0,
                            uint32_t waitMs = 0, const std::string& producer = std::string()) {
  RenderProducerStatus s;
  s.type = "detection.v1";
  s.registryKey = "key/" + uuid;
  s.uuid = uuid;
  s.state = state;
  s.lookbackDepth = lookback;
  s.waitMs = waitMs;
  s.producer = producer;
  return s;
}

RenderInput input(const std::string& uuid, const std::string& key) {
  RenderInput in;
  in.type = "detection.v1";
  in.uuid = uuid;
  in.registryKey = key;
  return in;
}

// The context holds pointers to the two maps of the same object, so a copied or moved Tables would
// still point into the old one. Keep it as a local and change the maps in place.
struct Tables {
  std::unordered_map<std::string, std::vector<RenderInput>> inputs;
  std::unordered_map<std::string, std::vector<RenderProducerStatus>> statuses;
  RenderContext ctx;
  Tables() {
    ctx.inputsByType = &inputs;
    ctx.producersByType = &statuses;
  }
};

// Most pairs appear in both orders, because the merged state must depend on rank and not on which
// status came first. Ready beats pending, failed beats skipped and skipped beats missing. The
// value 9 is none of the named states here and loses even to missing.
TEST(RenderBaseView, StatesMergeByPriority) {
  struct Case {
    int32_t first, second, merged;
  };
  const std::vector<Case> cases = {
      {kRenderProducerPending, kRenderProducerReady, kRenderProducerReady},
      {kRenderProducerReady, kRenderProducerPending, kRenderProducerReady},
      {kRenderProducerFailed, kRenderProducerSkipped, kRenderProducerFailed},
      {kRenderProducerSkipped, kRenderProducerFailed, kRenderProducerFailed},
      {kRenderProducerSkipped, kRenderProducerMissing, kRenderProducerSkipped},
      {kRenderProducerMissing, kRenderProducerSkipped, kRenderProducerSkipped},
      {kRenderProducerFailed, kRenderProducerFailed, kRenderProducerFailed},
      {9, kRenderProducerMissing, kRenderProducerMissing},
      {kRenderProducerMissing, 9, kRenderProducerMissing},
  };
  for (const Case& c : cases) {
    Tables t;
    // Both statuses share the uuid "p", so they must fold into one producer; the check on the
    // producer list proves that before the state is read.
    t.statuses["detection.v1"] = {status("p", c.first), status("p", c.second)};
    const RenderProducerTypeView& view = RenderBase::producerTypeView(t.ctx, "detection.v1");
    ASSERT_EQ(view.producers, std::vector<std::string>{"p"});
    EXPECT_EQ(view.statusByProducer.at("p").state, c.merged) << c.first << " + " << c.second;
  }
}

// Each field merges by its own rule. Lookback goes 0, 4, 7 and ends at 4, since the first non-zero
// value stays. The wait goes 30, 20, 400 and ends at 400, the largest. The producer name is empty
// at first, so "Stab" fills it and "Roll" comes too late.
TEST(RenderBaseView, MergedStatusFillsOnlyWhatIsMissing) {
  Tables t;
  RenderProducerStatus first = status("p", kRenderProducerPending, 0, 30, "");
  first.type = "first";
  RenderProducerStatus second = status("p", kRenderProducerPending, 4, 20, "Stab");
  second.type = "second";
  second.registryKey = "other";
  RenderProducerStatus third = status("p", kRenderProducerPending, 7, 400, "Roll");
  t.statuses["detection.v1"] = {first, second, third};
  const RenderProducerStatus& merged =
      RenderBase::producerTypeView(t.ctx, "detection.v1").statusByProducer.at("p");
  EXPECT_EQ(merged.type, "first");  // never changed
  EXPECT_EQ(merged.registryKey, "key/p");
  EXPECT_EQ(merged.producer, "Stab");
  EXPECT_EQ(merged.lookbackDepth, 4u);
  EXPECT_EQ(merged.waitMs, 400u);
}

TEST(RenderBaseView, ProducerOrderAndGrouping) {
  Tables t;
  // An input is grouped by its uuid, or by its registry key when the uuid is empty, which is how
  // "kc" becomes a producer. With no statuses the producers come out sorted, although "b" was
  // added before "a".
  t.inputs["detection.v1"] = {input("b", "kb1"), input("a", "ka"), input("", "kc"),
                              input("b", "kb2"), input("", "")};
  {
    // The inner scope ends this reference before the cache is cleared below, which would leave it
    // dangling.
    const RenderProducerTypeView& view = RenderBase::producerTypeView(t.ctx, "detection.v1");
    EXPECT_EQ(view.producers, (std::vector<std::string>{"a", "b", "kc"}));
    ASSERT_EQ(view.inputsByProducer.at("b").size(), 2u);
    EXPECT_EQ(view.inputsByProducer.at("b")[0]->registryKey, "kb1");
    EXPECT_EQ(view.inputsByProducer.at("b")[1]->registryKey, "kb2");
    // The view points at the table's own elements, so the input vector must not be resized while a
    // view of it is in use.
    EXPECT_EQ(view.inputsByProducer.at("b")[0], &t.inputs["detection.v1"][0]);  // referenced
    EXPECT_EQ(view.inputsByProducer.size(), 3u);  // the keyless input takes no part
  }
  // A status puts its producer first; a producer with only a status has no inputs.
  t.ctx.producerViews.clear();
  // The status uuid "kc" meets the input known only by its key "kc", so both count as one
  // producer. The status order, "kc" then "z", is kept, and the producers with inputs only follow.
  t.statuses["detection.v1"] = {status("kc", kRenderProducerReady),
                                status("z", kRenderProducerPending)};
  const RenderProducerTypeView& view = RenderBase::producerTypeView(t.ctx, "detection.v1");
  EXPECT_EQ(view.producers, (std::vector<std::string>{"kc", "z", "a", "b"}));
  EXPECT_EQ(view.inputsByProducer.count("z"), 0u);
}

// The first payload a plugin takes: producers in the view's order (a status first), the inputs of
// one producer in theirs; what the parser declines is passed over, and nothing taken is nothing.
TEST(RenderBaseView, FirstPayloadTakenInProducerOrder) {
  render_plugin_testing::FrameFixture frame(flatPicture(64, 32, 16, 128, 128));
  const std::string type = "picture_in_picture.v1";
  frame.addPayload(type, "b", R"({"n":2})");
  frame.addPayload(type, "a", R"({"skip":true})");
  frame.addPayload(type, "a", R"({"n":1})");
  frame.addPayload(type, "c", R"({"skip":true})");
  RenderProducerStatus first = status("c", kRenderProducerReady);
  // The helper fills in another type, so it is replaced before the status is added; otherwise "c"
  // would not lead this type's view.
  first.type = type;
  frame.addStatus(first);
  std::vector<std::string> seen;
  // Records each payload it is offered, so the test sees the parser's calls as well as the final
  // result. An empty optional means declined, and the search goes on.
  const auto number = [&seen](const SwJsonObject& payload) -> std::optional<int64_t> {
    seen.push_back(payload.contains("n") ? "n" : "skip");
    if (!payload.contains("n")) return std::nullopt;
    return payload.find("n")->second.intValue();
  };
  EXPECT_EQ(RenderBase::firstPayloadOf(frame.ctx(), type, number), std::optional<int64_t>(1));
  EXPECT_EQ(seen, (std::vector<std::string>{"skip", "skip", "n"}));  // c, then a's two; b unread

  // Two ways to end with nothing: a parser that declines every payload, and a type for which the
  // frame has none.
  const auto none = [](const SwJsonObject&) -> std::optional<int64_t> { return std::nullopt; };
  EXPECT_FALSE(RenderBase::firstPayloadOf(frame.ctx(), type, none));
  EXPECT_FALSE(RenderBase::firstPayloadOf(frame.ctx(), "detection.v1", number));
}

TEST(RenderBaseView, BuiltOncePerCacheLifetime) {
  Tables t;
  RenderContext bare;
  EXPECT_TRUE(RenderBase::producerTypeView(bare, "stanag.v1").producers.empty());
  // The address is kept so that the second call can be shown to return the same cached view, not
  // an equal one built anew.
  const RenderProducerTypeView* first = &RenderBase::producerTypeView(t.ctx, "stanag.v1");
  EXPECT_TRUE(first->producers.empty());
  t.inputs["stanag.v1"] = {input("late", "k")};
  const RenderProducerTypeView* again = &RenderBase::producerTypeView(t.ctx, "stanag.v1");
  EXPECT_EQ(first, again);
  EXPECT_TRUE(again->producers.empty());  // the cache is not refreshed by table changes
  t.ctx.producerViews.clear();
  EXPECT_EQ(RenderBase::producerTypeView(t.ctx, "stanag.v1").producers,
            std::vector<std::string>{"late"});
}

// The default gives one requirement per listed type, in order, without dropping blanks or
// duplicates: "a", "", "a" yields three.
TEST(RenderBaseView, DefaultRequirementsFollowTheTypes) {
  const auto one = TypesOnly({"stanag.v1"}).input_requirements();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].type, "stanag.v1");
  EXPECT_FALSE(one[0].requiresSlavePicture);
  const auto several = TypesOnly({"a", "", "a"}).input_requirements();
  ASSERT_EQ(several.size(), 3u);
  EXPECT_EQ(several[1].type, "");
  EXPECT_EQ(several[2].type, "a");
}

// The CPU backend, counting its mappings; it can be told to give an unusable guard.
class CountingBackend : public IRenderBackend {
 public:
  // The count rises before the broken check, so a mapping that yields an unusable guard is counted
  // too.
  Guard map(vision::RenderTarget& target) override {
    ++maps;
    if (broken) return Guard();
    return inner_->map(target);
  }
  const char* name() const override { return "counting"; }
  int maps = 0;
  bool broken = false;

 private:
  std::unique_ptr<IRenderBackend> inner_ = vision::createDefaultRenderBackend();
};

TEST(RenderBaseMapping, SharedPerBackendAndReleased) {
  render_plugin_testing::FrameFixture frame(flatPicture(64, 32, 50));
  RenderContext& ctx = frame.ctx();
  CountingBackend a;
  CountingBackend b;
  MappedNV12* first = RenderBase::acquireMappedTarget(ctx, &a);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(ctx.output.hasWritable());
  vision::RenderTarget* target = ctx.renderTarget.get();
  // A repeated request from the same backend returns the same pointer and leaves the count at 1,
  // so plugins sharing a backend draw through one mapping.
  EXPECT_EQ(RenderBase::acquireMappedTarget(ctx, &a), first);
  EXPECT_EQ(ctx.renderTarget.get(), target);
  EXPECT_EQ(a.maps, 1);
  // Another backend takes the mapping over.
  ASSERT_NE(RenderBase::acquireMappedTarget(ctx, &b), nullptr);
  EXPECT_EQ(ctx.guardBackend, &b);
  EXPECT_EQ(b.maps, 1);
  RenderBase::releaseMappedTarget(ctx);
  EXPECT_FALSE(ctx.backendGuard.has_value());
  EXPECT_EQ(ctx.renderTarget, nullptr);
  EXPECT_EQ(ctx.guardBackend, nullptr);
  // Release forgets the mapping entirely, so the same backend has to map again, and its count goes
  // from 1 to 2.
  ASSERT_NE(RenderBase::acquireMappedTarget(ctx, &a), nullptr);
  EXPECT_EQ(a.maps, 2);
}

TEST(RenderBaseMapping, NothingToDrawOnGivesNull) {
  CountingBackend backend;
  {  // the backend's guard has no planes
    render_plugin_testing::FrameFixture frame(flatPicture(64, 32, 50));
    backend.broken = true;
    EXPECT_EQ(RenderBase::acquireMappedTarget(frame.ctx(), &backend), nullptr);
    // A failed mapping must leave no target, backend or guard behind, or a later call could take
    // the context for a mapped one.
    EXPECT_EQ(frame.ctx().renderTarget, nullptr);
    EXPECT_EQ(frame.ctx().guardBackend, nullptr);
    EXPECT_FALSE(frame.ctx().backendGuard.has_value());
    backend.broken = false;
  }
  {  // the copy-on-write view fails (no source id): its error becomes the null result
    RenderContext ctx;
    ctx.output.setSource("/x", 0, flatPicture(64, 32, 50), nullptr, nullptr);
    EXPECT_EQ(RenderBase::acquireMappedTarget(ctx, &backend), nullptr);
    EXPECT_EQ(ctx.renderTarget, nullptr);
  }
  {  // no picture at all; release on an empty context only clears the backend
    RenderContext ctx;
    EXPECT_EQ(RenderBase::acquireMappedTarget(ctx, &backend), nullptr);
    // The backend is set by hand with no mapping behind it, to show that release copes with a
    // half-filled context.
    ctx.guardBackend = &backend;
    RenderBase::releaseMappedTarget(ctx);
    EXPECT_EQ(ctx.guardBackend, nullptr);
  }
}

}  // namespace
