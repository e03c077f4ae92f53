// The system-information service on a live graph: streaming and link nodes in the same process,
// a host source the test controls, announcements per kind only when that kind changed.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "follow_test_support.hpp"
#include "node_utility/SystemUtility.hpp"

using node_utility::ConfigurableNode;
using node_utility::GroundEndpoint;
using node_utility::HostNetworkInfo;
using node_utility::RuntimeInfoSnapshot;
using node_utility::SystemUtility;
using node_utility::VideoEndpoint;

namespace {

// Runs SystemUtility on an owner node and checks what it derives and whom it tells. Host data
// comes from a FakeHost, endpoint data from the parameters of peer nodes; the service joins the
// two and calls the subscribers, whose calls are counted in Heard. The tests of a single change
// wait for settled(), clear the counters, change one thing and then check which counters moved and
// which stayed at 0. Parameter changes come in by following the nodes, while a changed host is
// noticed by a periodic tick, which is why the waits for it are longer.
const HostNetworkInfo kHostUp{"eth0 10.1.2.3/24", "10.1.2.3"};
// Without an interface the address is empty, but the detail still carries a text.
const HostNetworkInfo kHostDown{"no interface up with an IPv4 address", ""};
// Differs from kHostUp in both fields, so a URL built from it cannot be mistaken for the old one.
const HostNetworkInfo kHostMoved{"eth0 10.9.9.9/24", "10.9.9.9"};

// Host information the test changes at will; the service reads it from its executor thread.
struct FakeHost {
  std::mutex mutex;
  HostNetworkInfo info = kHostUp;
  void set(const HostNetworkInfo& next) {
    std::lock_guard<std::mutex> lock(mutex);
    info = next;
  }
  // The function points to this object, which therefore has to outlive the service that holds it.
  // It returns a copy made while the lock is held.
  SystemUtility::HostInfoSource source() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return info;
    };
  }
};

// Has no lock: the callbacks that write it run on the fixture's executor, which the test thread
// itself spins.
struct Heard {
  int host = 0;
  int video = 0;
  int ground = 0;
  int runtime = 0;
  HostNetworkInfo lastHost;
  std::vector<VideoEndpoint> lastVideo;
  std::vector<GroundEndpoint> lastGround;
  RuntimeInfoSnapshot lastRuntime;
};

class SystemUtilityTest : public node_base_test::FollowFixture {
 protected:
  // The base creates executor_, so it goes first. The short rescan period brings the values of new
  // peers in quickly.
  void SetUp() override {
    FollowFixture::SetUp();
    owner_ = std::make_shared<ConfigurableNode>("Owner", rclcpp::NodeOptions());
    owner_->setExternalConfigRescanPeriod(0.05);
    executor_->add_node(owner_->get_node_base_interface());
  }
  // The service was built on a reference to the owner node, so it goes before the node; the base
  // comes last because it destroys the executor.
  void TearDown() override {
    service_.reset();
    executor_->remove_node(owner_->get_node_base_interface());
    owner_.reset();
    FollowFixture::TearDown();
  }

  // Not part of SetUp, because the subscriptions made here take the first id of each kind, and
  // some tests build the service without them.
  void start() {
    service_ = std::make_unique<SystemUtility>(*owner_, host_.source());
    service_->subscribeHostNetworkInfo([this](const HostNetworkInfo& h) {
      ++heard_.host;
      heard_.lastHost = h;
    });
    service_->subscribeVideoEndpoints([this](const std::vector<VideoEndpoint>& v) {
      ++heard_.video;
      heard_.lastVideo = v;
    });
    service_->subscribeGroundEndpoints([this](const std::vector<GroundEndpoint>& g) {
      ++heard_.ground;
      heard_.lastGround = g;
    });
    service_->subscribeRuntimeInfo([this](const RuntimeInfoSnapshot& s) {
      ++heard_.runtime;
      heard_.lastRuntime = s;
    });
  }

  // /camera0/RtspServer serving RTSP on every address, and /ground/NetworkLayer on 14550.
  void startStreamingAndLinkNodes() {
    rtsp_ = peer("RtspServer", "/camera0");
    rtsp_->declare_parameter("protocol", "rtsp");
    rtsp_->declare_parameter("address", "0.0.0.0");
    rtsp_->declare_parameter("port", 8554);
    rtsp_->declare_parameter("video_path", "stream");
    link_ = peer("NetworkLayer", "/ground");
    link_->declare_parameter("port", 14550);
  }

  // The parameters are declared one by one, so an endpoint may appear before it is complete. The
  // full URL is compared because it needs protocol, address, port, path and host together. The
  // size tests come first and guard the [0] accesses.
  bool settled() {
    const RuntimeInfoSnapshot s = service_->snapshot();
    return s.videoEndpoints.size() == 1 &&
           s.videoEndpoints[0].url == "rtsp://10.1.2.3:8554/stream" &&
           s.groundEndpoints.size() == 1 && s.groundEndpoints[0].port == 14550;
  }

