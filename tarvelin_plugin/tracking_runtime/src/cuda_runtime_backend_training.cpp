// The weighted sample memory, filter training from it or from device features, and the one
// background training job.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <system_error>

#include "tracking_runtime/cuda_runtime_backend.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

// A configured size of zero or less still gives one slot. The weight vector built from this size
// is therefore never empty, and update_sample_weights_ can write w[0] without a check.
int32_t CudaRuntimeBackend::memory_capacity_() const {
  return std::max(config_.sample_memory_size, 1);
}

// Rebuilds the memory from the initial samples, taking its geometry from samples[0] and labels[0].
// A false return comes before the lock and leaves the old memory as it was. Samples beyond the
// capacity are ignored.
bool CudaRuntimeBackend::batch_init_memory_(const std::vector<FeatureMap>& samples,
                                            const std::vector<LabelMap>& labels) {
  if (samples.empty() || samples.size() != labels.size() || !samples[0].defined() ||
      samples[0].num != 1 || !labels[0].defined() || labels[0].channels != 1)
    return false;
  std::lock_guard<std::mutex> lock(state_mutex_);
  const FeatureMap& first = samples[0];
  const LabelMap& first_label = labels[0];
  memory_channels_ = first.channels;
  memory_height_ = first.height;
  memory_width_ = first.width;
  label_height_ = first_label.height;
  label_width_ = first_label.width;
  const size_t K = static_cast<size_t>(memory_capacity_());
  const size_t fstride = first.sample_stride();
  const size_t lstride = first_label.stride();
  // The assign calls both resize and zero, so slots past the initial samples hold zeros with zero
  // weight until store_training_sample_ fills them.
  memory_features_.assign(K * fstride, 0.0f);
  memory_labels_.assign(K * lstride, 0.0f);
  sample_weights_.assign(K, 0.0f);
  const size_t n = std::min(K, samples.size());
  for (size_t i = 0; i < n; ++i) {
    const FeatureMap& s = samples[i];
    const LabelMap& l = labels[i];
    if (!s.defined() || !l.defined() || s.num != 1 || s.channels != first.channels ||
        s.height != first.height || s.width != first.width || l.height != first_label.height ||
        l.width != first_label.width || l.channels != first_label.channels)
      continue;
    std::copy(s.data.begin(), s.data.end(),
              memory_features_.begin() + static_cast<std::ptrdiff_t>(i * fstride));
    std::copy(l.data.begin(), l.data.end(),
              memory_labels_.begin() + static_cast<std::ptrdiff_t>(i * lstride));
  }
  // The weights sum to 1: with 4 samples and 50 slots, slots 0 to 3 get 0.25 and the other 46 stay
  // at 0.
  for (size_t i = 0; i < n; ++i) sample_weights_[i] = 1.0f / static_cast<float>(n);
  // -1 tells update_sample_weights_ that there is no earlier replacement whose weight the next one
  // could build on.
  previous_replace_index_ = -1;
  num_stored_samples_ = static_cast<int32_t>(n);
  // Slots 0 to n-1 count as initial from here on. They are spared from replacement while another
  // slot exists, they share a weight floor, and gather_training_set_ picks them first.
  num_init_samples_ = static_cast<int32_t>(n);
  return true;
}

