// Costs of the tracking runtime's GPU classes on the GPU layer: the first-frame joint
// optimisation and the filter training at the plugin's sizes and at the runtime defaults, the
// per-frame projection and classification, and the optimiser's two batched products against
// direct OpenBLAS calls of the same shapes. Prints figures and ratios; never run by the tests.
// Run it under `taskset -c 0-7` and `taskset -c 0,1` to compare core counts.
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cuda_runtime.h"
#include "tracking_runtime/cuda_filter_trainer.hpp"
#include "tracking_runtime/cuda_joint_optimizer.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"
#include "tracking_runtime/cuda_projection_classifier.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
using Clock = std::chrono::steady_clock;

namespace {

// The generator is seeded explicitly, so a given seed yields the same numbers on each run of the
// bench. Callers pass different seeds (1 to 13), so no two arrays in a measurement are copies of
// one another.
std::vector<float> random_values(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Milliseconds of each of `rounds` runs of `fn`, after one warm-up run.
template <typename Fn>
std::vector<double> times_ms(int rounds, Fn&& fn) {
  // This run is not timed, so one-off work such as sizing an output vector stays out of the
  // figures.
  fn();
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    // Only the time until fn returns is counted. A function that queues work on a stream therefore
    // has to wait for it before returning, or just the queueing would be measured.
    const auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Callers depend on this order: median() indexes into it, and front() and back() serve as
  // minimum and maximum. The order of the rounds is lost.
  std::sort(t.begin(), t.end());
  return t;
}

// Needs sorted, non-empty input. It takes the element at size / 2 without averaging: index 2 of 5
// values, and the upper of the two middle ones for an even count.
double median(const std::vector<double>& sorted) {
  return sorted[sorted.size() / 2];
}

// Runs `fn` with standard output in a temporary file (the optimiser prints two timing lines per
// call) and returns the last `lines` lines written.
template <typename Fn>
std::string quietly(int lines, Fn&& fn) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array; the
  // same name is used below to read the file back and to remove it.
  char path[] = "/tmp/tarvelin_bench_XXXXXX";
  const int file = mkstemp(path);
  // Text still held in the stdio buffer belongs to the real output. Without this flush it would
  // end up in the temporary file once the descriptor is switched.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  fn();
  // The output of fn must leave the buffer while the descriptor still points at the file; flushed
  // after the next line, it would appear on the real output instead.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  unlink(path);
  std::string tail;
  // Starts `lines` from the end: with 8 captured lines and 2 wanted, at index 6. The comparison
  // comes first because the unsigned subtraction would wrap round when fewer lines were captured
  // than asked for.
  for (size_t i = all.size() > size_t(lines) ? all.size() - lines : 0; i < all.size(); ++i)
    tail += "    " + all[i] + "\n";
  return tail;
}

// One measured problem: `raw` channels are projected to `projected` on square maps of side `size`.
// gn and cg go to optimize() as its two iteration counts.
struct JointCase {
  const char* what;
  int samples, raw, projected, size, gn, cg;
};

void joint_optimisation(const JointCase& c) {
  const int pixels = c.size * c.size;
  // Converting the first factor to size_t makes the whole product 64-bit on the usual 64-bit
  // platforms. The plugin case needs 9 x 256 x 144 = 331,776 floats.
  const std::vector<float> features = random_values(size_t(c.samples) * c.raw * pixels, 1);
  const std::vector<float> labels = random_values(size_t(c.samples) * pixels, 2, 0.0f, 1.0f);
  // 16 is the 4x4 filter's cells per projected channel, so it must change together with the two 4s
  // given to ensure_capacity.
  const std::vector<float> filter = random_values(size_t(c.projected) * 16, 3, -0.1f, 0.1f);
  const std::vector<float> projection =
      random_values(size_t(c.projected) * c.raw, 4, -1.0f / 16, 1.0f / 16);
  atom::CudaJointOptimizer optimizer;
  // Reserved before the clock runs, with the same sizes that optimize() is given below.
  optimizer.ensure_capacity(c.samples, c.raw, c.projected, c.size, c.size, 4, 4);
  std::vector<float> out_filter, out_projection;
  bool ok = true;
  std::vector<double> t;
  // Three timed runs and the warm-up make four calls of two lines each, so the two lines kept come
  // from the last timed run. The summary is printed after quietly() returns, when standard output
  // is back in place.
  const std::string lines = quietly(2, [&] {
    t = times_ms(3, [&] {
      // Once a call fails, the short circuit skips the remaining ones. Their times are then close
      // to zero, and the figures on a line marked FAILED mean nothing.
      ok = ok && optimizer.optimize(features, labels, c.samples, filter, projection, 0.02f, 0.0001f,
                                    1.0f / c.samples, c.gn, c.cg, &out_filter, &out_projection);
    });
  });
  std::printf(
      "joint optimisation, %s (%d samples, %d -> %d channels, %dx%d, 4x4, %d GN x %d CG):"
      " median %.1f ms (min %.1f, max %.1f)%s\n%s",
      c.what, c.samples, c.raw, c.projected, c.size, c.size, c.gn, c.cg, median(t), t.front(),
      t.back(), ok ? "" : " FAILED", lines.c_str());
}

struct TrainCase {
  const char* what;
  int samples, channels, size, iterations;
};

void filter_training(const TrainCase& c) {
  const int pixels = c.size * c.size;
  const std::vector<float> features = random_values(size_t(c.samples) * c.channels * pixels, 5);
  const std::vector<float> labels = random_values(size_t(c.samples) * pixels, 6, 0.0f, 1.0f);
  // Equal weights that sum to 1; ten samples get 0.1 each.
  const std::vector<float> weights(c.samples, 1.0f / c.samples);
  const std::vector<float> filter = random_values(size_t(c.channels) * 16, 7, -0.1f, 0.1f);
  // Nothing is reserved explicitly here, unlike in the joint case, so what the first call sets up
  // falls into the uncounted warm-up.
  atom::CudaFilterTrainer trainer;
  std::vector<float> out;
  bool ok = true;
  const std::vector<double> t = times_ms(5, [&] {
    ok = ok && trainer.optimize_filter(features, labels, weights, c.samples, c.channels, c.size,
                                       c.size, filter, 4, 4, 0.02f, c.iterations, &out);
  });
  std::printf(
      "filter training, %s (%d samples, %d channels, %dx%d, 4x4, %d iterations, "
      "lowest-priority stream): median %.1f ms (min %.1f, max %.1f)%s\n",
      c.what, c.samples, c.channels, c.size, c.size, c.iterations, median(t), t.front(), t.back(),
      ok ? "" : " FAILED");
}

void projection_classifier() {
  const int batch = 3, raw = 256, projected = 256, size = 12;
  const int pixels = size * size;
  const std::vector<float> features = random_values(size_t(batch) * raw * pixels, 8);
  // The features are copied to device memory once, ahead of the timing, so the figure leaves out
  // their upload.
  float* device = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&device), features.size() * sizeof(float));
  cudaMemcpy(device, features.data(), features.size() * sizeof(float), cudaMemcpyHostToDevice);
  cudaStream_t stream = nullptr;
  cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
  atom::CudaProjectionClassifier classifier;
  // The capacity, the uploaded weights and the timed calls all use the same batch and channel
  // counts; change them together.
  classifier.ensure_capacity(batch, raw, projected, size, size, 4, 4);
  classifier.upload_weights(random_values(size_t(projected) * raw, 9), true, raw, projected,
                            random_values(size_t(projected) * 16, 10), 4, 4);
  std::vector<float> responses;
  const std::vector<double> t = times_ms(21, [&] {
    classifier.project_and_classify(device, batch, stream);
    // The download is given the stream the classification was given, which keeps the two in order,
    // and its cost is part of the figure.
    classifier.download_responses(batch, &responses, stream);
  });
  std::printf(
      "projection and classification of %d search patches (%d -> %d channels, %dx%d, "
      "4x4) with the response download: median %.2f ms\n",
      batch, raw, projected, size, size, median(t));
  cudaStreamDestroy(stream);
  cudaFree(device);
}