  // Declared before service_ and therefore destroyed after it, as the service's host source points
  // here.
  FakeHost host_;
  std::shared_ptr<ConfigurableNode> owner_;
  std::unique_ptr<SystemUtility> service_;
  std::shared_ptr<rclcpp::Node> rtsp_;
  std::shared_ptr<rclcpp::Node> link_;
  Heard heard_;
};

}  // namespace

TEST_F(SystemUtilityTest, DerivesEndpointsOfStreamingAndLinkNodesInAnyNamespace) {
  start();
  startStreamingAndLinkNodes();
  ASSERT_TRUE(spinUntil([this] { return settled(); }));
  const RuntimeInfoSnapshot s = service_->snapshot();
  const VideoEndpoint& v = s.videoEndpoints[0];
  EXPECT_EQ(v.cameraIndex, 0);
  EXPECT_EQ(v.port, 8554);
  EXPECT_TRUE(v.hasPort);
  EXPECT_EQ(v.portText, "8554");
  // A streaming node is named after its namespace alone, while the link node below carries both
  // parts, "ground_NetworkLayer".
  EXPECT_EQ(v.name, "camera0");
  EXPECT_EQ(v.nodeFqn, "/camera0/RtspServer");
  EXPECT_EQ(v.address, "10.1.2.3");
  // None of the declared parameters names a transport; "udp" is what the service fills in.
  EXPECT_EQ(v.transport, "udp");
  EXPECT_EQ(s.groundEndpoints[0].name, "ground_NetworkLayer");
  EXPECT_EQ(s.host.ipv4Address, "10.1.2.3");
  // At least one and not exactly one, since lists may be announced while the parameters are still
  // coming in.
  EXPECT_GE(heard_.video, 1);
  EXPECT_GE(heard_.ground, 1);
  EXPECT_EQ(heard_.host, 0) << "the host never changed";
  EXPECT_EQ(heard_.lastVideo.size(), 1u);
  EXPECT_EQ(heard_.lastRuntime.videoEndpoints.size(), 1u);
}

TEST_F(SystemUtilityTest, NoStreamingOrLinkNodesKeepsListsEmptyAndSilent) {
  start();
  // Longer than a second, so that the silence covers a host check as well.
  spinFor(std::chrono::milliseconds(1300));
  const RuntimeInfoSnapshot s = service_->snapshot();
  EXPECT_TRUE(s.videoEndpoints.empty());
  EXPECT_TRUE(s.groundEndpoints.empty());
  EXPECT_EQ(s.host.ipv4Address, "10.1.2.3");
  // The counters only go up, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(heard_.host + heard_.video + heard_.ground + heard_.runtime, 0);
}

TEST_F(SystemUtilityTest, HostLosingItsAddressIsAnnouncedWithinASecond) {
  start();
  startStreamingAndLinkNodes();
  ASSERT_TRUE(spinUntil([this] { return settled(); }));
  // Drops the calls made while the nodes were being found, so the counts below belong to the host
  // change alone.
  heard_ = Heard{};
  host_.set(kHostDown);
  // The tick is due within a second; the longer limit keeps a busy machine from failing the test.
  ASSERT_TRUE(spinUntil([this] { return heard_.host == 1; }, std::chrono::milliseconds(3500)));
  // Spins on after the first call, so that a surplus call of another kind would be counted before
  // the checks.
  spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(heard_.lastHost.ipv4Address, "");
  ASSERT_EQ(heard_.video, 1);
  ASSERT_EQ(heard_.lastVideo.size(), 1u);
  EXPECT_EQ(heard_.lastVideo[0].address, "") << "a wildcard address follows the host";
  // The endpoint stays in the list when the host address is lost, but has no URL, as there is
  // nothing to build it from.
  EXPECT_EQ(heard_.lastVideo[0].url, "");
  EXPECT_EQ(heard_.ground, 0);
  // Host and video both changed, yet the runtime subscriber is called once, with a snapshot that
  // holds both changes.
  EXPECT_EQ(heard_.runtime, 1);
  EXPECT_EQ(heard_.lastRuntime.host.ipv4Address, "");
}

TEST_F(SystemUtilityTest, LinkPortChangeReachesGroundAndRuntimeSubscribersOnly) {
  start();
  startStreamingAndLinkNodes();
  ASSERT_TRUE(spinUntil([this] { return settled(); }));
  heard_ = Heard{};
  link_->set_parameter(rclcpp::Parameter("port", 14551));
  ASSERT_TRUE(spinUntil([this] { return heard_.ground == 1; }));
  // Covers several rescans: reading 14551 again must not announce the list a second time.
  spinFor(std::chrono::milliseconds(200));
  ASSERT_EQ(heard_.lastGround.size(), 1u);
  EXPECT_EQ(heard_.lastGround[0].port, 14551);
  EXPECT_EQ(heard_.runtime, 1);
  EXPECT_EQ(heard_.video, 0);
  EXPECT_EQ(heard_.host, 0);
}

