// What the soak tool itself costs per iteration: the run with an engine whose inference does
// nothing, so every figure is the tool's own (clock reads, output checks, checksum, loop).
// Usage: ketro_soak_overhead_bench [iterations]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ketro_soak/ketro_soak.hpp"

namespace {

struct NoopEngine {
  explicit NoopEngine(const std::string&) {}
  void infer(const std::vector<float>&, const std::vector<float>&) {}
  int32_t template_size = 1;
  int32_t search_size = 1;
  std::vector<float> cls{0.25f};
  std::vector<float> reg{0.5f};
};

double fieldOf(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key + "=");
  return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + key.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string iterations = argc > 1 ? argv[1] : "2000000";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "ketro_soak_overhead_bench";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "noop.engine") << "x";

  std::printf("ketro_soak overhead with a no-op engine, %s iterations per worker\n",
              iterations.c_str());
  std::printf("%8s %16s %18s %14s\n", "threads", "timed_us/iter", "wall_us/iter", "target_us");
  int status = 0;
  for (const char* threads : {"1", "2", "4"}) {
    const std::string dirText = dir.string();
    const char* args[] = {"bench", dirText.c_str(), threads, iterations.c_str(), "1"};
    std::ostringstream out;
    std::ostringstream err;
    if (ketro_soak::run<NoopEngine>(5, args, out, err) != 0) {
      std::fprintf(stderr, "%s", err.str().c_str());
      status = 1;
      break;
    }
    const double n = std::atof(iterations.c_str());
    // The whole run per iteration (thread start and join included), and the mean time inside
    // the timed region of one worker (the printed figure has too few decimals for a no-op).
    const double wallUs = fieldOf(out.str(), "total_ms") * 1000.0 / n;
    ketro_soak::Worker<NoopEngine> worker;
    worker.name = "noop";
    worker.engine = std::make_unique<NoopEngine>("noop");
    worker.template_input = ketro_soak::make_input(1, 0.15f);
    worker.search_input = ketro_soak::make_input(1, 0.35f);
    ketro_soak::FirstError firstError;
    ketro_soak::runWorker(worker, 1, static_cast<int>(n), firstError);
    const double timedUs = worker.avg_ms * 1000.0;
    std::printf("%8s %16.4f %18.4f %14.1f\n", threads, timedUs, wallUs, 1.0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
