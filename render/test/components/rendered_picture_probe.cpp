// Test component: reads the render node's output beside it in one container and resolves every
// picture id it receives in the registry of its namespace, as a streaming server does. Prints
// its counts twice a second: "probe <ns> render ids=<n> resolved=<m>".
//
// It also tells composed pictures that carry an inset: each input picture ("image_metadata/image")
// leaves block means of its top-left and bottom-right quarters under its capture time stamp; an
// output picture with the same time stamp carries the inset when it is a composed copy (not the
// input's id) whose bottom-right quarter differs from the input's while its top-left quarter is
// unchanged. Counted from one second after the first output: "probe <ns> inset considered=<n>
// with_inset=<m>".
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace render_test {

namespace {

constexpr int kGrid = 4;
using Blocks = std::array<double, 2 * kGrid * kGrid>;  // top-left quarter, then bottom-right

struct Signature {
  uint64_t id = 0;
  Blocks blocks{};
};

// Mean luma of a 4x4 grid of blocks over the top-left and the bottom-right quarters (sampled
// every second pixel).
Blocks blockMeans(const vision::VisionPicture& p) {
  Blocks out{};
  const int w = static_cast<int>(p.width());
  const int h = static_cast<int>(p.height());
  const uint8_t* luma = p.lumaData();
  const int qw = w / 4;
  const int qh = h / 4;
  for (int quarter = 0; quarter < 2; ++quarter) {
    const int x0 = quarter == 0 ? 0 : w - qw;
    const int y0 = quarter == 0 ? 0 : h - qh;
    for (int by = 0; by < kGrid; ++by) {
      for (int bx = 0; bx < kGrid; ++bx) {
        double sum = 0.0;
        int count = 0;
        for (int y = y0 + by * qh / kGrid; y < y0 + (by + 1) * qh / kGrid; y += 2) {
          for (int x = x0 + bx * qw / kGrid; x < x0 + (bx + 1) * qw / kGrid; x += 2) {
            sum += luma[static_cast<size_t>(y) * p.pitch() + static_cast<size_t>(x)];
            ++count;
          }
        }
        out[static_cast<size_t>(quarter * kGrid * kGrid + by * kGrid + bx)] =
            count > 0 ? sum / count : 0.0;
      }
    }
  }
  return out;
}

}  // namespace

class RenderedPictureProbe : public rclcpp::Node {
 public:
  explicit RenderedPictureProbe(const rclcpp::NodeOptions& options)
      : rclcpp::Node("rendered_picture_probe", options) {
    rclcpp::QoS qos(rclcpp::KeepLast(32));
    qos.best_effort();
    inputs_ = create_subscription<std_msgs::msg::UInt64>(
        "image_metadata/image", qos, [this](std::unique_ptr<std_msgs::msg::UInt64> msg) {
          auto picture = vision::VisionPictureRegistry::instance(get_namespace()).get(msg->data);
          if (!picture || picture->width() < 8 || picture->height() < 8) return;
          const Signature s{msg->data, blockMeans(*picture)};
          std::lock_guard<std::mutex> lock(mutex_);
          byStamp_[picture->getTimestamp()] = s;
          while (byStamp_.size() > 128) byStamp_.erase(byStamp_.begin());
        });
    subscription_ = create_subscription<std_msgs::msg::UInt64>(
        "render/image", qos, [this](std::unique_ptr<std_msgs::msg::UInt64> msg) {
          auto picture = vision::VisionPictureRegistry::instance(get_namespace()).get(msg->data);
          {
            // Each pair of counts under one lock: the timer runs on another thread of the
            // container's executor, and between two separate increments it printed an id that
            // was counted but not yet resolved.
            std::lock_guard<std::mutex> lock(countsMutex_);
            ++ids_;
            if (picture && picture->width() > 0) ++resolved_;
          }
          if (picture && picture->width() >= 8 && picture->height() >= 8)
            checkInset(msg->data, *picture);
        });
    timer_ = create_wall_timer(std::chrono::milliseconds(500), [this] {
      uint64_t ids = 0, resolved = 0, considered = 0, withInset = 0;
      {
        std::lock_guard<std::mutex> lock(countsMutex_);
        ids = ids_;
        resolved = resolved_;
        considered = considered_;
        withInset = withInset_;
      }
      RCLCPP_INFO(get_logger(), "probe %s render ids=%lu resolved=%lu", get_namespace(),
                  static_cast<unsigned long>(ids), static_cast<unsigned long>(resolved));
      RCLCPP_INFO(get_logger(), "probe %s inset considered=%lu with_inset=%lu", get_namespace(),
                  static_cast<unsigned long>(considered), static_cast<unsigned long>(withInset));
    });
  }

 private:
  void checkInset(uint64_t id, const vision::VisionPicture& picture) {
    const auto now = std::chrono::steady_clock::now();
    Signature input;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!firstOutput_) firstOutput_ = now;
      if (now - *firstOutput_ < std::chrono::seconds(1)) return;
      const auto it = byStamp_.find(picture.getTimestamp());
      if (it == byStamp_.end()) return;  // the input was not seen: not counted either way
      input = it->second;
    }
    if (id == input.id) {  // passed through unchanged
      std::lock_guard<std::mutex> lock(countsMutex_);
      ++considered_;
      return;
    }
    const Blocks output = blockMeans(picture);
    double topLeft = 0.0;
    double bottomRight = 0.0;
    for (int i = 0; i < kGrid * kGrid; ++i) {
      topLeft = std::max(
          topLeft, std::abs(output[static_cast<size_t>(i)] - input.blocks[static_cast<size_t>(i)]));
      const size_t j = static_cast<size_t>(kGrid * kGrid + i);
      bottomRight = std::max(bottomRight, std::abs(output[j] - input.blocks[j]));
    }
    std::lock_guard<std::mutex> lock(countsMutex_);
    ++considered_;
    if (topLeft < 1.0 && bottomRight > 4.0) ++withInset_;
  }

  std::mutex countsMutex_;  // the four counts, printed together
  uint64_t ids_ = 0;
  uint64_t resolved_ = 0;
  uint64_t considered_ = 0;
  uint64_t withInset_ = 0;
  std::mutex mutex_;
  std::map<uint64_t, Signature> byStamp_;
  std::optional<std::chrono::steady_clock::time_point> firstOutput_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr inputs_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr subscription_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace render_test

RCLCPP_COMPONENTS_REGISTER_NODE(render_test::RenderedPictureProbe)
