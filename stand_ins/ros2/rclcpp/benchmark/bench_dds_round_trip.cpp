// Round trip between two processes: through the ROS layer (rclcpp over the DDS transport) and
// through raw Fast DDS (raw_fastdds_peer.hpp: the middleware's own API with the same transports
// and QoS, the CDR written into and read from the payload directly, the echo answered from the
// listener), side by side in one run, for std_msgs/msg/UInt64 and a 1 MB
// std_msgs/msg/ByteMultiArray (the same bytes on the wire), then the rate of a stream echoed
// back with a few messages in flight. The program starts a copy of itself as the echoing
// process.
//
//   rclcpp_dds_round_trip_bench [small_iterations] [large_iterations]
#include <sys/prctl.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../test/dds_domain.hpp"
#include "rclcpp/rclcpp.hpp"
#include "raw_fastdds_peer.hpp"
#include "rosidl_typesupport_cdr/message_type_support.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/u_int64.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ByteMultiArray = std_msgs::msg::ByteMultiArray;
using UInt64 = std_msgs::msg::UInt64;

namespace {

// Our layer's round trip (p50) may take at most this many times raw Fast DDS's.
constexpr double kTargetRatio = 1.3;

// Sequence number carried in the message: UInt64's value, or the first 8 bytes of the array.
uint64_t sequence_of(const UInt64& m) {
  return m.data;
}
uint64_t sequence_of(const raw_peer::Small& m) {
  return m.value;
}
uint64_t sequence_of(const raw_peer::Large& m) {
  uint64_t s = 0;
  for (size_t i = 0; i < 8 && i < m.bytes.size(); ++i) {
    s |= static_cast<uint64_t>(m.bytes[i]) << (8 * i);
  }
  return s;
}
void set_sequence(raw_peer::Small& m, uint64_t s) {
  m.value = s;
}
void set_sequence(raw_peer::Large& m, uint64_t s) {
  for (size_t i = 0; i < 8; ++i) {
    m.bytes[i] = static_cast<uint8_t>(s >> (8 * i));
  }
}
uint64_t sequence_of(const ByteMultiArray& m) {
  uint64_t s = 0;
  for (size_t i = 0; i < 8 && i < m.data.size(); ++i) {
    s |= static_cast<uint64_t>(m.data[i]) << (8 * i);
  }
  return s;
}
void set_sequence(UInt64& m, uint64_t s) {
  m.data = s;
}
void set_sequence(ByteMultiArray& m, uint64_t s) {
  for (size_t i = 0; i < 8; ++i) {
    m.data[i] = static_cast<uint8_t>(s >> (8 * i));
  }
}

/// Waits for the answer carrying a given sequence number.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t last = 0;
  void arrived(uint64_t s) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      last = s;
    }
    cv.notify_all();
  }
  bool wait(uint64_t s, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return last == s; });
  }
  bool wait_at_least(uint64_t s, Clock::time_point end) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_until(lock, end, [&] { return last >= s; });
  }
};

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
  size_t lost = 0;
};

Figures summarise(std::vector<double> rtt, size_t lost) {
  Figures f;
  f.lost = lost;
  if (rtt.empty()) {
    return f;
  }
  std::sort(rtt.begin(), rtt.end());
  f.p50_us = rtt[rtt.size() / 2];
  f.p99_us = rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
  double sum = 0;
  for (double v : rtt) {
    sum += v;
  }
  f.mean_us = sum / static_cast<double>(rtt.size());
  return f;
}

// ---- the echoing process ---------------------------------------------------------------------

/// Raw Fast DDS echo: answers from the reader's listener, as a plain application does.
template <typename T>
class RawEcho {
 public:
  RawEcho(raw_peer::Participant& participant, const std::string& name)
      : listener_([this](T& m) { writer_->write(&m); }) {
    writer_ = participant.writer(participant.topic<T>("bench/raw_pong_" + name));
    reader_ = participant.reader(participant.topic<T>("bench/raw_ping_" + name), &listener_);
  }
  ~RawEcho() { reader_->set_listener(nullptr); }

 private:
  raw_peer::Listener<T> listener_;
  raw_peer::dds::DataWriter* writer_ = nullptr;
  raw_peer::dds::DataReader* reader_ = nullptr;
};

int run_echo() {
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_echo");
  auto small_out = node->create_publisher<UInt64>("/bench/pong_small", 10);
  auto small_in = node->create_subscription<UInt64>(
      "/bench/ping_small", 10, [small_out](const UInt64& m) { small_out->publish(m); });
  auto large_out = node->create_publisher<ByteMultiArray>("/bench/pong_large", 10);
  auto large_in = node->create_subscription<ByteMultiArray>(
      "/bench/ping_large", 10, [large_out](const ByteMultiArray& m) { large_out->publish(m); });

  // Raw Fast DDS: a participant of its own, as a separate application would have. Its entities
  // go with the participant, which outlives the echoes' listeners only until the end of scope.
  const char* domain = std::getenv("ROS_DOMAIN_ID");  // the measuring process's claim
  raw_peer::Participant participant(domain != nullptr ? std::atoi(domain) : 0);
  RawEcho<raw_peer::Small> small_echo(participant, "small");
  RawEcho<raw_peer::Large> large_echo(participant, "large");

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto end = Clock::now() + 600s;
  while (rclcpp::ok() && Clock::now() < end) {
    executor.spin_once(100ms);
  }
  rclcpp::shutdown();
  return 0;
}