// Picks the slot for the next sample and sets its weight; the caller then copies the sample into
// the returned slot, which lies in 0 to K-1. It takes no lock itself, so state_mutex_ must already
// be held, as it is in store_training_sample_.
int32_t CudaRuntimeBackend::update_sample_weights_(float lr) {
  // The lower bound keeps a new sample from getting no weight at all. A rate of 1 is caught by the
  // branch below, before anything divides by 1 - lr.
  lr = std::min(std::max(lr, 1e-6f), 1.0f);
  const int32_t K = memory_capacity_();
  if (sample_weights_.size() != static_cast<size_t>(K))
    sample_weights_.assign(static_cast<size_t>(K), 0.0f);
  std::vector<float>& w = sample_weights_;
  int32_t r = 0;
  // With an empty memory or a full rate, the new sample takes over completely: slot 0 gets weight
  // 1 and the other slots no longer count.
  if (num_stored_samples_ < 1 || lr >= 1.0f) {
    std::fill(w.begin(), w.end(), 0.0f);
    w[0] = 1.0f;
    previous_replace_index_ = 0;
    return 0;
  }
  // While there is room, the stored count is also the index of the first free slot.
  if (num_stored_samples_ < K) {
    r = num_stored_samples_;
  } else {
    // In a full memory the lightest slot after the initial ones is reused, and the lower index
    // wins a tie. With K=5, two initial samples and weights 0.2, 0.2, 0.1, 0.3, 0.2, that is slot
    // 2. If initial samples fill the memory, s becomes K-1 and the last slot is the one given up.
    const int32_t s = std::max(std::min(num_init_samples_, K - 1), 0);
    r = s;
    for (int32_t i = s + 1; i < K; ++i)
      if (w[static_cast<size_t>(i)] < w[static_cast<size_t>(r)]) r = i;
  }
  // The first replacement after an initialisation has no predecessor, so it starts from lr itself.
  // With one sample of weight 1 and lr=0.1, the weights become 1.111 and 0.1, then about 0.917 and
  // 0.083 after normalising.
  if (previous_replace_index_ < 0) {
    for (float& v : w) v *= 1.0f / (1.0f - lr);
    w[static_cast<size_t>(r)] = lr;
  } else {
    // The new weight is the previous newcomer's weight raised by 1/(1 - lr), for example 0.18 /
    // 0.9 = 0.2. Normalising afterwards shrinks the others, so older samples fade step by step
    // without a pass that decays them.
    w[static_cast<size_t>(r)] = w[static_cast<size_t>(previous_replace_index_)] / (1.0f - lr);
  }
  const float sum = std::accumulate(w.begin(), w.end(), 0.0f);
  for (float& v : w) v /= std::max(sum, 1e-8f);
  if (num_init_samples_ > 0) {
    const int32_t m = std::min(num_init_samples_, K);
    float init_sum = 0.0f, rest = 0.0f;
    for (int32_t i = 0; i < K; ++i) (i < m ? init_sum : rest) += w[static_cast<size_t>(i)];
    // Initial samples keep a share of 0.25 however many later ones arrive. With init_sum 0.2 and
    // rest 0.8, div is 1.05: the later weights shrink to about 0.762 in total and the initial
    // slots split 0.25 evenly. The total is then close to 1 but not exactly 1;
    // gather_training_set_ normalises its selection again.
    if (init_sum < 0.25f) {
      const float div = std::max(rest + 0.25f, 1e-8f);
      for (float& v : w) v /= div;
      for (int32_t i = 0; i < m; ++i) w[static_cast<size_t>(i)] = 0.25f / static_cast<float>(m);
    }
  }
  previous_replace_index_ = r;
  return r;
}

