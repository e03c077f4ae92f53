// Following a parameter of other nodes by name pattern: events, rescans, nodes joining and
// leaving, and a read that is never answered.
#include <memory>
#include <string>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "follow_test_support.hpp"
#include "node_utility/ConfigurableNode.hpp"

using node_utility::ConfigurableNode;

namespace {

// Checks which lists a follower node hands to its subscribers when it follows one parameter across
// nodes picked by name pattern. The peers and the follower share one single-threaded executor that
// runs only while a test spins. Deliveries turns a delivered JSON array into Entry values and
// appends it, and the tests wait on the newest list before they compare. The rescan period decides
// which road is tested: 0.05 s lets repeated reads bring the values, 3600 s leaves later changes
// to events.
struct Entry {
  std::string name;
  std::string fqn;
  std::string value;
  bool operator==(const Entry& o) const {
    return name == o.name && fqn == o.fqn && value == o.value;
  }
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.name << ", " << e.fqn << ", " << e.value << "}";
}

// Every list a subscription was given, in order.
struct Deliveries {
  // The size counts callback calls, which lets a test show that a repeated value caused no further
  // call.
  std::vector<std::vector<Entry>> lists;
  // The returned function holds a bare pointer to this object, so the object must live through
  // every later spin. Two subscriptions given the same object mix their lists here.
  std::function<void(const SwJsonArray&)> callback() {
    return [this](const SwJsonArray& array) {
      std::vector<Entry> list;
      for (const SwJsonValue& v : array) {
        const SwJsonObject o = v.toObject();
        // A fourth member in a delivered object fails here; the three reads below would not notice
        // it.
        EXPECT_EQ(o.size(), 3u);
        list.push_back({o["name"].toString(), o["fqn"].toString(), o["value"].toString()});
      }
      lists.push_back(std::move(list));
    };
  }
  // An empty result means either no delivery yet or an empty newest list; a test that must tell
  // them apart also looks at lists.empty().
  std::vector<Entry> last() const { return lists.empty() ? std::vector<Entry>{} : lists.back(); }
};

class ExternalConfigTest : public node_base_test::FollowFixture {
 protected:
  // The base goes first: it changes into the temporary directory and creates executor_, which
  // add_node needs.
  void SetUp() override {
    FollowFixture::SetUp();
    follower_ = std::make_shared<ConfigurableNode>("Follower", rclcpp::NodeOptions());
    executor_->add_node(follower_->get_node_base_interface());
  }
  // The reverse order of SetUp: the base resets executor_, so the follower has to be removed from
  // it before that.
  void TearDown() override {
    executor_->remove_node(follower_->get_node_base_interface());
    follower_.reset();
    FollowFixture::TearDown();
  }
  std::shared_ptr<ConfigurableNode> follower_;
};

}  // namespace

