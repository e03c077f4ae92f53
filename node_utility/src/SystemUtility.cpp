/*
 * Derives video and ground endpoints from parameters followed on other nodes, combines them with
 * the host's network details and tells subscribers when a result changes. A delivery stores the
 * raw list, rebuilds the endpoints that depend on it and compares them with what was last
 * announced. A one-second timer does the same for the host details. State sits in a shared Impl
 * behind one mutex, and callbacks are copied under that mutex but run after it is released. Timer
 * and parameter callbacks hold weak pointers, so they do nothing once the Impl is gone.
 */
#include "node_utility/SystemUtility.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "EndpointDerivation.hpp"
#include "platform/network.hpp"
#include "rclcpp/timer.hpp"

namespace node_utility {

namespace {

HostNetworkInfo scanHostNetworkInfo() {
  const platform::HostNetworkReport report = platform::NetworkInfoProvider().hostNetworkInfo();
  return HostNetworkInfo{report.detail, report.ipv4Address};
}

bool sameVideo(const std::vector<VideoEndpoint>& a, const std::vector<VideoEndpoint>& b) {
  // With both end iterators given, lists of different length compare unequal. Order counts too:
  // the same endpoints in another order are a change.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), detail::sameVideoEndpoint);
}
bool sameGround(const std::vector<GroundEndpoint>& a, const std::vector<GroundEndpoint>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), detail::sameGroundEndpoint);
}

// Callbacks of one kind, keyed by id. It does no locking itself, so callers must hold the Impl
// mutex.
template <typename Callback>
struct SubscriberTable {
  std::unordered_map<std::uint64_t, Callback> callbacks;
  // Starts at 1 because the public subscribe methods return 0 for a refused callback. Each table
  // counts on its own, so the same id can exist in two kinds.
  std::uint64_t nextId = 1;

  std::uint64_t add(Callback callback) {
    const std::uint64_t id = nextId++;
    callbacks.emplace(id, std::move(callback));
    return id;
  }
  std::vector<Callback> copy() const {
    std::vector<Callback> out;
    out.reserve(callbacks.size());
    for (const auto& entry : callbacks) out.push_back(entry.second);
    return out;
  }
};

}  // namespace

struct SystemUtility::Impl {
  enum class ExternalInfoKind { Video = 0, Ground = 1 };

  Impl(ConfigurableNode& owner, HostInfoSource source)
      : node(owner), hostSource(std::move(source)) {}

  // Held by reference and used again in teardown, so the node must outlive the SystemUtility.
  ConfigurableNode& node;
  HostInfoSource hostSource;
  // Guards the raw lists, the current and published values and the subscriber tables. It is not
  // recursive, so code holding it must not call publishCurrentIfChanged.
  mutable std::mutex mutex;
  rclcpp::TimerBase::SharedPtr refreshTimer;
  // Followed parameters, in the order they are subscribed.
  std::uint64_t protocolSubscription = 0;
  std::uint64_t addressSubscription = 0;
  std::uint64_t portSubscription = 0;
  std::uint64_t videoPathSubscription = 0;
  std::uint64_t transportSubscription = 0;
  std::uint64_t linkPortSubscription = 0;
  SwJsonArray protocolValues;
  SwJsonArray addressValues;
  SwJsonArray portValues;
  SwJsonArray videoPathValues;
  SwJsonArray transportValues;
  SwJsonArray linkPortValues;
  // "current": latest derived value; "published": last value announced to that kind.
  mutable HostNetworkInfo currentHost;
  HostNetworkInfo publishedHost;
  mutable std::vector<VideoEndpoint> currentVideo;
  std::vector<VideoEndpoint> publishedVideo;
  mutable std::vector<GroundEndpoint> currentGround;
  std::vector<GroundEndpoint> publishedGround;
  mutable RuntimeInfoSnapshot currentSnapshot;
  RuntimeInfoSnapshot publishedSnapshot;
  SubscriberTable<RuntimeCallback> runtimeSubscribers;
  SubscriberTable<HostCallback> hostSubscribers;
  SubscriberTable<VideoCallback> videoSubscribers;
  SubscriberTable<GroundCallback> groundSubscribers;

  // An empty source means that the real network interfaces are scanned.
  HostNetworkInfo queryHost() const { return hostSource ? hostSource() : scanHostNetworkInfo(); }

  // The mutex must be held, as for the other methods with this ending. The host address goes into
  // the result, so currentHost has to be up to date first.
  void rebuildVideoEndpointsLocked() const {
    currentVideo =
        detail::buildVideoEndpoints(protocolValues, addressValues, portValues, videoPathValues,
                                    transportValues, currentHost.ipv4Address);
  }
  void rebuildGroundEndpointsLocked() const {
    currentGround = detail::buildGroundEndpoints(linkPortValues);
  }
  void setSnapshotLocked() const {
    // Built from the three current values, so it must run after their rebuilds or the snapshot
    // would mix old and new parts.
    currentSnapshot = RuntimeInfoSnapshot{currentHost, currentVideo, currentGround};
  }