// Adds one sample to a memory of the same geometry, or starts a new memory when the geometry
// differs. Weights and data change under one lock, so gather_training_set_ can't see a slot whose
// weight belongs to another sample.
bool CudaRuntimeBackend::store_training_sample_(const FeatureMap& sample, const LabelMap& label,
                                                float lr) {
  if (!sample.defined() || sample.num != 1 || !label.defined() || label.channels != 1) return false;
  std::lock_guard<std::mutex> lock(state_mutex_);
  const size_t K = static_cast<size_t>(memory_capacity_());
  // The vector sizes are compared as well as the dimensions, so a memory that was never set up, or
  // one built for another capacity, also takes the restart path below.
  if (sample.channels == memory_channels_ && sample.height == memory_height_ &&
      sample.width == memory_width_ && label.height == label_height_ &&
      label.width == label_width_ && sample_weights_.size() == K &&
      memory_features_.size() == K * sample.sample_stride() &&
      memory_labels_.size() == K * label.stride()) {
    // This must run before the count goes up, because the old count is the index of the free slot.
    const int32_t r = update_sample_weights_(lr);
    std::copy(sample.data.begin(), sample.data.end(),
              memory_features_.begin() +
                  static_cast<std::ptrdiff_t>(static_cast<size_t>(r) * sample.sample_stride()));
    std::copy(label.data.begin(), label.data.end(),
              memory_labels_.begin() +
                  static_cast<std::ptrdiff_t>(static_cast<size_t>(r) * label.stride()));
    // The count keeps rising after the memory is full, so readers clamp it to the number of slots
    // before using it as a range.
    ++num_stored_samples_;
    return true;
  }
  // Samples of different shapes can't share the fixed strides, so the old content is dropped. The
  // new sample becomes the single initial one, in slot 0 with weight 1.
  memory_channels_ = sample.channels;
  memory_height_ = sample.height;
  memory_width_ = sample.width;
  label_height_ = label.height;
  label_width_ = label.width;
  memory_features_.assign(K * sample.sample_stride(), 0.0f);
  memory_labels_.assign(K * label.stride(), 0.0f);
  sample_weights_.assign(K, 0.0f);
  std::copy(sample.data.begin(), sample.data.end(), memory_features_.begin());
  std::copy(label.data.begin(), label.data.end(), memory_labels_.begin());
  sample_weights_[0] = 1.0f;
  num_stored_samples_ = 1;
  num_init_samples_ = 1;
  previous_replace_index_ = -1;
  return true;
}

// Copies the chosen samples, their weights and the current filter into set while holding
// state_mutex_. Training then works on the copy, so the memory can take new samples during a long
// optimisation. On a false return set is left untouched.
bool CudaRuntimeBackend::gather_training_set_(int32_t cap, TrainingSet* set) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const int32_t C = memory_channels_;
  const int32_t H = memory_height_;
  const int32_t W = memory_width_;
  // A filter must already exist because it is the starting point of the optimisation. Labels must
  // have the same grid as the features, since the label stride below is computed from H and W.
  if (memory_features_.empty() || memory_labels_.empty() || sample_weights_.empty() ||
      filter_weights_.empty() || C <= 0 || H <= 0 || W <= 0 || label_height_ != H ||
      label_width_ != W)
    return false;
  const int32_t N =
      std::max(std::min(num_stored_samples_, static_cast<int32_t>(sample_weights_.size())), 1);
  // A cap of zero or less means no limit, and a cap at or above N changes nothing.
  const int32_t B = (cap > 0 && cap < N) ? cap : N;
  // select_training_sample_indices: first-frame slots first, then the heaviest others.
  std::vector<int32_t> order;
  // With cap 5, 20 stored samples and 3 initial ones, slots 0, 1 and 2 are taken here and the two
  // heaviest of slots 3 to 19 follow. If the initial samples alone reach the cap, the lowest slots
  // win and no later sample is used.
  const int32_t init_take = std::min({B, N, num_init_samples_});
  for (int32_t i = 0; i < init_take; ++i) order.push_back(i);
  if (static_cast<int32_t>(order.size()) < B) {
    std::vector<int32_t> candidates;
    for (int32_t i = std::min(N, num_init_samples_); i < N; ++i) candidates.push_back(i);
    const size_t need = std::min(candidates.size(), static_cast<size_t>(B) - order.size());
    // Equal weights fall back to the lower slot, so the selection and its order are the same on
    // every run.
    auto heavier = [this](int32_t a, int32_t b) {
      const float wa = sample_weights_[static_cast<size_t>(a)];
      const float wb = sample_weights_[static_cast<size_t>(b)];
      return wa != wb ? wa > wb : a < b;
    };
    // When only part of the candidates is needed, sorting the rest would be wasted work.
    if (need < candidates.size())
      std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(need),
                        candidates.end(), heavier);
    else
      std::sort(candidates.begin(), candidates.end(), heavier);
    order.insert(order.end(), candidates.begin(),
                 candidates.begin() + static_cast<std::ptrdiff_t>(need));
  }
  const int32_t selected = static_cast<int32_t>(order.size());
  if (selected == 0) return false;
  TrainingSet& t = *set;
  t = TrainingSet{};
  const size_t fstride = static_cast<size_t>(C) * H * W;
  const size_t lstride = static_cast<size_t>(H) * W;
  t.features.reserve(order.size() * fstride);
  t.labels.reserve(order.size() * lstride);
  for (const int32_t s : order) {
    const auto fs =
        memory_features_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(s) * fstride);
    t.features.insert(t.features.end(), fs, fs + static_cast<std::ptrdiff_t>(fstride));
    const auto ls =
        memory_labels_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(s) * lstride);
    t.labels.insert(t.labels.end(), ls, ls + static_cast<std::ptrdiff_t>(lstride));
    // Negative weights are cut to zero, and the selection is then scaled to sum to 1, since a
    // capped set carries just part of the memory's total weight.
    t.weights.push_back(std::max(sample_weights_[static_cast<size_t>(s)], 0.0f));
  }
  const float sum = std::accumulate(t.weights.begin(), t.weights.end(), 0.0f);
  // If the sum is nearly zero or not finite, dividing by it would give useless weights, so the
  // selected samples count equally instead.
  if (sum > 1e-8f && std::isfinite(sum))
    for (float& v : t.weights) v /= sum;
  else
    std::fill(t.weights.begin(), t.weights.end(), 1.0f / static_cast<float>(selected));
  t.start = filter_weights_;
  t.filter_height = filter_height_;
  t.filter_width = filter_width_;
  t.channels = C;
  t.height = H;
  t.width = W;
  t.selected = selected;
  t.available = N;
  return true;
}

