#pragma once
// System information for a node: the video endpoints of the streaming-server nodes ("*Rtsp*"),
// the ports of the link nodes ("*NetworkLayer*") and the host's IPv4 address, kept current
// (host checked every second) and announced to subscribers when they change.
//
// Subscribe first, then read `snapshot()`: every change after the read is announced. Callbacks
// run on the owning node's executor, without any lock held; they may call back into the service.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "node_utility/ConfigurableNode.hpp"
#include "node_utility/RuntimeInfo.hpp"

namespace node_utility {

class SystemUtility {
 public:
  using HostInfoSource = std::function<HostNetworkInfo()>;
  using VideoCallback = std::function<void(const std::vector<VideoEndpoint>&)>;
  using GroundCallback = std::function<void(const std::vector<GroundEndpoint>&)>;
  using HostCallback = std::function<void(const HostNetworkInfo&)>;
  using RuntimeCallback = std::function<void(const RuntimeInfoSnapshot&)>;

  // Must be built where the node's default callback group may run (in practice in the node's
  // constructor); the node must outlive the service.
  explicit SystemUtility(ConfigurableNode& node);
  // Same, with another source of host information than the host platform layer.
  SystemUtility(ConfigurableNode& node, HostInfoSource hostSource);
  ~SystemUtility();
  SystemUtility(SystemUtility&& other) noexcept;
  SystemUtility& operator=(SystemUtility&& other) noexcept;
  SystemUtility(const SystemUtility&) = delete;
  SystemUtility& operator=(const SystemUtility&) = delete;

  // Both re-read the host at once; neither announces anything.
  RuntimeInfoSnapshot snapshot() const;
  HostNetworkInfo hostNetworkInfo() const;

  // Ids count from 1 per kind and are never reused; 0 for an empty callback (or a moved-from
  // service). The first call comes with the next change of that kind.
  std::uint64_t subscribeVideoEndpoints(VideoCallback callback);
  std::uint64_t subscribeGroundEndpoints(GroundCallback callback);
  std::uint64_t subscribeHostNetworkInfo(HostCallback callback);
  std::uint64_t subscribeRuntimeInfo(RuntimeCallback callback);
  // A pass already under way may still call a removed callback once.
  bool unsubscribeVideoEndpoints(std::uint64_t id);
  bool unsubscribeGroundEndpoints(std::uint64_t id);
  bool unsubscribeHostNetworkInfo(std::uint64_t id);
  bool unsubscribeRuntimeInfo(std::uint64_t id);

 private:
  struct Impl;
  // Shared with weak references held by the timer and the deliveries, so that a callback
  // racing the teardown finds nothing instead of a destroyed state.
  std::shared_ptr<Impl> impl_;
};

}  // namespace node_utility
