// Round trip between two processes: through the ROS layer (rclcpp over the DDS transport) and
// through plain Fast DDS (rmw_fastdds writers and readers, the message serialised with the same
// generated CDR code), side by side in one run, for std_msgs/msg/UInt64 and a 1 MB
// std_msgs/msg/ByteMultiArray, then the rate of a stream echoed back with a few messages in
// flight. The program starts a copy of itself as the echoing process.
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
#include "rmw_fastdds/participant.hpp"
#include "rosidl_typesupport_cdr/message_type_support.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/u_int64.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ByteMultiArray = std_msgs::msg::ByteMultiArray;
using UInt64 = std_msgs::msg::UInt64;

namespace
{

// Sequence number carried in the message: UInt64's value, or the first 8 bytes of the array.
uint64_t sequence_of(const UInt64 & m) {return m.data;}
uint64_t sequence_of(const ByteMultiArray & m)
{
  uint64_t s = 0;
  for (size_t i = 0; i < 8 && i < m.data.size(); ++i) {
    s |= static_cast<uint64_t>(m.data[i]) << (8 * i);
  }
  return s;
}
void set_sequence(UInt64 & m, uint64_t s) {m.data = s;}
void set_sequence(ByteMultiArray & m, uint64_t s)
{
  for (size_t i = 0; i < 8; ++i) {
    m.data[i] = static_cast<uint8_t>(s >> (8 * i));
  }
}

template<typename T>
rmw_fastdds::Qos plain_qos()
{
  rmw_fastdds::Qos qos;
  qos.depth = 10;
  return qos;
}

/// Waits for the answer carrying a given sequence number.
struct Arrivals
{
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t last = 0;
  void arrived(uint64_t s)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      last = s;
    }
    cv.notify_all();
  }
  bool wait(uint64_t s, std::chrono::milliseconds limit)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] {return last == s;});
  }
  bool wait_at_least(uint64_t s, Clock::time_point end)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_until(lock, end, [&] {return last >= s;});
  }
};

struct Figures
{
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
  size_t lost = 0;
};


Figures summarise(std::vector<double> rtt, size_t lost)
{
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

/// Plain Fast DDS echo: the listener hands each sample to a thread of its own that answers.
/// (Answering from inside the listener stalls 1 MB replies by tens of milliseconds on Fast DDS
/// 2.9's shared-memory transport, which would flatter our side.)
template<typename T>
class PlainEcho
{
public:
  PlainEcho(rmw_fastdds::Participant & participant, const std::string & name)
  {
    const std::string type = rmw_fastdds::messageTypeName(rosidl_generator_traits::name<T>());
    writer_ = participant.createWriter("rt/bench/plain_pong_" + name, type, plain_qos<T>(), nullptr);
    reader_ = participant.createReader(
      "rt/bench/plain_ping_" + name, type, plain_qos<T>(),
      [this](rmw_fastdds::Sample && sample) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          queue_.push_back(std::move(sample.cdr));
        }
        cv_.notify_one();
      }, nullptr);
    thread_ = std::thread([this] {run();});
  }
  ~PlainEcho()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

private:
  void run()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] {return stop_ || !queue_.empty();});
      if (stop_) {
        return;
      }
      std::vector<uint8_t> cdr = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      T message;
      if (rosidl_typesupport_cdr::deserialize(cdr.data(), cdr.size(), message)) {
        writer_->write(rosidl_typesupport_cdr::serialize(message));
      }
      lock.lock();
    }
  }

  std::unique_ptr<rmw_fastdds::DataWriter> writer_;
  std::unique_ptr<rmw_fastdds::DataReader> reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