// Runs the GPU optimiser on a gathered set and hands the result back without installing it. It
// touches neither the sample memory nor the live filter. On failure *filter is unchanged.
bool CudaRuntimeBackend::optimise_training_set_(const TrainingSet& t, int32_t iterations,
                                                std::vector<float>* filter) {
  std::vector<float> out;
  std::string e;
  bool ok = false;
  {
    // The trainer is created on first use and shared by the background job and the direct calls,
    // so this mutex lets one optimisation run at a time. state_mutex_ is not held here, which
    // keeps the memory and filter available meanwhile.
    std::lock_guard<std::mutex> lock(filter_trainer_mutex_);
    if (!filter_trainer_) filter_trainer_ = std::make_unique<CudaFilterTrainer>();
    ok = filter_trainer_->optimize_filter(
        t.features, t.labels, t.weights, t.selected, t.channels, t.height, t.width, t.start,
        t.filter_height, t.filter_width,
        std::max(config_.filter_regularization, config_.min_filter_regularization), iterations,
        &out, &e);
  }
  if (!ok) {
    if (!e.empty())
      std::fprintf(stderr, "[CudaRuntimeBackend][train] GPU filter trainer failed: %s\n",
                   e.c_str());
    return false;
  }
  if (out.empty()) return false;
  *filter = std::move(out);
  return true;
}

// Changes the weights and their version under one lock, so a reader that holds state_mutex_ sees a
// matching pair. Callers must not hold state_mutex_, because std::mutex can't be locked twice by
// the same thread.
void CudaRuntimeBackend::install_filter_(std::vector<float> filter) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  filter_weights_ = std::move(filter);
  ++filter_version_;
}

// The blocking path: gather, optimise and install on the calling thread. The two counts are filled
// in as soon as the set is gathered, so they are valid even if the optimisation then fails.
bool CudaRuntimeBackend::train_filter_from_memory_(int32_t iterations, int32_t cap,
                                                   int32_t* selected_out, int32_t* available_out) {
  TrainingSet set;
  if (!gather_training_set_(cap, &set)) return false;
  if (available_out) *available_out = set.available;
  if (selected_out) *selected_out = set.selected;
  std::vector<float> filter;
  if (!optimise_training_set_(set, iterations, &filter)) return false;
  install_filter_(std::move(filter));
  return true;
}