  static std::uint64_t subscribe(const std::shared_ptr<Impl>& self, const std::string& pattern,
                                 const std::string& key, SwJsonArray Impl::*target,
                                 ExternalInfoKind kind) {
    // The node keeps the callback, so a strong pointer here would keep the Impl alive for as long
    // as the subscription exists.
    const std::weak_ptr<Impl> weak = self;
    return self->node.subscribeExternalConfig(pattern, key,
                                              [weak, target, kind](const SwJsonArray& list) {
                                                if (const auto impl = weak.lock())
                                                  impl->onDelivery(target, kind, list);
                                              });
  }

  void onDelivery(SwJsonArray Impl::*target, ExternalInfoKind kind, const SwJsonArray& list) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The member pointer chosen at subscription picks which raw list is replaced. The lock ends
      // right after, because publishing takes the same mutex.
      this->*target = list;
    }
    publishCurrentIfChanged(kind == ExternalInfoKind::Video, kind == ExternalInfoKind::Ground,
                            false);
  }

  void refreshTick() {
    // Asked before locking, so a slow scan does not hold up deliveries or readers.
    const HostNetworkInfo host = queryHost();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Both comparisons are needed. snapshot() and hostNetworkInfo() move currentHost without
      // announcing it, so a host equal to currentHost may still be news to subscribers.
      if (detail::sameHost(host, currentHost) && detail::sameHost(host, publishedHost)) return;
      currentHost = host;
    }
    // Video is rebuilt as well, since its endpoints are derived from the host address; ground
    // endpoints are not.
    publishCurrentIfChanged(true, false, true);
  }

  void publishCurrentIfChanged(bool video, bool ground, bool host) {
    HostNetworkInfo hostCopy;
    std::vector<VideoEndpoint> videoCopy;
    std::vector<GroundEndpoint> groundCopy;
    RuntimeInfoSnapshot snapshotCopy;
    std::vector<HostCallback> hostCalls;
    std::vector<VideoCallback> videoCalls;
    std::vector<GroundCallback> groundCalls;
    std::vector<RuntimeCallback> runtimeCalls;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (video) rebuildVideoEndpointsLocked();
      if (ground) rebuildGroundEndpointsLocked();
      setSnapshotLocked();
      const bool hostChanged = host && !detail::sameHost(currentHost, publishedHost);
      const bool videoChanged = video && !sameVideo(currentVideo, publishedVideo);
      const bool groundChanged = ground && !sameGround(currentGround, publishedGround);
      // Compared whatever the flags say, so the combined snapshot is announced even when the part
      // that differs was not asked for in this call.
      const bool snapshotChanged = !detail::sameSnapshot(currentSnapshot, publishedSnapshot);
      if (!hostChanged && !videoChanged && !groundChanged && !snapshotChanged) return;
      if (hostChanged) {
        // Marking the value as published and copying the callbacks under one lock means that two
        // threads arriving together do not both announce the same change.
        publishedHost = currentHost;
        hostCopy = currentHost;
        hostCalls = hostSubscribers.copy();
      }
      if (videoChanged) {
        publishedVideo = currentVideo;
        videoCopy = currentVideo;
        videoCalls = videoSubscribers.copy();
      }
      if (groundChanged) {
        publishedGround = currentGround;
        groundCopy = currentGround;
        groundCalls = groundSubscribers.copy();
      }
      if (snapshotChanged) {
        publishedSnapshot = currentSnapshot;
        snapshotCopy = currentSnapshot;
        runtimeCalls = runtimeSubscribers.copy();
      }
    }
    // Run without the mutex, so a callback may call snapshot() or unsubscribe itself without
    // deadlock. The lists are copies: one removed after the copy was made still gets this call.
    for (const auto& call : hostCalls) call(hostCopy);
    for (const auto& call : videoCalls) call(videoCopy);
    for (const auto& call : groundCalls) call(groundCopy);
    for (const auto& call : runtimeCalls) call(snapshotCopy);
  }

  void teardown() {
    if (refreshTimer) {
      refreshTimer->cancel();
      refreshTimer.reset();
    }
    for (const std::uint64_t id :
         {protocolSubscription, addressSubscription, portSubscription, videoPathSubscription,
          transportSubscription, linkPortSubscription}) {
      // Zero is the starting value of these fields and stands for no subscription.
      if (id != 0) node.unsubscribeExternalConfig(id);
    }
    // A timer tick or delivery already running may still hold the Impl. Emptying the tables means
    // that it finds nobody to call, and it frees whatever the callbacks captured.
    std::lock_guard<std::mutex> lock(mutex);
    runtimeSubscribers.callbacks.clear();
    hostSubscribers.callbacks.clear();
    videoSubscribers.callbacks.clear();
    groundSubscribers.callbacks.clear();
  }
};

SystemUtility::SystemUtility(ConfigurableNode& node) : SystemUtility(node, HostInfoSource()) {}

