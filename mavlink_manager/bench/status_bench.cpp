// The cost of one status frame: every record of the 52 status publishers built through the
// dispatcher's request path on a full device cache (KLV telemetry, picture sizes and an
// endpoint included), with a sender that only counts.
//   mavlink_status_bench [rounds, default 2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "status_fixtures.hpp"

using namespace mavlink_manager_test;
using Clock = std::chrono::steady_clock;

namespace {
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  Harness h;
  fill(h, fullCache());
  fillRegistries(h);
  // Empty picture folders: the count is the tick's, the listing is not what is measured here.
  h.coordinator->setCameraImageStorageBasePath(100, "/nonexistent/day_");
  h.coordinator->setCameraImageStorageBasePath(101, "/nonexistent/ir_");
  struct Record {
    uint32_t id;
    uint8_t component;
    std::vector<double> ns;
  };
  std::vector<Record> records;
  for (const auto& r : h.coordinator->statusPublishers().registrations()) {
    for (const auto& p : r.publications) {
      records.push_back({r.messageId, p.componentId, {}});
    }
  }
  auto& dispatcher = h.coordinator->statusPublishers();
  size_t sent = 0;
  const MavlinkSender count = [&](const mavlink_message_t&) { ++sent; };
  for (int round = 0; round < rounds; ++round) {
    for (Record& r : records) {
      const auto start = Clock::now();
      dispatcher.requestMessage(r.id, r.component, h.coordinator->cache(), 1, 0, "10.1.2.3", 8080,
                                count, {});
      r.ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  std::printf("%-8s %-5s %12s\n", "id", "comp", "median_ns");
  for (const Record& r : records) {
    const double m = median(r.ns);
    medians.push_back(m);
    std::printf("%-8u %-5u %12.0f\n", r.id, r.component, m);
  }
  std::sort(medians.begin(), medians.end());
  const double overall = median(medians);
  std::printf("records=%zu frames=%zu rounds=%d\n", records.size(), sent, rounds);
  std::printf("median of the per-record medians: %.2f us (target under 5 us, ratio %.2f)\n",
              overall / 1000, overall / 5000);
  std::printf("slowest record: %.2f us\n", medians.back() / 1000);
  return 0;
}
