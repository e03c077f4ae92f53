// The panorama and video listings beside a bare std::filesystem walk of the same trees, in one run:
// 500 panoramas with both cameras selecting one, and 10,000 videos in 100 folders. Target: each
// listing at most twice its walk. Prints the median and p90 of repeated runs and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "param_server/panorama_manager.hpp"
#include "param_server/simulation_video_manager.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 41;

struct Figures {
  double median_ms;
  double p90_ms;
};

struct Pair {
  Figures listing;
  Figures walk;
};

// Listing and walk alternate run by run, so that both sides of a ratio see the same load.
Pair time_pairs(const std::function<std::size_t()>& listing,
                const std::function<std::size_t()>& walk) {
  std::vector<double> a;
  std::vector<double> b;
  std::size_t sink = 0;
  auto once = [&sink](const std::function<std::size_t()>& work, std::vector<double>& out) {
    const auto t0 = Clock::now();
    sink += work();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  for (int i = 0; i < kRuns; ++i) {
    once(listing, a);
    once(walk, b);
  }
  if (sink == 0) std::printf("(empty result)\n");
  auto figures = [](std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    return Figures{ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
  };
  return {figures(a), figures(b)};
}

void touch(const fs::path& p, std::size_t bytes) {
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// What any listing must do at least: read the folder(s), keep the regular files, read sizes.
std::size_t bare_walk(const fs::path& root, bool recursive) {
  std::size_t total = 0;
  auto visit = [&total](const fs::directory_entry& e) {
    std::error_code ec;
    if (e.is_regular_file(ec)) total += e.file_size(ec) + e.path().native().size();
  };
  if (recursive) {
    for (const auto& e : fs::recursive_directory_iterator(root)) visit(e);
  } else {
    for (const auto& e : fs::directory_iterator(root)) visit(e);
  }
  return total;
}

void report(const char* what, Figures listing, Figures walk) {
  std::printf("%-26s listing %8.3f ms (p90 %8.3f)   walk %8.3f ms (p90 %8.3f)   ratio %.2f\n", what,
              listing.median_ms, listing.p90_ms, walk.median_ms, walk.p90_ms,
              listing.median_ms / walk.median_ms);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/web_console_listing_benchXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;

  const fs::path pano = dir / "panoramas";
  fs::create_directories(pano);
  for (int i = 0; i < 500; ++i) {
    touch(pano / ("panorama_" + std::to_string(1000 + i) + (i % 2 ? ".jpg" : ".png")), 64);
  }
  fs::create_directories(dir / "cfg/user");
  std::ofstream(dir / "cfg/user/lumaTide_GimbalSimu.json")
      << "{\n  \"camera0.pattern\": \"panorama\",\n  \"camera0.panorama_path\": \""
      << (pano / "panorama_1010.png").string() << "\",\n  \"camera1.pattern\": \"Panorama\",\n"
      << "  \"camera1.panorama_path\": \"panorama_1011.jpg\"\n}\n";

  const fs::path media = dir / "media";
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = media / ("flight_" + std::to_string(d)) / "day";
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) touch(folder / ("take_" + std::to_string(f) + ".mp4"), 16);
  }

  const param_server::PanoramaManager panoramas(pano, dir / "cfg");
  const param_server::SimulationVideoManager videos(media);
  std::printf("panorama listing: %zu bytes of JSON; video listing: %zu bytes\n",
              panoramas.list().body.size(), videos.list().body.size());

  for (int round = 0; round < 2; ++round) {
    const Pair p = time_pairs([&] { return panoramas.list().body.size(); },
                              [&] { return bare_walk(pano, false); });
    report("/api/panoramas (500)", p.listing, p.walk);
    const Pair v = time_pairs([&] { return videos.list().body.size(); },
                              [&] { return bare_walk(media, true); });
    report("/api/simulation-videos (10k)", v.listing, v.walk);
  }
  fs::remove_all(dir);
  return 0;
}
