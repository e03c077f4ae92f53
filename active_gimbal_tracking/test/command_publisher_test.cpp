// The gimbal command publisher on a real publisher: what each command writes, grouped as the
// device linker needs it, and silence before a publisher exists.
#include <cmath>
#include <limits>

#include "agt_test_support.hpp"

namespace agt_test {
namespace {

class CommandPublisherTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    publisher_.setPublisher(peer_->create_publisher<DeviceMessageArray>(
        "/gimbal/device_linker/set_values", rclcpp::QoS(rclcpp::KeepLast(10))));
  }
  // What the last publication carried, once it arrived.
  DeviceMessageArray last() {
    EXPECT_TRUE(spinUntil([&] { return !heard().empty(); }));
    const auto all = heard();
    forget();
    return all.empty() ? DeviceMessageArray() : all.back();
  }
  GimbalCommandPublisher publisher_;
};

TEST_F(CommandPublisherTest, NothingGoesOutBeforeAPublisherIsSet) {
  GimbalCommandPublisher idle;
  EXPECT_FALSE(idle.hasPublisher());
  EXPECT_FALSE(idle.publishTrackingCommand(0.5f, 0.2f));
  EXPECT_FALSE(idle.publishPositionCommand(1.0, 2.0, 3.0));
  EXPECT_FALSE(idle.publishState("READY"));
  spinFor(20ms);
  EXPECT_TRUE(heard().empty());
}

TEST_F(CommandPublisherTest, RateCommandIsOneArrayInRadiansPerSecondWithTheTiltSignInverted) {
  // The law's degrees per second become the rate items' radians per second.
  ASSERT_TRUE(publisher_.publishTrackingCommand(30.0f, 10.0f));
  const DeviceMessageArray array = last();
  expectMessages(array,
                 {{1, "Azi", 30.0 * M_PI / 180.0},
                  {1, "Ele", -10.0 * M_PI / 180.0},
                  {1, "Timeout Az", 0.1},
                  {1, "Flag", 0.0},
                  {0, "MODE", 0.0}},
                 1e-7);
  // The largest rate the law may ask stays within the items' 32767 counts of 8.36e-5 rad/s.
  ASSERT_TRUE(publisher_.publishTrackingCommand(GimbalCommandPublisher::kRateItemMaxDegS,
                                                -GimbalCommandPublisher::kRateItemMaxDegS));
  const DeviceMessageArray limit = last();
  EXPECT_EQ(std::lround(find(limit, "Azi")->value.double_value / 8.36e-5), 32767);
  EXPECT_EQ(std::lround(find(limit, "Ele")->value.double_value / 8.36e-5), 32767);
  EXPECT_NEAR(GimbalCommandPublisher::kRateItemMaxDegS, 156.95, 0.01);
}

TEST_F(CommandPublisherTest, PositionCommandPanIsBroughtIntoHalfATurn) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double pan, written;
  };
  for (const Case& c : {Case{190, -170}, Case{-180, -180}, Case{180, -180}, Case{540, -180},
                        Case{-190, 170}, Case{179.5, 179.5}, Case{inf, inf}}) {
    SCOPED_TRACE(c.pan);
    ASSERT_TRUE(publisher_.publishPositionCommand(c.pan, 10.0, 150.0));
    const DeviceMessageArray array = last();
    ASSERT_EQ(array.messages.size(), 5u);
    EXPECT_EQ(find(array, "Pan")->value.double_value, c.written);
    EXPECT_EQ(find(array, "Tilt")->value.double_value, 10.0);
    EXPECT_EQ(find(array, "Vel")->value.double_value, 150.0);
    EXPECT_EQ(find(array, "MODE")->value.double_value, 1.0);
  }
}

TEST_F(CommandPublisherTest, StateIsOneStringValue) {
  ASSERT_TRUE(publisher_.publishState("PREPOSITIONING"));
  const DeviceMessageArray array = last();
  ASSERT_EQ(array.messages.size(), 1u);
  EXPECT_EQ(array.messages[0].device_id, 0u);
  EXPECT_EQ(array.messages[0].message_id, 0xF0u);  // its own bloc, never the mode's
  EXPECT_EQ(array.messages[0].key, "AGT_STATE");
  EXPECT_EQ(array.messages[0].value.type, rcl_interfaces::msg::ParameterType::PARAMETER_STRING);
  EXPECT_EQ(array.messages[0].value.string_value, "PREPOSITIONING");
}

}  // namespace
}  // namespace agt_test
