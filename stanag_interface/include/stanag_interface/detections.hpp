// The KLV node's detection reader: the "detection.v1" payloads that the providers of a namespace
// write per picture into the imaging layer's registry contracts, read back as one VMTI frame with
// pixel boxes, target ids and algorithm entries. No ROS here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stanag_interface/domain.hpp"
#include "stanag_interface/vmti.hpp"
#include "vision/RegistryContracts.hpp"

namespace stanag_interface::registry {

inline constexpr const char* kDetectionType = "detection.v1";

// Targets encoded per frame at most; further detections are counted in the frame's total only.
// Providers include peers writing through the registry bridge, so a frame's work stays bounded.
inline constexpr std::size_t kMaxTargetsPerFrame = 256;

// Earlier pictures of the camera read when a provider wrote nothing usable for the picture
// itself.
inline constexpr std::size_t kLookBackFrames = 10;

// The ids of a camera's last pictures, newest first: where its providers' earlier payloads are.
// Ids of one namespace are shared by every producer there (the render node registers its
// composed pictures beside the camera's), so the earlier frames are the ids seen before, not
// the ids just below. Not thread-safe: one per picture stream.
class FrameHistory {
 public:
  // The ids of up to kLookBackFrames pictures seen before `id`, newest first; then `id` joins
  // them. An id at or below the last one seen (ids started again) forgets the others.
  const std::vector<std::uint64_t>& advance(std::uint64_t id);
  // The pictures seen so far are no earlier pictures of the next one (the camera was lost in
  // between): their payloads are not looked back at.
  void forget() { seen_.clear(); }

 private:
  std::vector<std::uint64_t> before_;  // returned by advance: ids before the current one
  std::vector<std::uint64_t> seen_;    // newest first, at most kLookBackFrames
};

class DetectionReader {
 public:
  using ProviderInputDecl = vision::RegistryContractConsumer::ProviderInputDecl;
  using ConsumerDecl = vision::RegistryContractConsumer::ConsumerDecl;
  // Told why a provider-change notification could not be handled (it runs on a thread of the
  // imaging layer, where nothing may escape).
  using ErrorSink = std::function<void(const std::string&)>;

  DetectionReader(std::string ns, std::string consumerName, ErrorSink errorSink = {});
  // Ends the provider-change subscription before anything else goes.
  ~DetectionReader();
  DetectionReader(const DetectionReader&) = delete;
  DetectionReader& operator=(const DetectionReader&) = delete;

  // Creates the consumer and declares that it reads "detection.v1".
  void declareConsumer();

  // The VMTI frame of one picture, built from every provider's payload for it or, for a provider
  // that wrote nothing usable for it, for the newest of `earlierFrameIds` (the camera's pictures
  // before it, newest first; `FrameHistory`) it wrote for. Nothing when no consumer could be
  // made. Exceptions of the imaging layer and of a payload's conversion to an object pass to the
  // caller.
  std::optional<domain::VmtiFrame> readFrame(std::uint64_t frameId,
                                             const std::vector<std::uint64_t>& earlierFrameIds);

 private:
  void ensureDetConsumerReady_();
  void ensureDetectionProviderSubscription_(const std::string& ns);
  void refreshDetectionProvidersCacheIfNeeded_(bool includeAll);
  std::vector<ConsumerDecl> buildConsumerDecls_(const std::string& consumerName) const;
  void onProvidersChanged_();

  const std::string namespace_;
  const std::string consumerName_;
  const ErrorSink errorSink_;
  const std::int32_t detWaitValue_ = 10;

  std::mutex detMutex_;  // the token, its namespace, the cache, the dirty flag, the change count
  std::unique_ptr<vision::RegistryContractConsumer> detConsumer_;
  vision::RegistryContractConsumer::SubscriptionToken detProvidersSubscription_;
  std::string detProvidersSubscriptionNs_;
  std::vector<ProviderInputDecl> detectionProvidersCache_;
  bool detectionProvidersDirty_ = true;
  // Notifications seen; a refresh that one overtook stays dirty.
  std::uint64_t providerChanges_ = 0;

  std::mutex targetIdsMutex_;
  vmti::TrackTargetIds targetIds_;  // target ids kept while their tracks live
};

}  // namespace stanag_interface::registry