TEST_F(SystemUtilityTest, ParameterChangeThatLeavesTheListAloneCallsNobody) {
  start();
  startStreamingAndLinkNodes();
  // A streaming node without a port gives no endpoint, whatever its path.
  auto portless = peer("RtspServer", "/camera1");
  portless->declare_parameter("protocol", "rtsp");
  portless->declare_parameter("address", "0.0.0.0");
  portless->declare_parameter("video_path", "a");
  // settled() asks for exactly one video endpoint, so it also shows that the node without a port
  // adds none.
  ASSERT_TRUE(spinUntil([this] { return settled(); }));
  // Lets the remaining values of the portless node arrive before the counters are cleared; a late
  // one could otherwise be taken for an effect of the change.
  spinFor(std::chrono::milliseconds(300));
  heard_ = Heard{};
  portless->set_parameter(rclcpp::Parameter("video_path", "b"));
  // Time for the change event and for several rescans, so the new path has reached the service
  // when the silence is checked.
  spinFor(std::chrono::milliseconds(400));
  EXPECT_EQ(heard_.host + heard_.video + heard_.ground + heard_.runtime, 0);
  drop(portless);
}

TEST_F(SystemUtilityTest, OnDemandHostReadIsStillAnnouncedByTheNextTick) {
  start();
  startStreamingAndLinkNodes();
  ASSERT_TRUE(spinUntil([this] { return settled(); }));
  heard_ = Heard{};
  host_.set(kHostMoved);
  // Reads the source at once, ahead of the tick that will notice the change.
  EXPECT_EQ(service_->hostNetworkInfo().ipv4Address, "10.9.9.9");
  EXPECT_EQ(heard_.host, 0) << "reads announce nothing";
  // If the read above had counted as announced, the tick would find no difference and this wait
  // would run out.
  ASSERT_TRUE(spinUntil([this] { return heard_.host == 1; }, std::chrono::milliseconds(3500)));
  spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(heard_.lastHost.ipv4Address, "10.9.9.9");
  ASSERT_EQ(heard_.video, 1);
  EXPECT_EQ(heard_.lastVideo[0].url, "rtsp://10.9.9.9:8554/stream");
  // One call for host and video together, as when the address is lost.
  EXPECT_EQ(heard_.runtime, 1);
}

TEST_F(SystemUtilityTest, SubscriptionIdsPerKindAndMovedFromServiceIsHarmless) {
  // Built without start(), whose own subscriptions would already have taken id 1 of each kind.
  service_ = std::make_unique<SystemUtility>(*owner_, host_.source());
  int calls = 0;
  // A generic lambda, so that one counter fits the callback types of all four kinds.
  const auto count = [&calls](const auto&) { ++calls; };
  EXPECT_EQ(service_->subscribeVideoEndpoints(count), 1u);
  EXPECT_EQ(service_->subscribeHostNetworkInfo(count), 1u) << "each kind counts on its own";
  EXPECT_EQ(service_->subscribeHostNetworkInfo(count), 2u);
  // A default-constructed callback is empty; it is refused with 0, a value that is no valid id.
  EXPECT_EQ(service_->subscribeRuntimeInfo(SystemUtility::RuntimeCallback()), 0u);
  EXPECT_EQ(service_->subscribeRuntimeInfo(count), 1u) << "a refused callback uses no id";
  EXPECT_TRUE(service_->unsubscribeHostNetworkInfo(2));
  EXPECT_FALSE(service_->unsubscribeHostNetworkInfo(2));
  EXPECT_FALSE(service_->unsubscribeGroundEndpoints(0));
  EXPECT_EQ(service_->subscribeHostNetworkInfo(count), 3u) << "ids are never reused";

  // The subscriptions move along with the service. What stays behind refuses new ones with 0,
  // knows no old ids and answers reads with empty values.
  SystemUtility moved(std::move(*service_));
  EXPECT_EQ(service_->subscribeGroundEndpoints(count), 0u);
  EXPECT_FALSE(service_->unsubscribeVideoEndpoints(1));
  EXPECT_EQ(service_->hostNetworkInfo().ipv4Address, "");
  EXPECT_TRUE(service_->snapshot().videoEndpoints.empty());
  EXPECT_EQ(moved.hostNetworkInfo().ipv4Address, "10.1.2.3");

  host_.set(kHostDown);
  // Three calls are due: host ids 1 and 3, as 2 was removed, and runtime id 1. The video
  // subscriber stays out because no streaming node exists and its list remains empty.
  ASSERT_TRUE(spinUntil([&calls] { return calls >= 3; }, std::chrono::milliseconds(3500)));
  EXPECT_EQ(calls, 3) << "host (1 and 3) and runtime hear of it; the moved-from object stays quiet";
  // Brings the live service back under the fixture, so that TearDown ends it before owner_. The
  // moved-from object is destroyed by this assignment.
  service_ = std::make_unique<SystemUtility>(std::move(moved));
}

