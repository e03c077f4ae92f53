#include "RenderPictureExchange.hpp"

#include <algorithm>
#include <utility>

#include "rclcpp/logging.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace render_node_pkg {

namespace {
int32_t clampPoolCount(int count) {
  return static_cast<int32_t>(std::min(std::max(count, 1), 256));
}
}  // namespace

RenderPictureExchange::RenderPictureExchange(const rclcpp::Logger& logger,
                                             rclcpp::Clock::SharedPtr clock, std::string nameSpace)
    : logger_(logger),
      clock_(std::move(clock)),
      namespace_(nameSpace.empty() ? std::string("/") : std::move(nameSpace)) {}

void RenderPictureExchange::setRenderPoolCount(int count) {
  const int32_t clamped = clampPoolCount(count);
  std::shared_ptr<vision::VisionPicturePool> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  if (clamped == poolCount_.load()) return;
  poolCount_.store(clamped);
  dropped = std::move(pool_);
}

vision::VisionPicturePoolConfig RenderPictureExchange::poolConfigFor(int32_t count,
                                                                     const std::string& nameSpace) {
  vision::VisionPicturePoolConfig config;
  config.capacity = static_cast<uint32_t>(count);
  config.maximum = static_cast<uint32_t>(std::min(2 * count, 256));
  config.step = static_cast<uint32_t>(std::max(count / 4, 1));
  config.idleTrimMs = 2000;
  config.holdWarningMs = 2000;
  config.name = nameSpace + ":render_output";
  return config;
}

std::shared_ptr<vision::VisionPicturePool> RenderPictureExchange::ensureRenderOutputPool(
    const std::shared_ptr<vision::VisionPicture>& picture) {
  if (!picture || picture->width() == 0 || picture->height() == 0) return nullptr;
  const int32_t count = clampPoolCount(poolCount_.load());
  const uint32_t width = picture->width();
  const uint32_t height = picture->height();
  std::lock_guard<std::mutex> lock(mutex_);
  if (pool_ && pool_->width() == width && pool_->height() == height &&
      pool_->capacity() == static_cast<uint32_t>(count)) {
    return pool_;
  }
  auto pool = std::make_shared<vision::VisionPicturePool>();
  if (!pool->configure(width, height, poolConfigFor(count, namespace_))) {
    RCLCPP_WARN_THROTTLE(
        logger_, *clock_, 2000,
        "[RenderNode] failed configuring render output pool width=%u height=%u count=%u; falling "
        "back to per-frame clone allocation",
        width, height, static_cast<unsigned>(count));
    return nullptr;
  }
  pool_ = pool;
  return pool;
}

uint64_t RenderPictureExchange::publishPictureInLocalRegistry(
    uint64_t, const std::shared_ptr<vision::VisionPicture>& picture) const {
  if (!picture) return 0;
  return vision::VisionPictureRegistry::instance(namespace_).add(picture);
}

std::shared_ptr<vision::VisionPicture> RenderPictureExchange::materializeSourcePicture(
    const std::string& ns, uint64_t pictureId) const {
  return vision::VisionPictureRegistry::instance(ns.empty() ? std::string("/") : ns)
      .cloneDetachedAuto(pictureId);
}

void RenderPictureExchange::publishOutputId(const std::shared_ptr<IdPublisher>& publisher,
                                            uint64_t frameId, uint64_t outputId,
                                            const std::string& topic) const {
  if (!publisher) {
    RCLCPP_WARN(logger_,
                "[RenderNode] publish skipped for frame %lu out_id=%lu because output publisher is "
                "null topic=%s",
                static_cast<unsigned long>(frameId), static_cast<unsigned long>(outputId),
                topic.c_str());
    return;
  }
  std_msgs::msg::UInt64 message;
  message.data = outputId;
  publisher->publish(message);
}

void RenderPictureExchange::publishPreprocessedId(const std::shared_ptr<IdPublisher>& publisher,
                                                  uint64_t id) const {
  if (id == 0 || !publisher) return;
  // Every frame goes out here, mostly to nobody: a publication nobody receives is skipped.
  if (publisher->get_subscription_count() + publisher->get_intra_process_subscription_count() == 0)
    return;
  std_msgs::msg::UInt64 message;
  message.data = id;
  publisher->publish(message);
}

void RenderPictureExchange::keepPublished(std::shared_ptr<vision::VisionPicture> picture) {
  if (!picture) return;
  const size_t limit = static_cast<size_t>(std::max(poolCount_.load() - 1, 1));
  std::deque<std::shared_ptr<vision::VisionPicture>> released;  // back to their pool after the lock
  std::lock_guard<std::mutex> lock(keptMutex_);
  kept_.push_back(std::move(picture));
  while (kept_.size() > limit) {
    released.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
}

void RenderPictureExchange::prepareNextFrame() {
  const size_t limit = static_cast<size_t>(std::max(poolCount_.load() - 1, 0));
  std::deque<std::shared_ptr<vision::VisionPicture>> released;  // back to their pool after the lock
  std::lock_guard<std::mutex> lock(keptMutex_);
  while (kept_.size() > limit) {
    released.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
}

size_t RenderPictureExchange::keptPublishedCount() const {
  std::lock_guard<std::mutex> lock(keptMutex_);
  return kept_.size();
}

void RenderPictureExchange::releasePublished() {
  std::deque<std::shared_ptr<vision::VisionPicture>> released;
  std::lock_guard<std::mutex> lock(keptMutex_);
  released.swap(kept_);
}

}  // namespace render_node_pkg
