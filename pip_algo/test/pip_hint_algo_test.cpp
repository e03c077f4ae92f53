// PipHintAlgo as the algorithm manager drives it: configuration texts and the payload they give.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "RenderPluginTesting.hpp"
#include "algomanager/IAlgoPlugin.hpp"

namespace {

std::shared_ptr<IAlgoPlugin> makeHint() {
  return render_plugin_testing::createPlugin<IAlgoPlugin>("pip_algo", "IAlgoPlugin", "PipHintAlgo");
}

// The payload in the writer's member order, numbers with %g.
std::string text(const AlgoValue& v) {
  char buffer[64];
  switch (v.index()) {
    case AlgoValue::kBool:
      return v.asBool() ? "true" : "false";
    case AlgoValue::kInt:
      return std::to_string(v.asInt());
    case AlgoValue::kDouble:
      std::snprintf(buffer, sizeof buffer, "%g", v.asDouble());
      return buffer;
    case AlgoValue::kString:
      return "\"" + v.asString() + "\"";
    case AlgoValue::kObject: {
      std::string out = "{";
      for (const auto& [key, value] : v.asObject()) {
        if (out.size() > 1) out += ",";
        out += key + ":" + text(value);
      }
      return out + "}";
    }
    default: {
      std::string out = "[";
      for (const AlgoValue& e : v.asArray()) out += (out.size() > 1 ? "," : "") + text(e);
      return out + "]";
    }
  }
}

std::string payloadAfter(const std::vector<std::string>& configs) {
  auto hint = makeHint();
  for (const std::string& c : configs) hint->setConfig(c);
  bool ok = false;
  EXPECT_TRUE(hint->init({}, BBox{}, &ok).empty());  // the first frame carries no hint
  EXPECT_TRUE(ok);
  ok = false;
  const std::vector<AlgoOutput> out = hint->update({}, &ok);
  EXPECT_TRUE(ok);
  if (out.size() != 1 || out[0].type != "picture_in_picture.v1") return "<no single hint>";
  return text(out[0].value);
}

const char kDefaults[] =
    "{position:{x:0.75,y:0.75},size:{w:0.25,h:0.25},opacity:0.92,"
    "source_crop:{enabled:false,x:0,y:0,w:1,h:1}}";

TEST(PipHintAlgo, ConfigurationsGiveTheseHints) {
  struct Case {
    const char* name;
    std::vector<std::string> configs;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, kDefaults},
      {"position clamped, wrong type ignored",
       {R"({"position": {"x": 9, "y": true}})"},
       "{position:{x:8,y:0.75},size:{w:0.25,h:0.25},opacity:0.92,source_crop:{enabled:false,x:0,y:"
       "0,w:1,h:1}}"},
      {"size 0 is the least size",
       {R"({"size": {"w": 0, "h": "3"}})"},
       "{position:{x:0.75,y:0.75},size:{w:0.01,h:3},opacity:0.92,source_crop:{enabled:false,x:0,y:"
       "0,w:1,h:1}}"},
      {"opacity clamped, null ignored",
       {R"({"opacity": 2})", R"({"opacity": null})"},
       "{position:{x:0.75,y:0.75},size:{w:0.25,h:0.25},opacity:1,source_crop:{enabled:false,x:0,y:"
       "0,w:1,h:1}}"},
      {"crop coordinates turn the crop on, x limited to 1 - w",
       {R"({"source_crop": {"x": 0.8, "w": 0.5}})"},
       "{position:{x:0.75,y:0.75},size:{w:0.25,h:0.25},opacity:0.92,source_crop:{enabled:true,x:0."
       "5,y:0,w:0.5,h:1}}"},
      {"explicit enabled false keeps the crop off",
       {R"({"source_crop": {"enabled": false, "x": 0.2, "w": 0.5}})"},
       "{position:{x:0.75,y:0.75},size:{w:0.25,h:0.25},opacity:0.92,source_crop:{enabled:false,x:0."
       "2,y:0,w:0.5,h:1}}"},
      {"crop x beyond 1 - w with the whole width",
       {R"({"source_crop": {"enabled": false, "x": 0.2}})"},
       "{position:{x:0.75,y:0.75},size:{w:0.25,h:0.25},opacity:0.92,source_crop:{enabled:false,x:0,"
       "y:0,w:1,h:1}}"},
      {"negative crop x",
       {R"({"source_crop": {"x": -1}})"},
       "{position:{x:0.75,y:0.75},size:{w:0.25,h:0.25},opacity:0.92,source_crop:{enabled:true,x:0,"
       "y:0,w:1,h:1}}"},
      {"not an object", {"[1, 2]"}, kDefaults},
      {"trailing text", {R"({"opacity": 0.5} x)"}, kDefaults},
      {"later configuration changes only what it names",
       {R"({"opacity": 0.5, "position": {"x": -2}})", R"({"size": {"w": 1}})"},
       "{position:{x:-2,y:0.75},size:{w:1,h:0.25},opacity:0.5,source_crop:{enabled:false,x:0,y:0,w:"
       "1,h:1}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payloadAfter(c.configs), c.payload) << c.name;
  }
}

TEST(PipHintAlgo, SurfaceAndDeclaration) {
  auto a = makeHint();
  auto b = makeHint();
  EXPECT_EQ(a->getName(), "PipHintAlgo");
  EXPECT_FALSE(a->isDynamic());
  EXPECT_TRUE(a->isAlive());
  EXPECT_EQ(a->getUuid().rfind("pip-hint-algo-", 0), 0u);
  EXPECT_EQ(a->getUuid(), a->getUuid());
  EXPECT_NE(a->getUuid(), b->getUuid());
  EXPECT_NE(a->getConfigList().find("\"title\": \"PipHintAlgo configuration\""), std::string::npos);
  const auto declarations = a->getOutputDeclarations();
  ASSERT_EQ(declarations.size(), 1u);
  EXPECT_EQ(declarations[0].type, "picture_in_picture.v1");
  // The same hint on every frame: a frame resolved before its own hint reads the previous one.
  EXPECT_EQ(declarations[0].count_a, 1u);
  EXPECT_EQ(declarations[0].count_b, 0u);
  EXPECT_FALSE(declarations[0].flag);
}

}  // namespace