TEST_F(SystemUtilityTest, SubscriberMayUnsubscribeItselfDuringTheCall) {
  start();
  // Captured by reference and filled in when subscribe returns; the callback reads it later,
  // during the spin.
  std::uint64_t id = 0;
  int calls = 0;
  id = service_->subscribeHostNetworkInfo([&](const HostNetworkInfo&) {
    ++calls;
    EXPECT_TRUE(service_->unsubscribeHostNetworkInfo(id));
  });
  host_.set(kHostDown);
  ASSERT_TRUE(spinUntil([&calls] { return calls == 1; }, std::chrono::milliseconds(3500)));
  host_.set(kHostUp);
  // Leaves time for another tick, which has to notice that the host is back.
  spinFor(std::chrono::milliseconds(1300));
  EXPECT_EQ(calls, 1);
  // The subscriber from start() heard both changes: the second one was announced, and removing its
  // neighbour during the first call did not cost it a call.
  EXPECT_EQ(heard_.host, 2);
}

TEST_F(SystemUtilityTest, RealHostSourceGivesTheSameAnswerAsThePlatformLayer) {
  // No source is passed, so the service asks the real machine.
  SystemUtility service(*owner_);
  const HostNetworkInfo a = service.hostNetworkInfo();
  // Only the detail must have content; the address may be empty on a machine without a network.
  EXPECT_FALSE(a.detail.empty());
  EXPECT_EQ(service.snapshot().host.ipv4Address, a.ipv4Address);
}

// Public operations from another thread while the executor's threads run ticks and deliveries.
TEST_F(SystemUtilityTest, PublicOperationsFromAnotherThreadWhileTheNodeSpins) {
  // A node can belong to only one executor at a time, so the owner leaves the fixture's before it
  // joins the one below.
  executor_->remove_node(owner_->get_node_base_interface());
  // start() is not used here: its callbacks write Heard without a lock, and these run on the
  // spinner's threads. An atomic counter takes their place.
  service_ = std::make_unique<SystemUtility>(*owner_, host_.source());
  auto rtsp = std::make_shared<rclcpp::Node>("RtspServer", "/camera3");
  rtsp->declare_parameter("protocol", "rtsp");
  rtsp->declare_parameter("address", "0.0.0.0");
  rtsp->declare_parameter("port", 8554);
  rclcpp::executors::MultiThreadedExecutor spinner(rclcpp::ExecutorOptions(), 2);
  spinner.add_node(owner_->get_node_base_interface());
  spinner.add_node(rtsp);
  std::thread spinning([&spinner] { spinner.spin(); });

  std::atomic<int> calls{0};
  const auto count = [&calls](const auto&) { ++calls; };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  bool sawStream = false;
  // Ends by time or by number of rounds, whichever comes first.
  for (int round = 0; std::chrono::steady_clock::now() < end && round < 100000; ++round) {
    const std::uint64_t ids[] = {
        service_->subscribeHostNetworkInfo(count), service_->subscribeVideoEndpoints(count),
        service_->subscribeGroundEndpoints(count), service_->subscribeRuntimeInfo(count)};
    // Even rounds set the moved address and odd ones the usual one, so that ticks keep finding
    // changes to announce.
    host_.set(round % 2 ? kHostUp : kHostMoved);
    // The stream appears only once its parameters have been read, so one sighting in any round is
    // enough.
    sawStream |= service_->snapshot().videoEndpoints.size() == 1;
    (void)service_->hostNetworkInfo();
    // Rounds 0, 3, 6 and so on keep their subscriptions, so the set of subscribers both grows and
    // shrinks while deliveries run.
    if (round % 3) {
      service_->unsubscribeHostNetworkInfo(ids[0]);
      service_->unsubscribeVideoEndpoints(ids[1]);
      service_->unsubscribeGroundEndpoints(ids[2]);
      service_->unsubscribeRuntimeInfo(ids[3]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // cancel makes spin return, and after the join no callback is running, so the service can be
  // destroyed below.
  spinner.cancel();
  spinning.join();
  EXPECT_TRUE(sawStream);
  EXPECT_GT(calls.load(), 0);
  service_.reset();
  spinner.remove_node(rtsp);
  spinner.remove_node(owner_->get_node_base_interface());
  // TearDown removes the owner from the fixture's executor, so it has to be back there first.
  executor_->add_node(owner_->get_node_base_interface());
}