// ---- the measuring process -------------------------------------------------------------------

// Our side takes the answer with an executor on the measuring thread, as a node spinning its own
// executor would; the raw side's listener hands the answer over to the measuring thread.
template <typename T>
class OursSide {
 public:
  OursSide(rclcpp::Node::SharedPtr node, const std::string& name, T message)
      : node_(std::move(node)), message_(std::move(message)) {
    pub_ = node_->create_publisher<T>("/bench/ping_" + name, 10);
    sub_ = node_->create_subscription<T>(
        "/bench/pong_" + name, 10, [this](std::shared_ptr<const T> m) { last_ = sequence_of(*m); });
    executor_.add_node(node_);
  }
  ~OursSide() { executor_.remove_node(node_); }
  bool ready() const {
    return pub_->get_subscription_count() >= 1 && sub_->get_publisher_count() >= 1;
  }
  bool round_trip(uint64_t s) {
    send(s);
    return wait_at_least(s, Clock::now() + 2000ms) && last_ == s;
  }
  // The application keeps its message and publishes it by reference, as the raw side writes
  // its own.
  void send(uint64_t s) {
    set_sequence(message_, s);
    pub_->publish(message_);
  }
  bool wait_at_least(uint64_t s, Clock::time_point end) {
    while (last_ < s && Clock::now() < end) {
      executor_.spin_once(std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()));
    }
    return last_ >= s;
  }

 private:
  rclcpp::Node::SharedPtr node_;
  T message_;
  uint64_t last_ = 0;
  typename rclcpp::Publisher<T>::SharedPtr pub_;
  typename rclcpp::Subscription<T>::SharedPtr sub_;
  rclcpp::executors::SingleThreadedExecutor executor_;
};

template <typename T>
class RawSide {
 public:
  RawSide(raw_peer::Participant& participant, const std::string& name, T message)
      : message_(std::move(message)),
        listener_([this](T& m) { arrivals_.arrived(sequence_of(m)); }) {
    writer_ = participant.writer(participant.topic<T>("bench/raw_ping_" + name));
    reader_ = participant.reader(participant.topic<T>("bench/raw_pong_" + name), &listener_);
  }
  ~RawSide() { reader_->set_listener(nullptr); }
  bool ready() const {
    raw_peer::dds::PublicationMatchedStatus pub;
    raw_peer::dds::SubscriptionMatchedStatus sub;
    writer_->get_publication_matched_status(pub);
    reader_->get_subscription_matched_status(sub);
    return pub.current_count >= 1 && sub.current_count >= 1;
  }
  bool round_trip(uint64_t s) {
    send(s);
    return arrivals_.wait(s, 2000ms);
  }
  void send(uint64_t s) {
    set_sequence(message_, s);
    writer_->write(&message_);
  }
  bool wait_at_least(uint64_t s, Clock::time_point end) { return arrivals_.wait_at_least(s, end); }

 private:
  T message_;
  Arrivals arrivals_;
  raw_peer::Listener<T> listener_;
  raw_peer::dds::DataWriter* writer_ = nullptr;
  raw_peer::dds::DataReader* reader_ = nullptr;
};