// The optimiser's two products against direct OpenBLAS calls of the same shapes.
void batched_products() {
  // The shapes of the plugin's joint case: 9 samples, 256 channels in and out, and 12 x 12 = 144
  // pixels.
  const int samples = 9, raw = 256, projected = 256, pixels = 144;
  const std::vector<float> x = random_values(size_t(samples) * raw * pixels, 11);
  const std::vector<float> p = random_values(size_t(projected) * raw, 12);
  const std::vector<float> g = random_values(size_t(samples) * projected * pixels, 13);
  std::vector<float> out(size_t(samples) * projected * pixels);
  // `batch` has room for one projected x raw product per sample (589,824 floats), `accum` for a
  // single one (65,536).
  std::vector<float> batch(size_t(samples) * projected * raw), accum(size_t(projected) * raw);
  cublasHandle_t handle = nullptr;
  cublasCreate(&handle);  // also makes OpenBLAS single-threaded per call
  cudaStream_t stream = nullptr;
  cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
  cublasSetStream(handle, stream);
  // This is the processor count, not the current thread setting, so the single-thread state left
  // by cublasCreate does not affect it.
  const int cpus = openblas_get_num_procs();

  const auto project_layer = [&] {
    atom::detail::gemm_project_features(handle, x.data(), p.data(), out.data(), samples, raw,
                                        projected, 12, 12, nullptr);
    // Waiting here makes the timed run cover the finished product and not just its submission.
    cudaStreamSynchronize(stream);
  };
  const auto project_direct = [&] {
    // Column-major, each sample is a 144x256 matrix, and sample 2 starts at 2 x 256 x 144 =
    // 73,728. Beta 0 overwrites the output, so repeated runs do not add up.
    for (int s = 0; s < samples; ++s)
      cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, pixels, projected, raw, 1.0f,
                  x.data() + size_t(s) * raw * pixels, pixels, p.data(), raw, 0.0f,
                  out.data() + size_t(s) * projected * pixels, pixels);
  };
  const auto gradient_layer = [&] {
    atom::detail::gemm_accumulate_projection_gradient(handle, stream, x.data(), g.data(), -1.0f,
                                                      batch.data(), accum.data(), samples, raw,
                                                      projected, 12, 12, nullptr);
    cudaStreamSynchronize(stream);
  };
  // The same sum in one call per sample, accumulating straight into the result (beta 1).
  const auto gradient_direct = [&] {
    // Transposing x gives 256x144 times 144x256, a 256x256 result per sample. Nothing clears accum
    // between runs, so its contents carry over; only the time is used.
    for (int s = 0; s < samples; ++s)
      cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, raw, projected, pixels, -1.0f,
                  x.data() + size_t(s) * raw * pixels, pixels,
                  g.data() + size_t(s) * projected * pixels, pixels, 1.0f, accum.data(), raw);
  };
  // std::function lets lambdas of different types share one table. They hold references to the
  // vectors above and must not outlive this function.
  const struct {
    const char* what;
    std::function<void()> layer, direct;
  } products[] = {
      {"gemm_project_features 9 x (144x256 . 256x256)", project_layer, project_direct},
      {"gemm_accumulate_projection_gradient 9 x (256x144 . 144x256)", gradient_layer,
       gradient_direct},
  };
  for (const auto& product : products) {
    // Paired rounds (layer, then OpenBLAS with its own threads), so that both see the same
    // machine load; the ratio is taken per round.
    std::vector<double> layer, direct, ratio;
    for (int round = 0; round < 9; ++round) {
      // OpenBLAS is at one thread here, set by cublasCreate for the first round and by the reset
      // below for later ones.
      layer.push_back(median(times_ms(5, product.layer)));
      openblas_set_num_threads(cpus);
      direct.push_back(median(times_ms(5, product.direct)));
      // The setting is process-wide, so it must be back at one before the layer is timed again.
      // The single-thread measurement after the loop relies on it too.
      openblas_set_num_threads(1);
      // A speed ratio, so times are inverted: 2 ms direct against 2.5 ms for the layer gives 0.8,
      // printed as 80 %. Above 100 % the layer is the faster.
      ratio.push_back(direct.back() / layer.back());
    }
    const double single = median(times_ms(5, product.direct));
    // Each list is sorted on its own, so the printed median ratio need not equal the quotient of
    // the two printed medians.
    std::sort(layer.begin(), layer.end());
    std::sort(direct.begin(), direct.end());
    std::sort(ratio.begin(), ratio.end());
    std::printf(
        "%s: layer %.3f ms; direct OpenBLAS (%d threads) %.3f ms; layer at %.0f %% of "
        "OpenBLAS's speed (rounds %.0f-%.0f %%); OpenBLAS on one thread %.3f ms\n",
        product.what, median(layer), cpus, median(direct), 100.0 * median(ratio),
        100.0 * ratio.front(), 100.0 * ratio.back(), single);
  }
  // The handle goes before the stream it was set to use.
  cublasDestroy(handle);
  cudaStreamDestroy(stream);
}

}  // namespace

// Usage: tarvelin_optimizer_bench [products|classifier|joint|training]   (default: all)
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // No argument, or an empty one, selects every part. An unknown name selects none, and only the
  // pool line is printed.
  const auto wanted = [&](const char* part) { return only.empty() || only == part; };
  cudaDeviceProp device{};
  cudaGetDeviceProperties(&device, 0);
  std::printf("GPU layer pool: %d threads\n", device.multiProcessorCount);
  if (wanted("products")) batched_products();
  if (wanted("classifier")) projection_classifier();
  if (wanted("joint")) {
    // In field order: 9 samples, 256 to 256 channels, 12x12 maps, 20 outer and 3 inner iterations.
    joint_optimisation({"plugin", 9, 256, 256, 12, 20, 3});
    joint_optimisation({"runtime defaults", 9, 256, 32, 18, 15, 1});
  }
  if (wanted("training")) {
    filter_training({"plugin periodic", 10, 256, 12, 45});
    filter_training({"plugin hard negative", 128, 256, 12, 45});
    filter_training({"plugin first frame", 9, 256, 12, 60});
    filter_training({"runtime defaults periodic", 96, 32, 18, 5});
  }
  // The exit status is 0 even when a case failed; that shows only as FAILED in its line.
  return 0;
}