// The display name is the namespace without its leading slash, an underscore and the node name.
// Inner slashes stay, so /a/b gives "a/b_RtspServer", and a node in the root namespace shows its
// bare name.
TEST_F(ExternalConfigTest, ListsEveryMatchingNodeInGraphOrderWithDisplayNames) {
  auto cam0 = peer("RtspServer", "/camera0");
  auto cam1 = peer("RtspServer", "/camera1");
  auto root = peer("MainRtspNode");
  auto deep = peer("RtspServer", "/a/b");
  auto other = peer("Encoder", "/camera0");
  // Encoder gets the parameter too, so its absence from the list can only come from its name.
  for (auto* n : {&cam0, &cam1, &root, &deep, &other}) (*n)->declare_parameter("protocol", "rtsp");
  // One value differs, which shows that each value is listed with its own node.
  cam1->set_parameter(rclcpp::Parameter("protocol", "srt"));

  Deliveries d;
  Deliveries byNamespace;
  follower_->setExternalConfigRescanPeriod(0.05);
  EXPECT_EQ(follower_->subscribeExternalConfig("*Rtsp*", "protocol", d.callback()), 1u);
  // Matched against full names, this pattern would find both nodes in /camera0; the list staying
  // empty shows that it is not.
  EXPECT_EQ(follower_->subscribeExternalConfig("/camera0/*", "protocol", byNamespace.callback()),
            2u);
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 4; }));
  const std::vector<Entry> expected = {{"camera0_RtspServer", "/camera0/RtspServer", "rtsp"},
                                       {"camera1_RtspServer", "/camera1/RtspServer", "srt"},
                                       {"MainRtspNode", "/MainRtspNode", "rtsp"},
                                       {"a/b_RtspServer", "/a/b/RtspServer", "rtsp"}};
  EXPECT_EQ(d.last(), expected);
  // Several rescans pass in 300 ms; they must neither change the list nor bring one for the
  // namespace pattern.
  spinFor(std::chrono::milliseconds(300));
  EXPECT_EQ(d.last(), expected);
  EXPECT_TRUE(byNamespace.lists.empty()) << "patterns see bare names only";
  // A null callback is refused with 0 and takes no id: the next accepted subscription below gets
  // 3, not 4.
  EXPECT_EQ(follower_->subscribeExternalConfig("*", "x", nullptr), 0u);
  EXPECT_TRUE(follower_->unsubscribeExternalConfig(2));
  EXPECT_FALSE(follower_->unsubscribeExternalConfig(2));
  EXPECT_EQ(follower_->subscribeExternalConfig("Main*", "protocol", d.callback()), 3u)
      << "ids never reused";
}

TEST_F(ExternalConfigTest, ChangeEventDeliversAtOnceAndRepeatedValueDeliversNothing) {
  auto server = peer("RtspServer", "/camera0");
  server->declare_parameter("port", 8554);
  server->declare_parameter("gain", 1.5);
  follower_->setExternalConfigRescanPeriod(3600);  // events only after the first reads
  Deliveries port;
  Deliveries gain;
  follower_->subscribeExternalConfig("RtspServer", "port", port.callback());
  follower_->subscribeExternalConfig("RtspServer", "gain", gain.callback());
  // Lets the first reads finish. With the next rescan an hour away, what arrives after this spin
  // comes from an event.
  spinFor(std::chrono::milliseconds(200));

  server->set_parameter(rclcpp::Parameter("port", 8600));
  server->set_parameter(rclcpp::Parameter("gain", -2.25));
  // The check for an empty history comes first because last() is then an empty vector and [0]
  // would read past its end.
  ASSERT_TRUE(spinUntil([&] { return !port.lists.empty() && port.last()[0].value == "8600"; }));
  // A double is delivered with six decimals, so -2.25 arrives as "-2.250000".
  ASSERT_TRUE(
      spinUntil([&] { return !gain.lists.empty() && gain.last()[0].value == "-2.250000"; }));
  // Taken once 8600 has arrived, so setting 8600 again must leave this count as it is.
  const std::size_t before = port.lists.size();
  server->set_parameter(rclcpp::Parameter("port", 8600));
  spinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(port.lists.size(), before);
}

TEST_F(ExternalConfigTest, NodesJoiningAndLeavingAreDeliveredAndForgotten) {
  follower_->setExternalConfigRescanPeriod(0.05);
  Deliveries d;
  EXPECT_EQ(follower_->subscribeExternalConfig("*NetworkLayer*", "port", d.callback()), 1u);
  spinFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(d.lists.empty()) << "nothing until a value of a matching node is known";

  auto a = peer("NetworkLayer", "/ground");
  a->declare_parameter("port", 14550);
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 1; }));
  auto b = peer("NetworkLayerB");
  b->declare_parameter("port", 14551);
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 2; }));
  // The newcomer stands behind the node already listed, and its name has no prefix because it
  // lives in the root namespace.
  EXPECT_EQ(d.last()[1], (Entry{"NetworkLayerB", "/NetworkLayerB", "14551"}));

  // drop takes the node off the executor and clears the test's pointer, which ends the node; the
  // list must then shrink from two entries to one.
  drop(a);
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 1; }));
  EXPECT_EQ(d.last()[0].fqn, "/NetworkLayerB");
  drop(b);
  ASSERT_TRUE(spinUntil([&] { return !d.lists.empty() && d.last().empty(); }))
      << "the empty list is delivered";

  // Back again with another value.
  a = peer("NetworkLayer", "/ground");
  a->declare_parameter("port", 14560);
  // Waiting for 14560 and not just for one entry shows that the 14550 of the earlier node with
  // this name was not kept.
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 1 && d.last()[0].value == "14560"; }));
  drop(a);
}