// Trains from features that are already on the device and does not read or write the sample
// memory. The labels come from the host and their order must match the samples in the feature
// batch.
bool CudaRuntimeBackend::train_filter_from_device_batch_(const float* features, cudaStream_t stream,
                                                         const std::vector<LabelMap>& labels,
                                                         int32_t n, int32_t C, int32_t H, int32_t W,
                                                         int32_t iterations, std::string* error) {
  auto fail = [error](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (!features || n < 1 || C < 1 || H < 1 || W < 1 || labels.empty())
    return fail("invalid CUDA init device batch training request");
  // The smallest of the three limits decides: with 50 slots, 13 samples and 10 labels, the first
  // 10 are used with a weight of 0.1 each.
  const int32_t m = std::min({memory_capacity_(), n, static_cast<int32_t>(labels.size())});
  if (m < 1) return fail("no CUDA init device batch samples available");
  std::vector<float> label_values;
  for (int32_t i = 0; i < m; ++i) {
    const LabelMap& l = labels[static_cast<size_t>(i)];
    if (!l.defined() || l.channels != 1 || l.height != H || l.width != W)
      return fail("CUDA init device batch labels do not match projected feature geometry");
    label_values.insert(label_values.end(), l.data.begin(), l.data.end());
  }
  std::vector<float> start;
  int32_t fh = 0, fw = 0;
  {
    // The filter state is copied and the lock released before the trainer runs. The two mutexes
    // are never held together in this function, so it adds no lock order to respect.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (filter_weights_.empty() || filter_channels_ != C || filter_height_ <= 0 ||
        filter_width_ <= 0)
      return fail("CUDA init device batch filter state is not ready");
    start = filter_weights_;
    fh = filter_height_;
    fw = filter_width_;
  }
  const std::vector<float> weights(static_cast<size_t>(m), 1.0f / static_cast<float>(m));
  std::vector<float> out;
  std::string e;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(filter_trainer_mutex_);
    if (!filter_trainer_) filter_trainer_ = std::make_unique<CudaFilterTrainer>();
    CudaFilterTrainer::DeviceFeatureView view;
    view.features = features;
    // The trainer is told which stream produces the features, as that work may still be queued
    // when this call is made.
    view.producer_stream = stream;
    ok = filter_trainer_->optimize_filter_device_features(
        view, label_values, weights, m, C, H, W, start, fh, fw,
        std::max(config_.filter_regularization, config_.min_filter_regularization), iterations,
        &out, &e);
  }
  if (!ok) return fail(e);
  if (out.empty()) return fail("CUDA filter trainer returned an empty optimized filter");
  std::lock_guard<std::mutex> lock(state_mutex_);
  filter_weights_ = std::move(out);
  ++filter_version_;
  return true;
}

