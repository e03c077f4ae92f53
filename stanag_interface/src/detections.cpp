#include "stanag_interface/detections.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "SwAny.h"
#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "algomanager/AlgoPluginOutputs.hpp"
#include "stanag_interface/vmti.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace stanag_interface::registry {

namespace {

using Consumer = vision::RegistryContractConsumer;

constexpr std::uint32_t kUnknownWidth = 1920;
constexpr std::uint32_t kUnknownHeight = 1080;

// A JSON number as a double: integers and reals as they are, a bool as 1 or 0, anything else 0.
// A real that is not a number reads as 0, so that no edge or index is computed from it.
double numberOf(const SwJsonValue& v) {
  switch (v.type()) {
    case SwJsonValue::Integer:
      return static_cast<double>(v.intValue());
    case SwJsonValue::Double:
      return std::isnan(v.doubleValue()) ? 0.0 : v.doubleValue();
    case SwJsonValue::Bool:
      return v.boolValue() ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

// An integer or real as a 32-bit integer (low 32 bits; reals truncated toward zero); nothing for
// other kinds and for reals no 64-bit integer holds.
std::optional<std::int32_t> int32Of(const SwJsonValue& v) {
  std::int64_t wide = 0;
  if (v.isInteger()) {
    wide = v.intValue();
  } else if (v.isDouble()) {
    const double t = std::trunc(v.doubleValue());
    if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
      return std::nullopt;
    }
    wide = static_cast<std::int64_t>(t);
  } else {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

double clamp01(double v) {
  return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

// 1-based column or row of the pixel holding `edge`, at most `size`.
std::uint32_t firstIndex(double edge, std::uint32_t size) {
  return static_cast<std::uint32_t>(
      std::min<double>(std::floor(edge) + 1.0, static_cast<double>(size)));
}

// The last column or row a box reaches, from its far edge; 1 for an edge at 0.
std::uint32_t lastIndex(double farEdge, std::uint32_t size) {
  const double limited = std::min(farEdge, std::max(static_cast<double>(size) - 1.0, 0.0));
  return limited > 0.0 ? firstIndex(limited, size) : 1;
}

// The payload as an object: empty when absent or when it has no conversion to an object.
SwJsonObject objectOf(SwAny payload) {
  if (payload.holds<SwJsonObject>()) return std::move(payload.get<SwJsonObject>());
  return payload.toJsonObject();
}

struct AlgorithmAccum {
  std::uint16_t id = 0;
  std::string name;
  std::string version;
  double sum = 0.0;
  std::uint32_t count = 0;
};

std::string identityKey(const DetectionReader::ProviderInputDecl& p) {
  if (!p.producerUuid.empty()) return "uuid:" + p.producerUuid;
  if (!p.producer.empty() || !p.provider.empty()) return "name:" + p.producer + "|" + p.provider;
  if (!p.registryKey.empty()) return "key:" + p.registryKey;
  return kDetectionType;
}

std::string algorithmName(const DetectionReader::ProviderInputDecl& p) {
  for (const std::string* name : {&p.producer, &p.provider, &p.registryKey}) {
    if (!name->empty()) return *name;
  }
  return domain::kDefaultSystemName;
}

// One target from one detection object, laid out on a width x height picture.
// Its target id is given once the whole frame is read (tracks first); `tracker` receives the
// detection's tracker id when it is tracked.
domain::VmtiTarget targetOf(const SwJsonObject& d, std::uint32_t width, std::uint32_t height,
                            std::optional<std::int32_t>& tracker) {
  const double W = width;
  const double H = height;
  const double x = std::clamp(numberOf(d["x"]), 0.0, std::max(W - 1.0, 0.0));
  const double y = std::clamp(numberOf(d["y"]), 0.0, std::max(H - 1.0, 0.0));
  const auto extent = [](double v, double bound) {
    return bound > 0.0 ? std::clamp(v, 0.0, bound) : 0.0;
  };
  const double w = extent(numberOf(d["w"]), W - x);
  const double h = extent(numberOf(d["h"]), H - y);

  domain::VmtiTarget t;
  vmti::setTargetPixels(t,
                        vmti::PixelBox{firstIndex(x, width), lastIndex(x + w, width),
                                       firstIndex(y, height), lastIndex(y + h, height)},
                        width);
  t.percent_target_pixels = clamp01((w * h) / (W * H));

  t.confidence = clamp01(numberOf(d["score"]));

  const SwJsonValue& classIdValue = d["class_id"];
  const std::int32_t classId = classIdValue.isBool() ? (classIdValue.boolValue() ? 1 : 0)
                                                     : int32Of(classIdValue).value_or(0);
  // Only a number names a tracker: an absent or other value is an untracked detection, so that
  // untracked detections do not all claim tracker 0.
  tracker = int32Of(d["tracker_id"]);
  if (tracker && *tracker < 0) tracker.reset();
  if (tracker) t.tracker_text = "tracker:" + std::to_string(*tracker);

  const std::string classInfo = d["class_info"].toString();
  const std::string className = d["class_name"].toString();
  t.feature_text = classInfo.empty() ? std::to_string(classId) : classInfo;
  t.object_text = className.empty() ? "class:" + std::to_string(classId) : className;
  return t;
}

}  // namespace

DetectionReader::DetectionReader(std::string ns, std::string consumerName, ErrorSink errorSink)
    : namespace_(std::move(ns)),
      consumerName_(std::move(consumerName)),
      errorSink_(std::move(errorSink)) {}

DetectionReader::~DetectionReader() {
  Consumer::SubscriptionToken token;
  {
    std::lock_guard<std::mutex> lock(detMutex_);
    token = std::move(detProvidersSubscription_);
  }
  // Waits for a notification still running, which takes detMutex_: released above.
  token.reset();
}

void DetectionReader::declareConsumer() {
  ensureDetConsumerReady_();
  if (!detConsumer_) return;
  detConsumer_->setConsumerContract(consumerName_, buildConsumerDecls_(consumerName_));
  detConsumer_->commitConsumerContracts(true);
}

void DetectionReader::ensureDetConsumerReady_() {
  if (!detConsumer_) {
    detConsumer_ = std::make_unique<Consumer>(namespace_);
    std::lock_guard<std::mutex> lock(detMutex_);
    detectionProvidersDirty_ = true;
  }
  detConsumer_->setSourceNamespace(namespace_);
  ensureDetectionProviderSubscription_(namespace_);
}

void DetectionReader::onProvidersChanged_() {
  try {
    std::lock_guard<std::mutex> lock(detMutex_);
    detectionProvidersDirty_ = true;
    ++providerChanges_;
  } catch (const std::exception& e) {
    if (errorSink_) errorSink_(std::string("provider-change notification failed: ") + e.what());
  }
}

void DetectionReader::ensureDetectionProviderSubscription_(const std::string& ns) {
  {
    std::lock_guard<std::mutex> lock(detMutex_);
    if (detProvidersSubscription_.active() && detProvidersSubscriptionNs_ == ns) return;
  }
  Consumer::SubscriptionToken fresh = detConsumer_->subscribeProviderContractsChanged(
      [this](uint64_t) { onProvidersChanged_(); }, true);
  Consumer::SubscriptionToken old;
  {
    std::lock_guard<std::mutex> lock(detMutex_);
    old = std::move(detProvidersSubscription_);
    detProvidersSubscriptionNs_ = fresh.active() ? ns : std::string();
    detProvidersSubscription_ = std::move(fresh);
    detectionProvidersDirty_ = true;
  }
  old.reset();  // outside the mutex: ending it may wait for its running callback
}

void DetectionReader::refreshDetectionProvidersCacheIfNeeded_(bool includeAll) {
  if (!detConsumer_) return;
  std::uint64_t changesBefore = 0;
  {
    std::lock_guard<std::mutex> lock(detMutex_);
    if (!detectionProvidersDirty_ && !detectionProvidersCache_.empty()) return;
    changesBefore = providerChanges_;
  }
  std::vector<ProviderInputDecl> kept;
  for (ProviderInputDecl& input : detConsumer_->providerInputs(includeAll)) {
    if (input.type == kDetectionType && !input.registryKey.empty())
      kept.push_back(std::move(input));
  }
  std::lock_guard<std::mutex> lock(detMutex_);
  detectionProvidersCache_ = std::move(kept);
  detectionProvidersDirty_ = providerChanges_ != changesBefore;
}

std::vector<DetectionReader::ConsumerDecl> DetectionReader::buildConsumerDecls_(
    const std::string& consumerName) const {
  ConsumerDecl decl;
  decl.name = consumerName;
  decl.requirements.push_back({{{kDetectionType, false}}});
  return {decl};
}

const std::vector<std::uint64_t>& FrameHistory::advance(std::uint64_t id) {
  if (!seen_.empty() && id <= seen_.front()) seen_.clear();
  before_ = seen_;
  seen_.insert(seen_.begin(), id);
  if (seen_.size() > kLookBackFrames) seen_.pop_back();
  return before_;
}

std::optional<domain::VmtiFrame> DetectionReader::readFrame(
    std::uint64_t frameId, const std::vector<std::uint64_t>& earlierFrameIds) {
  vision::VisionPictureRegistry& pictures = vision::VisionPictureRegistry::instance(namespace_);
  ensureDetConsumerReady_();
  if (!detConsumer_) return std::nullopt;
  const Consumer& consumer = *detConsumer_;

  refreshDetectionProvidersCacheIfNeeded_(true);
  const Consumer::ResolvePlan plan =
      consumer.compileResolvePlan(buildConsumerDecls_(consumerName_));
  Consumer::FrameWaitOptions wait;
  wait.pictureId = frameId;
  wait.waitMs = std::max(detWaitValue_, 0);
  consumer.waitFrameUntilSettled(plan, wait);

  std::uint32_t width = kUnknownWidth;
  std::uint32_t height = kUnknownHeight;
  if (const std::shared_ptr<vision::VisionPicture> picture = pictures.get(frameId)) {
    width = std::max<std::uint32_t>(picture->width(), 1);
    height = std::max<std::uint32_t>(picture->height(), 1);
  }

  refreshDetectionProvidersCacheIfNeeded_(true);
  std::vector<ProviderInputDecl> providers;
  {
    std::lock_guard<std::mutex> lock(detMutex_);
    providers = detectionProvidersCache_;
  }

  domain::VmtiFrame frame;
  frame.frame_id = frameId;
  frame.width = width;
  frame.height = height;
  frame.targets.reserve(std::min(providers.size() * 4, kMaxTargetsPerFrame));
  std::map<std::string, AlgorithmAccum> accums;
  std::vector<const AlgorithmAccum*> order;
  // Per target of the frame: its provider's identity and its tracker id when tracked.
  std::vector<std::pair<const std::string*, std::optional<std::int32_t>>> trackOf;
  std::uint64_t detected = 0;

  for (const ProviderInputDecl& provider : providers) {
    SwJsonObject payload = objectOf(consumer.readFramePayload(frameId, provider.registryKey));
    std::uint64_t source = frameId;
    for (std::size_t k = 0;
         !algo_out::hasDetectionList(payload) && k < earlierFrameIds.size() && k < kLookBackFrames;
         ++k) {
      if (earlierFrameIds[k] >= frameId) continue;
      payload = objectOf(consumer.readFramePayload(earlierFrameIds[k], provider.registryKey));
      source = earlierFrameIds[k];
    }
    // A list, even an empty one, lists its producer among the frame's algorithms.
    if (algo_out::detectionList(payload) == nullptr) continue;

    auto [it, created] = accums.try_emplace(identityKey(provider));
    const std::string& providerKey = it->first;
    AlgorithmAccum& accum = it->second;
    if (created) {
      const auto id = static_cast<std::uint16_t>(order.size() + 1);
      accum.id = id == 0 ? 1 : id;
      accum.name = algorithmName(provider);
      accum.version = provider.producerUuid;
      order.push_back(&accum);
    }
    algo_out::forEachDetection(payload, [&](const SwJsonObject& element) {
      ++detected;
      if (frame.targets.size() >= kMaxTargetsPerFrame) return true;  // counted, not encoded
      std::optional<std::int32_t> tracker;
      domain::VmtiTarget target = targetOf(element, width, height, tracker);
      trackOf.emplace_back(&providerKey, tracker);
      target.algorithm_id = accum.id;
      target.source_frame_id = source;
      accum.sum += target.confidence;
      ++accum.count;
      frame.targets.push_back(std::move(target));
      return true;
    });
  }

  {
    std::lock_guard<std::mutex> lock(targetIdsMutex_);
    targetIds_.beginFrame();
    for (std::size_t i = 0; i < frame.targets.size(); ++i) {
      if (trackOf[i].second)
        frame.targets[i].target_id = targetIds_.tracked(*trackOf[i].first, *trackOf[i].second);
    }
    for (std::size_t i = 0; i < frame.targets.size(); ++i) {
      if (!trackOf[i].second) frame.targets[i].target_id = targetIds_.untracked();
    }
  }

  frame.algorithms.reserve(order.size());
  for (const AlgorithmAccum* accum : order) {
    domain::VmtiAlgorithm algorithm;
    algorithm.id = accum->id;
    algorithm.name = accum->name;
    algorithm.version = accum->version;
    algorithm.confidence = accum->count == 0 ? 0.0 : accum->sum / accum->count;
    frame.algorithms.push_back(std::move(algorithm));
  }
  constexpr std::uint64_t kCountLimit = std::numeric_limits<std::uint32_t>::max();
  frame.total_targets_detected = static_cast<std::uint32_t>(std::min(detected, kCountLimit));
  frame.num_targets_reported = static_cast<std::uint32_t>(frame.targets.size());
  return frame;
}

}  // namespace stanag_interface::registry