TEST_F(ExternalConfigTest, ReadRoadAndEventRoadTextsBothCount) {
  // A boolean arrives as "true" by a read and as "1" by an event.
  auto server = peer("RtspServer");
  server->declare_parameter("enabled", true);
  follower_->setExternalConfigRescanPeriod(0.05);
  Deliveries d;
  follower_->subscribeExternalConfig("RtspServer", "enabled", d.callback());
  // Waits for the text of a read first, so that the "0" looked for below can only stem from the
  // change that follows.
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 1 && d.last()[0].value == "true"; }));
  server->set_parameter(rclcpp::Parameter("enabled", false));
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 1 && d.last()[0].value == "false"; }));
  bool sawEventText = false;
  // The "0" is soon replaced by the "false" of the next read, so the whole history is searched and
  // not just last(). The size test keeps list[0] from being read on an empty list.
  for (const auto& list : d.lists) sawEventText |= list.size() == 1 && list[0].value == "0";
  EXPECT_TRUE(sawEventText) << "the event is delivered at once, before the next read";
}

TEST_F(ExternalConfigTest, UnansweredReadDoesNotBlockLaterReads) {
  // GIVEN a matching node that takes the first read and then vanishes without answering, and a
  // node of the same name in its place before the next rescan
  auto silent = std::make_shared<rclcpp::Node>("RtspServer");  // not spun: never answers
  silent->declare_parameter("enabled", true);
  follower_->setExternalConfigRescanPeriod(0.05);
  Deliveries d;
  follower_->subscribeExternalConfig("RtspServer", "enabled", d.callback());
  // Two rescan periods: long enough for a read to be sent to the node, which is on no executor and
  // so cannot reply.
  spinFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(d.lists.empty());
  silent.reset();
  auto replacement = peer("RtspServer");
  replacement->declare_parameter("enabled", true);
  // THEN the declaration event brings "1" at once, and a fresh read "true" once the lost read
  // has been given up
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 1 && d.last()[0].value == "1"; }));
  // This wait has its own limit of six seconds, since the fresh read has to wait for the lost one
  // to be dropped.
  ASSERT_TRUE(spinUntil([&] { return d.last().size() == 1 && d.last()[0].value == "true"; },
                        std::chrono::seconds(6)));
}

TEST_F(ExternalConfigTest, SubscriberMayUnsubscribeAndSubscribeFromItsCallback) {
  auto server = peer("RtspServer");
  server->declare_parameter("port", 1);
  follower_->setExternalConfigRescanPeriod(0.05);
  Deliveries inner;
  // The callback captures this by reference and needs the real id, which is stored only when the
  // subscribe call returns. The delivery therefore has to come from a later spin and not from
  // inside that call.
  std::uint64_t first = 0;
  int firstCalls = 0;
  first = follower_->subscribeExternalConfig("RtspServer", "port", [&](const SwJsonArray&) {
    ++firstCalls;
    EXPECT_TRUE(follower_->unsubscribeExternalConfig(first));
    follower_->subscribeExternalConfig("RtspServer", "port", inner.callback());
  });
  // The port has not changed since the first delivery, so the new subscription must be given the
  // value already known.
  ASSERT_TRUE(spinUntil([&] { return !inner.lists.empty(); }));
  server->set_parameter(rclcpp::Parameter("port", 2));
  ASSERT_TRUE(spinUntil([&] { return inner.last().size() == 1 && inner.last()[0].value == "2"; }));
  // The change to 2 reached only the inner subscription; the one removed during its own call was
  // not called again.
  EXPECT_EQ(firstCalls, 1);
}