// Starts one background training, or queues the request while one is running. training_job_,
// pending_training_ and training_job_waited_ are used without a lock here and in settle_training_,
// so both must be called from the same thread; the job body doesn't touch them.
void CudaRuntimeBackend::train_filter_async_(int32_t iterations, int32_t cap, const char* reason,
                                             int32_t frame) {
  const std::string why = reason ? reason : "unknown";
  if (training_busy_.load()) {
    // Kept, not dropped: the job's result is taken in at a frame start, and this request
    // starts there, so a slow machine trains the same samples as a quick one, only later.
    PendingTraining next{iterations, cap, frame, why};
    // One waiting slot is enough because requests are merged: the larger iteration count and cap
    // win, and a hard_negative reason survives. Waiting 5 iterations with cap 10 plus new 2
    // iterations with cap 20 give 5 iterations with cap 20, under the newer frame number.
    if (pending_training_) {
      next.iterations = std::max(next.iterations, pending_training_->iterations);
      next.cap = std::max(next.cap, pending_training_->cap);
      if (pending_training_->reason == "hard_negative") next.reason = "hard_negative";
    }
    pending_training_ = next;
    std::fprintf(stderr,
                 "[CudaRuntimeBackend][train] frame=%d reason=%s queued=busy active_job=%d "
                 "iter=%d cap=%d\n",
                 frame, why.c_str(), active_training_job_.load(), next.iterations, next.cap);
    return;
  }
  // A finished job may still hold a result nobody has taken. Installing it before the gathering
  // below lets the new training start from that filter. Waiting for the old body to return also
  // keeps its final store of 0 from overwriting the new job number.
  if (training_job_.valid()) {
    const std::string exception = collect_training_job_(true);
    if (!exception.empty())
      std::fprintf(stderr,
                   "[CudaRuntimeBackend][train] frame=%d reason=%s previous_job_exception=%s\n",
                   frame, why.c_str(), exception.c_str());
  }
  pending_training_.reset();
  int32_t available = 0, selected = 0, stored = 0;
  {
    // This lock must end before gather_training_set_ is called, because that method locks the same
    // mutex.
    std::lock_guard<std::mutex> lock(state_mutex_);
    stored = num_stored_samples_;
    if (memory_features_.empty() || memory_labels_.empty() || sample_weights_.empty() ||
        filter_weights_.empty()) {
      std::fprintf(stderr,
                   "[CudaRuntimeBackend][train] frame=%d reason=%s skip=no_memory iter=%d "
                   "cap=%d\n",
                   frame, why.c_str(), iterations, cap);
      return;
    }
    available = std::min(static_cast<int32_t>(sample_weights_.size()), num_stored_samples_);
    if (cap < 1 || available <= cap) {
      selected = available;
      if (selected <= 0) {
        std::fprintf(stderr,
                     "[CudaRuntimeBackend][train] frame=%d reason=%s skip=no_samples iter=%d "
                     "stored=%d cap=%d\n",
                     frame, why.c_str(), iterations, stored, cap);
        return;
      }
    } else {
      selected = cap;
    }
  }
  // The samples are those of the request's frame, whenever the job gets to run.
  auto set = std::make_shared<TrainingSet>();
  // If gathering fails, for instance because label and feature grids differ, the job still starts
  // and reports the status failed.
  const bool gathered = gather_training_set_(cap, set.get());
  const int32_t job = training_job_counter_.fetch_add(1) + 1;
  active_training_job_.store(job);
  // The flag is raised before the thread exists. Set after the launch, it could overwrite the
  // clearing done by a very quick job and stay true for good.
  training_busy_.store(true);
  training_job_waited_ = false;
  std::fprintf(stderr,
               "[CudaRuntimeBackend][train] job=%d frame=%d reason=%s schedule iter=%d stored=%d "
               "selected=%d cap=%d\n",
               job, frame, why.c_str(), iterations, available, selected, cap);
  // The body uses this, so the backend must outlive the job. The set is held through a shared
  // pointer, so it survives the return of this method without its samples being copied again.
  auto body = [this, job, frame, why, iterations, cap, available, selected, set, gathered]() {
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [t0] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
          .count();
    };
    std::fprintf(stderr,
                 "[CudaRuntimeBackend][train] job=%d frame=%d reason=%s start iter=%d stored=%d "
                 "selected=%d cap=%d\n",
                 job, frame, why.c_str(), iterations, available, selected, cap);
    // Errors are caught inside the body so that the two stores at its end are reached and the next
    // training can start.
    try {
      std::vector<float> filter;
      const bool ok = gathered && optimise_training_set_(*set, iterations, &filter);
      if (ok) {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // The result is parked here, not installed. The live filter changes when
        // collect_training_job_ runs, so it can't be replaced in the middle of a frame by this
        // thread.
        trained_filter_ = std::move(filter);
      }
      std::fprintf(stderr,
                   "[CudaRuntimeBackend][train] job=%d frame=%d reason=%s done status=%s iter=%d "
                   "stored=%d selected=%d elapsed=%.1fms\n",
                   job, frame, why.c_str(), ok ? "ok" : "failed", iterations,
                   gathered ? set->available : 0, gathered ? set->selected : 0, elapsed());
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "[CudaRuntimeBackend][train] job=%d frame=%d reason=%s exception=%s stored=%d "
                   "selected=%d elapsed=%.1fms\n",
                   job, frame, why.c_str(), e.what(), available, selected, elapsed());
    } catch (...) {
      std::fprintf(stderr,
                   "[CudaRuntimeBackend][train] job=%d frame=%d reason=%s exception=unknown "
                   "stored=%d selected=%d elapsed=%.1fms\n",
                   job, frame, why.c_str(), available, selected, elapsed());
    }
    // Cleared after the result is parked, so a thread that sees the flag down can already find the
    // filter in trained_filter_.
    training_busy_.store(false);
    active_training_job_.store(0);
  };
  // Always a thread of its own: a deferred job would run only when someone waits for it, so
  // training_busy_ would stay set and training would stop for good.
  try {
    // training_job_ holds no running job at this point. Assigning over one would block until that
    // job had ended.
    training_job_ = std::async(std::launch::async, std::move(body));
  } catch (const std::system_error&) {
    // No body will run to clear these, so they are taken back here; the request is dropped and a
    // later one can start normally.
    training_busy_.store(false);
    active_training_job_.store(0);
    std::fprintf(stderr,
                 "[CudaRuntimeBackend][train] job=%d frame=%d reason=%s skip=launch_failed\n", job,
                 frame, why.c_str());
  }
}

