// The render node's output side of the imaging layer: the pool that plugins' copies come from,
// registration of finished pictures in the node's registry, detached copies of registered
// pictures, the two id publishers, and the ring that keeps published copies alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "rclcpp/clock.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/publisher.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"

namespace render_node_pkg {

class RenderPictureExchange {
 public:
  using IdPublisher = rclcpp::Publisher<std_msgs::msg::UInt64>;

  RenderPictureExchange(const rclcpp::Logger& logger, rclcpp::Clock::SharedPtr clock,
                        std::string nameSpace);

  // Clamped to 1..256; a new value drops the current pool, so the next frame builds one of the
  // new capacity.
  void setRenderPoolCount(int count);
  int32_t renderPoolCount() const { return poolCount_.load(); }
  // The pool for pictures of the received picture's size (made on first use and on a change of
  // size or count); empty for an empty picture or when no pool can be made.
  std::shared_ptr<vision::VisionPicturePool> ensureRenderOutputPool(
      const std::shared_ptr<vision::VisionPicture>& picture);
  // Registers the picture in the node's namespace; its id, 0 for an empty pointer.
  uint64_t publishPictureInLocalRegistry(
      uint64_t frameId, const std::shared_ptr<vision::VisionPicture>& picture) const;
  std::shared_ptr<vision::VisionPicture> materializeSourcePicture(const std::string& ns,
                                                                  uint64_t pictureId) const;
  void publishOutputId(const std::shared_ptr<IdPublisher>& publisher, uint64_t frameId,
                       uint64_t outputId, const std::string& topic) const;
  // Nothing for id 0, without a publisher, or while nobody subscribes.
  void publishPreprocessedId(const std::shared_ptr<IdPublisher>& publisher, uint64_t id) const;

  // The registry holds its entries weakly and never holds pooled pictures: the last
  // render pool count - 1 published copies stay referenced here so that consumers can still
  // resolve their ids, while one pool slot stays free for the next frame. With a pool of one
  // picture the last published copy is held until the next frame starts (prepareNextFrame).
  void keepPublished(std::shared_ptr<vision::VisionPicture> picture);
  // Called when a frame starts, before it may take its copy from the pool: lets go of the kept
  // copies beyond render pool count - 1.
  void prepareNextFrame();
  size_t keptPublishedCount() const;
  void releasePublished();

  static vision::VisionPicturePoolConfig poolConfigFor(int32_t count, const std::string& nameSpace);

 private:
  rclcpp::Logger logger_;
  rclcpp::Clock::SharedPtr clock_;
  std::string namespace_;
  std::atomic<int32_t> poolCount_{32};
  std::mutex mutex_;
  std::shared_ptr<vision::VisionPicturePool> pool_;
  mutable std::mutex keptMutex_;
  std::deque<std::shared_ptr<vision::VisionPicture>> kept_;
};

}  // namespace render_node_pkg