/// Alternates one raw and one of our round trips, so that load changes of this shared machine
/// hit both alike; the first 20 of each (discovery settling) are not counted.
template <typename OursT, typename PlainT>
std::pair<Figures, Figures> compare(OursT& ours, PlainT& plain, size_t iterations) {
  const auto deadline = Clock::now() + 20s;
  while ((!ours.ready() || !plain.ready()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<double> ours_rtt, plain_rtt;
  size_t ours_lost = 0, plain_lost = 0;
  uint64_t seq = 0;
  auto one = [&](auto& side, std::vector<double>& rtt, size_t& lost, bool counted) {
    const auto t0 = Clock::now();
    const bool ok = side.round_trip(++seq);
    const auto t1 = Clock::now();
    if (counted) {
      if (ok) {
        rtt.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      } else {
        ++lost;
      }
    }
  };
  for (size_t i = 0; i < iterations + 20; ++i) {
    one(plain, plain_rtt, plain_lost, i >= 20);
    one(ours, ours_rtt, ours_lost, i >= 20);
  }
  return {summarise(std::move(ours_rtt), ours_lost), summarise(std::move(plain_rtt), plain_lost)};
}

/// Seconds to echo `count` messages back with up to `window` in flight (below the topics' depth
/// of 10, so nothing is overwritten); negative when the stream stalls.
template <typename SideT>
double stream_seconds(SideT& side, uint64_t& seq, size_t count, size_t window) {
  const uint64_t first = seq + 1;
  const auto t0 = Clock::now();
  const auto end = t0 + 120s;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t s = ++seq;
    if (s >= first + window && !side.wait_at_least(s - window, end)) {
      return -1;
    }
    side.send(s);
  }
  if (!side.wait_at_least(seq, end)) {
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

/// Throughput of both sides, in alternating slices so that the load of this shared machine,
/// which swings within a second, hits both alike; returns (ours, raw) messages per second (0
/// when a stream stalled).
template <typename OursT, typename PlainT>
std::pair<double, double> compare_rate(OursT& ours, PlainT& plain, size_t count) {
  constexpr size_t kWindow = 8;
  constexpr size_t kSlices = 10;
  const size_t per_slice = std::max<size_t>(kWindow * 4, count / kSlices);
  uint64_t seq = 10'000'000;  // above every round trip's number
  double ours_s = 0, plain_s = 0;
  bool stalled = false;
  for (size_t slice = 0; slice < kSlices && !stalled; ++slice) {
    const double p = stream_seconds(plain, seq, per_slice, kWindow);
    const double o = stream_seconds(ours, seq, per_slice, kWindow);
    stalled = p < 0 || o < 0;
    plain_s += p;
    ours_s += o;
  }
  if (stalled) {
    return {0, 0};
  }
  const double sent = static_cast<double>(per_slice * kSlices);
  return {sent / ours_s, sent / plain_s};
}

void print_row(const char* label, const Figures& f) {
  std::printf("%-34s p50 %9.1f us   p99 %9.1f us   mean %9.1f us   lost %zu\n", label, f.p50_us,
              f.p99_us, f.mean_us, f.lost);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--echo") {
    return run_echo();
  }
  const size_t small_iterations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const size_t large_iterations = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const int domain = payload_test::claim_dds_domain(20);
  std::printf("domain %d, %zu small and %zu large round trips per case\n", domain, small_iterations,
              large_iterations);

  const pid_t echo = ::fork();
  if (echo == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the measuring process
    ::execl("/proc/self/exe", argv[0], "--echo", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  rclcpp::init(0, nullptr);

  raw_peer::Participant participant(domain);

  UInt64 small;
  ByteMultiArray large;
  large.data.assign(1024 * 1024, 0x5A);
  raw_peer::Large raw_large;
  raw_large.bytes.assign(1024 * 1024, 0x5A);

  OursSide<UInt64> ours_small_side(std::make_shared<rclcpp::Node>("bench_measure_small"), "small",
                                   small);
  RawSide<raw_peer::Small> plain_small_side(participant, "small", raw_peer::Small{});
  const auto [ours_small, plain_small] =
      compare(ours_small_side, plain_small_side, small_iterations);
  OursSide<ByteMultiArray> ours_large_side(std::make_shared<rclcpp::Node>("bench_measure_large"),
                                           "large", large);
  RawSide<raw_peer::Large> plain_large_side(participant, "large", raw_large);
  const auto [ours_large, plain_large] =
      compare(ours_large_side, plain_large_side, large_iterations);

  print_row("UInt64 raw Fast DDS", plain_small);
  print_row("UInt64 rclcpp over DDS", ours_small);
  print_row("ByteMultiArray 1 MB raw Fast DDS", plain_large);
  print_row("ByteMultiArray 1 MB rclcpp over DDS", ours_large);
  const double small_ratio = ours_small.p50_us / plain_small.p50_us;
  const double large_ratio = ours_large.p50_us / plain_large.p50_us;
  std::printf(
      "ratio (ours / raw Fast DDS, p50): UInt64 %.2fx, ByteMultiArray 1 MB %.2fx (target <= "
      "%.1fx)\n",
      small_ratio, large_ratio, kTargetRatio);

  const auto [ours_small_rate, plain_small_rate] =
      compare_rate(ours_small_side, plain_small_side, small_iterations * 2);
  const auto [ours_large_rate, plain_large_rate] =
      compare_rate(ours_large_side, plain_large_side, large_iterations * 2);
  std::printf("throughput, 8 messages in flight (messages/s echoed back):\n");
  std::printf("  UInt64: raw %.0f, ours %.0f (%.2fx)\n", plain_small_rate, ours_small_rate,
              ours_small_rate / plain_small_rate);
  std::printf(
      "  ByteMultiArray 1 MB: raw %.0f (%.0f MB/s each way), ours %.0f (%.0f MB/s) (%.2fx)\n",
      plain_large_rate, plain_large_rate * 1.048576, ours_large_rate, ours_large_rate * 1.048576,
      ours_large_rate / plain_large_rate);

  rclcpp::shutdown();
  ::kill(echo, SIGINT);
  int status = 0;
  ::waitpid(echo, &status, 0);
  // A round trip lost, or a case without figures, misses the aim as surely as a slow one.
  const bool measured =
      ours_small.lost + plain_small.lost + ours_large.lost + plain_large.lost == 0 &&
      plain_small.p50_us > 0 && plain_large.p50_us > 0;
  if (!measured || !(small_ratio <= kTargetRatio) || !(large_ratio <= kTargetRatio)) {
    std::printf("FAIL: the round trip through our layer is above %.1fx raw Fast DDS's%s\n",
                kTargetRatio, measured ? "" : " (or a round trip was lost)");
    return 1;
  }
  return 0;
}