// Waits for the job to end, takes its result and returns the error text, or an empty string if
// there was none. get() leaves the future invalid, so a second call returns at once. With install
// false the trained filter is thrown away.
std::string CudaRuntimeBackend::collect_training_job_(bool install) {
  if (!training_job_.valid()) return {};
  std::string exception;
  try {
    training_job_.get();
  } catch (const std::exception& e) {
    exception = e.what()[0] ? std::string(e.what()) : std::string("unknown");
  } catch (...) {
    exception = "unknown";
  }
  std::vector<float> filter;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The swap empties trained_filter_, so one result can't be installed twice. The block ends
    // before install_filter_ because that method takes the same lock.
    filter.swap(trained_filter_);
  }
  if (install && !filter.empty()) install_filter_(std::move(filter));
  return exception;
}

// Called at a frame start to take in a finished job and then start the waiting request. If the job
// is still running after the wait, it returns early and the request stays queued.
void CudaRuntimeBackend::settle_training_(int32_t frame) {
  if (training_job_.valid()) {
    // Only the first frame after the request waits; a job that outlasts the wait (a long
    // hard-negative training) is taken in by the first frame that finds it done.
    // At most ten seconds, whatever the field says (NaN: no wait).
    const double bound = static_cast<double>(config_.training_result_wait_ms);
    // With a field value of 50, the first call after a launch waits up to 50 ms and later calls
    // just poll with a wait of 0. A value of 60000 is cut to 10000. The negated comparison is what
    // turns NaN into 0.
    const double wait_ms = training_job_waited_ || !(bound > 0.0) ? 0.0 : std::min(bound, 10000.0);
    const bool first = !training_job_waited_;
    training_job_waited_ = true;
    const auto t0 = std::chrono::steady_clock::now();
    const bool done = training_job_.wait_for(std::chrono::duration<double, std::milli>(wait_ms)) ==
                      std::future_status::ready;
    if (!done) {
      if (first)
        std::fprintf(
            stderr,
            "[CudaRuntimeBackend][train] frame=%d wait=timeout active_job=%d "
            "waited=%.1fms\n",
            frame, active_training_job_.load(),
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
      return;
    }
    const std::string exception = collect_training_job_(true);
    if (!exception.empty())
      std::fprintf(stderr, "[CudaRuntimeBackend][train] frame=%d previous_job_exception=%s\n",
                   frame, exception.c_str());
  }
  if (pending_training_) {
    // Copied out before the reset because train_filter_async_ clears or rewrites pending_training_
    // itself, while the reason text must stay alive during the call. The old job has been
    // collected by now, so the busy flag is down and the request starts.
    const PendingTraining next = *pending_training_;
    pending_training_.reset();
    train_filter_async_(next.iterations, next.cap, next.reason.c_str(), next.frame);
  }
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