SystemUtility::SystemUtility(ConfigurableNode& node, HostInfoSource hostSource)
    : impl_(std::make_shared<Impl>(node, std::move(hostSource))) {
  using Kind = Impl::ExternalInfoKind;
  // The subscriptions are made here and not in the Impl constructor because they need the shared
  // pointer that owns the finished Impl.
  Impl& s = *impl_;
  s.protocolSubscription =
      Impl::subscribe(impl_, "*Rtsp*", "protocol", &Impl::protocolValues, Kind::Video);
  s.addressSubscription =
      Impl::subscribe(impl_, "*Rtsp*", "address", &Impl::addressValues, Kind::Video);
  s.portSubscription = Impl::subscribe(impl_, "*Rtsp*", "port", &Impl::portValues, Kind::Video);
  s.videoPathSubscription =
      Impl::subscribe(impl_, "*Rtsp*", "video_path", &Impl::videoPathValues, Kind::Video);
  s.transportSubscription =
      Impl::subscribe(impl_, "*Rtsp*", "rtsp_transport", &Impl::transportValues, Kind::Video);
  s.linkPortSubscription =
      Impl::subscribe(impl_, "*NetworkLayer*", "port", &Impl::linkPortValues, Kind::Ground);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The host comes first because the video rebuild reads its address.
    s.currentHost = s.queryHost();
    s.rebuildVideoEndpointsLocked();
    s.rebuildGroundEndpointsLocked();
    s.setSnapshotLocked();
    // The starting state counts as already announced. Subscribers hear only of later changes and
    // should call snapshot() for the values at the start.
    s.publishedHost = s.currentHost;
    s.publishedVideo = s.currentVideo;
    s.publishedGround = s.currentGround;
    s.publishedSnapshot = s.currentSnapshot;
  }
  const std::weak_ptr<Impl> weak = impl_;
  s.refreshTimer = node.create_wall_timer(std::chrono::seconds(1), [weak]() {
    if (const auto impl = weak.lock()) impl->refreshTick();
  });
}

SystemUtility::~SystemUtility() {
  // Empty after a move, when the new owner is responsible for the teardown.
  if (impl_) impl_->teardown();
}

// The callbacks refer to the Impl and not to this object, so a move needs no new subscriptions.
SystemUtility::SystemUtility(SystemUtility&& other) noexcept = default;

SystemUtility& SystemUtility::operator=(SystemUtility&& other) noexcept {
  if (this != &other) {
    std::shared_ptr<Impl> replaced = std::move(impl_);
    impl_ = std::move(other.impl_);
    // Dropping the pointer would not be enough: the Impl does not unsubscribe itself on
    // destruction, so the replaced one is torn down explicitly.
    if (replaced) replaced->teardown();
  }
  return *this;
}

RuntimeInfoSnapshot SystemUtility::snapshot() const {
  if (!impl_) return {};
  const HostNetworkInfo host = impl_->queryHost();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Only the current values move. The published ones stay, so the next timer tick still announces
  // a host change that was first seen here.
  impl_->currentHost = host;
  impl_->rebuildVideoEndpointsLocked();
  impl_->rebuildGroundEndpointsLocked();
  impl_->setSnapshotLocked();
  return impl_->currentSnapshot;
}

HostNetworkInfo SystemUtility::hostNetworkInfo() const {
  if (!impl_) return {};
  const HostNetworkInfo host = impl_->queryHost();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->currentHost = host;
  // The new address may alter the video endpoints, and the stored snapshot has to agree with the
  // host returned.
  impl_->rebuildVideoEndpointsLocked();
  impl_->setSnapshotLocked();
  return host;
}

// Generates the subscribe and unsubscribe pair for each kind. Subscribing returns 0 for an empty
// callback or a moved-from object; unsubscribing returns true only if the id was present in that
// kind's own table.
#define PAYLOAD_SUBSCRIBER_KIND(Name, Table, Callback)              \
  std::uint64_t SystemUtility::subscribe##Name(Callback callback) { \
    if (!impl_ || !callback) return 0;                              \
    std::lock_guard<std::mutex> lock(impl_->mutex);                 \
    return impl_->Table.add(std::move(callback));                   \
  }                                                                 \
  bool SystemUtility::unsubscribe##Name(std::uint64_t id) {         \
    if (!impl_ || id == 0) return false;                            \
    std::lock_guard<std::mutex> lock(impl_->mutex);                 \
    return impl_->Table.callbacks.erase(id) > 0;                    \
  }
PAYLOAD_SUBSCRIBER_KIND(VideoEndpoints, videoSubscribers, VideoCallback)
PAYLOAD_SUBSCRIBER_KIND(GroundEndpoints, groundSubscribers, GroundCallback)
PAYLOAD_SUBSCRIBER_KIND(HostNetworkInfo, hostSubscribers, HostCallback)
PAYLOAD_SUBSCRIBER_KIND(RuntimeInfo, runtimeSubscribers, RuntimeCallback)
#undef PAYLOAD_SUBSCRIBER_KIND

}  // namespace node_utility