int run_echo()
{
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_echo");
  auto small_out = node->create_publisher<UInt64>("/bench/pong_small", 10);
  auto small_in = node->create_subscription<UInt64>(
    "/bench/ping_small", 10, [small_out](const UInt64 & m) {small_out->publish(m);});
  auto large_out = node->create_publisher<ByteMultiArray>("/bench/pong_large", 10);
  auto large_in = node->create_subscription<ByteMultiArray>(
    "/bench/ping_large", 10, [large_out](const ByteMultiArray & m) {large_out->publish(m);});

  // Plain Fast DDS: a participant of its own, as a separate application would have.
  rmw_fastdds::ParticipantOptions options;
  auto participant = rmw_fastdds::Participant::create(options, nullptr);
  PlainEcho<UInt64> small_echo(*participant, "small");
  PlainEcho<ByteMultiArray> large_echo(*participant, "large");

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
// executor would; the plain side's listener hands the answer over to the measuring thread.
template<typename T>
class OursSide
{
public:
  OursSide(rclcpp::Node::SharedPtr node, const std::string & name, T message)
  : node_(std::move(node)), message_(std::move(message))
  {
    pub_ = node_->create_publisher<T>("/bench/ping_" + name, 10);
    sub_ = node_->create_subscription<T>(
      "/bench/pong_" + name, 10, [this](std::shared_ptr<const T> m) {last_ = sequence_of(*m);});
    executor_.add_node(node_);
  }
  ~OursSide() {executor_.remove_node(node_);}
  bool ready() const {return pub_->get_subscription_count() >= 1 && sub_->get_publisher_count() >= 1;}
  bool round_trip(uint64_t s)
  {
    send(s);
    return wait_at_least(s, Clock::now() + 2000ms) && last_ == s;
  }
  void send(uint64_t s)
  {
    auto out = std::make_unique<T>(message_);
    set_sequence(*out, s);
    pub_->publish(std::move(out));
  }
  bool wait_at_least(uint64_t s, Clock::time_point end)
  {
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

template<typename T>
class PlainSide
{
public:
  PlainSide(rmw_fastdds::Participant & participant, const std::string & name, T message)
  : message_(std::move(message))
  {
    const std::string type = rmw_fastdds::messageTypeName(rosidl_generator_traits::name<T>());
    writer_ = participant.createWriter("rt/bench/plain_ping_" + name, type, plain_qos<T>(), nullptr);
    reader_ = participant.createReader(
      "rt/bench/plain_pong_" + name, type, plain_qos<T>(),
      [this](rmw_fastdds::Sample && sample) {
        T m;
        if (rosidl_typesupport_cdr::deserialize(sample.cdr.data(), sample.cdr.size(), m)) {
          arrivals_.arrived(sequence_of(m));
        }
      }, nullptr);
  }
  bool ready() const
  {
    return writer_->matchedRemoteReaders() >= 1 && reader_->matchedRemoteWriters() >= 1;
  }
  bool round_trip(uint64_t s)
  {
    send(s);
    return arrivals_.wait(s, 2000ms);
  }
  void send(uint64_t s)
  {
    set_sequence(message_, s);
    writer_->write(rosidl_typesupport_cdr::serialize(message_));
  }
  bool wait_at_least(uint64_t s, Clock::time_point end) {return arrivals_.wait_at_least(s, end);}

private:
  T message_;
  Arrivals arrivals_;
  std::unique_ptr<rmw_fastdds::DataWriter> writer_;
  std::unique_ptr<rmw_fastdds::DataReader> reader_;
};

/// Alternates one plain and one of our round trips, so that load changes of this shared machine
/// hit both alike; the first 20 of each (discovery settling) are not counted.
template<typename OursT, typename PlainT>
std::pair<Figures, Figures> compare(OursT & ours, PlainT & plain, size_t iterations)
{
  const auto deadline = Clock::now() + 20s;
  while ((!ours.ready() || !plain.ready()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<double> ours_rtt, plain_rtt;
  size_t ours_lost = 0, plain_lost = 0;
  uint64_t seq = 0;
  auto one = [&](auto & side, std::vector<double> & rtt, size_t & lost, bool counted) {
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

/// Messages per second echoed back with up to `window` messages in flight (below the topics'
/// depth of 10, so nothing is overwritten); 0 when the stream stalls.
template<typename SideT>
double stream_rate(SideT & side, uint64_t & seq, size_t count, size_t window)
{
  const uint64_t first = seq + 1;
  const auto t0 = Clock::now();
  const auto end = t0 + 120s;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t s = ++seq;
    if (s >= first + window && !side.wait_at_least(s - window, end)) {
      return 0;
    }
    side.send(s);
  }
  if (!side.wait_at_least(seq, end)) {
    return 0;
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - t0).count();
}

/// Throughput of both sides, in alternating halves; returns (ours, plain) messages per second.
template<typename OursT, typename PlainT>
std::pair<double, double> compare_rate(OursT & ours, PlainT & plain, size_t count)
{
  constexpr size_t kWindow = 8;
  uint64_t seq = 10'000'000;  // above every round trip's number
  double ours_rate = 0, plain_rate = 0;
  for (int half = 0; half < 2; ++half) {
    plain_rate += stream_rate(plain, seq, count / 2, kWindow) / 2;
    ours_rate += stream_rate(ours, seq, count / 2, kWindow) / 2;
  }
  return {ours_rate, plain_rate};
}

void print_row(const char * label, const Figures & f)
{
  std::printf(
    "%-34s p50 %9.1f us   p99 %9.1f us   mean %9.1f us   lost %zu\n", label, f.p50_us,
    f.p99_us, f.mean_us, f.lost);
}

}  // namespace

int main(int argc, char ** argv)
{
  if (argc > 1 && std::string(argv[1]) == "--echo") {
    return run_echo();
  }
  const size_t small_iterations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const size_t large_iterations = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const int domain = payload_test::claim_dds_domain(20);
  std::printf("domain %d, %zu small and %zu large round trips per case\n", domain,
    small_iterations, large_iterations);

  const pid_t echo = ::fork();
  if (echo == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the measuring process
    ::execl("/proc/self/exe", argv[0], "--echo", static_cast<char *>(nullptr));
    ::_exit(127);
  }

  rclcpp::init(0, nullptr);

  rmw_fastdds::ParticipantOptions options;
  auto participant = rmw_fastdds::Participant::create(options, nullptr);

  UInt64 small;
  ByteMultiArray large;
  large.data.assign(1024 * 1024, 0x5A);

  OursSide<UInt64> ours_small_side(
    std::make_shared<rclcpp::Node>("bench_measure_small"), "small", small);
  PlainSide<UInt64> plain_small_side(*participant, "small", small);
  const auto [ours_small, plain_small] = compare(ours_small_side, plain_small_side, small_iterations);
  OursSide<ByteMultiArray> ours_large_side(
    std::make_shared<rclcpp::Node>("bench_measure_large"), "large", large);
  PlainSide<ByteMultiArray> plain_large_side(*participant, "large", large);
  const auto [ours_large, plain_large] = compare(ours_large_side, plain_large_side, large_iterations);

  print_row("UInt64 plain Fast DDS", plain_small);
  print_row("UInt64 rclcpp over DDS", ours_small);
  print_row("ByteMultiArray 1 MB plain Fast DDS", plain_large);
  print_row("ByteMultiArray 1 MB rclcpp over DDS", ours_large);
  std::printf(
    "ratio (ours / plain, p50): UInt64 %.2fx, ByteMultiArray 1 MB %.2fx (target <= 1.2x)\n",
    ours_small.p50_us / plain_small.p50_us, ours_large.p50_us / plain_large.p50_us);


  const auto [ours_small_rate, plain_small_rate] =
    compare_rate(ours_small_side, plain_small_side, small_iterations * 2);
  const auto [ours_large_rate, plain_large_rate] =
    compare_rate(ours_large_side, plain_large_side, large_iterations * 2);
  std::printf("throughput, 8 messages in flight (messages/s echoed back):\n");
  std::printf(
    "  UInt64: plain %.0f, ours %.0f (%.2fx)\n", plain_small_rate, ours_small_rate,
    ours_small_rate / plain_small_rate);
  std::printf(
    "  ByteMultiArray 1 MB: plain %.0f (%.0f MB/s each way), ours %.0f (%.0f MB/s) (%.2fx)\n",
    plain_large_rate, plain_large_rate * 1.048576, ours_large_rate, ours_large_rate * 1.048576,
    ours_large_rate / plain_large_rate);

  rclcpp::shutdown();
  ::kill(echo, SIGINT);
  int status = 0;
  ::waitpid(echo, &status, 0);
  return 0;
}
