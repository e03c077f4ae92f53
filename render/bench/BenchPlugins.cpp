// Render plugins of the node benchmark: each writes one luma byte of the output, so the first of
// them makes the host copy the frame once and the others cost only their call.
#include <string>

#include <pluginlib/class_list_macros.hpp>

#include "render/IRenderPlugin.hpp"

namespace {

template <int N>
class BenchPixel : public IRenderPlugin {
 public:
  const char* getName() const override { return name_.c_str(); }
  std::string getUuid() const override { return name_; }
  std::vector<std::string> input_types() const override { return {}; }
  std::vector<RenderInputRequirement> input_requirements() const override { return {}; }
  void enableDebug(bool) override {}
  bool init(const RenderInit&) override { return true; }
  std::string getConfigList() override { return "{}"; }
  void setConfig(std::string) override {}
  void render(RenderContext& ctx) override {
    ctx.output.ensureWritablePicShared()->lumaData()[N] = 235;
  }

 private:
  std::string name_ = "BenchPixel" + std::to_string(N);
};

}  // namespace

using BenchPixel1 = BenchPixel<1>;
using BenchPixel2 = BenchPixel<2>;
using BenchPixel3 = BenchPixel<3>;
using BenchPixel4 = BenchPixel<4>;
using BenchPixel5 = BenchPixel<5>;
PLUGINLIB_EXPORT_CLASS(BenchPixel1, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(BenchPixel2, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(BenchPixel3, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(BenchPixel4, IRenderPlugin)
PLUGINLIB_EXPORT_CLASS(BenchPixel5, IRenderPlugin)
