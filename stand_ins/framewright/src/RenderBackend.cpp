#include "vision/Painter.hpp"

namespace vision {

RenderTarget::~RenderTarget() = default;

namespace {

// Pictures live in host memory, so mapping is taking the plane pointers; the guard holds the
// picture so that it outlives the drawing.
class CpuRenderBackend final : public IRenderBackend {
 public:
  Guard map(RenderTarget& target) override {
    const std::shared_ptr<VisionPicture>& picture = target.picture();
    if (!picture || picture->width() == 0 || picture->height() == 0) return Guard();
    MappedNV12 view;
    view.y = picture->lumaData();
    view.uv = picture->chromaData();
    view.yPitch = static_cast<int32_t>(picture->pitch());
    view.uvPitch = static_cast<int32_t>(picture->pitch());
    view.width = picture->width();
    view.height = picture->height();
    std::shared_ptr<VisionPicture> hold = picture;
    return Guard(view, [hold]() mutable { hold.reset(); });
  }
  const char* name() const override { return "cpu"; }
};

}  // namespace

std::unique_ptr<IRenderBackend> createDefaultRenderBackend() {
  return std::make_unique<CpuRenderBackend>();
}

std::unique_ptr<RenderTarget> VisionPicture::makeRenderTarget() {
  if (width() == 0 || height() == 0) return nullptr;
  std::shared_ptr<VisionPicture> self = weak_from_this().lock();
  if (!self) return nullptr;  // only pictures held by shared_ptr can be drawn on
  return std::make_unique<RenderTarget>(std::move(self));
}

}  // namespace vision

IRenderBackend::~IRenderBackend() = default;

IRenderBackend::Guard& IRenderBackend::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    reset();
    mapped = other.mapped;
    release_ = std::move(other.release_);
    other.mapped = MappedNV12{};
    other.release_ = nullptr;
  }
  return *this;
}

void IRenderBackend::Guard::reset() {
  mapped = MappedNV12{};
  if (release_) {
    auto release = std::move(release_);
    release_ = nullptr;
    release();
  }
}
