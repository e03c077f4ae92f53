// The platform metadata of the KLV benchmarks' picture: every key the KLV node reads, so that the
// packet carries every item it can.
#pragma once

#include "vision/VisionPicture.hpp"

namespace klv_bench {

// Fixed values, so that runs can be compared. The camera name is not set here; klv_node_bench adds
// it for its own namespace.
inline vision::VisionPicture::BaseMetadata pictureMetadata() {
  using K = vision::VisionPicture::BaseMetadata::Keys;
  vision::VisionPicture::BaseMetadata m;
  m.setString(K::kSourceNs, "/camera0");
  m.setInt32(K::kCameraIndex, 0);
  m.setString(K::kCameraModelName, "Z30");
  m.setInt32(K::kCameraType, 0);
  m.setUInt64(K::kUtcTimestampUs, 1700000000000000ULL);
  m.setDouble(K::kHfovDeg, 30.0);
  // 30.0 x 1080 / 1920 = 16.875, which keeps the field of view in proportion to a 1080p picture.
  m.setDouble(K::kVfovDeg, 16.875);
  m.setDouble(K::kPanDeg, -30.0);
  // Must keep the camera looking down: klv_domain_bench removes the frame centre and stops unless
  // the line of sight still meets the ground.
  m.setDouble(K::kTiltDeg, -45.0);
  m.setDouble(K::kRollDeg, -1.5);
  m.setDouble(K::kPitchDeg, 2.5);
  m.setDouble(K::kHeadingDeg, 123.4);
  m.setDouble(K::kSensorLatDeg, 48.8566);
  m.setDouble(K::kSensorLonDeg, 2.3522);
  m.setDouble(K::kSensorAltM, 350.0);
  m.setDouble(K::kFrameCenterLatDeg, 48.8583);
  m.setDouble(K::kFrameCenterLonDeg, 2.3545);
  m.setDouble(K::kFrameCenterElevM, 35.0);
  m.setDouble(K::kTargetLrfLatDeg, 48.8584);
  m.setDouble(K::kTargetLrfLonDeg, 2.3546);
  m.setDouble(K::kTargetLrfElevM, 36.0);
  m.setInt32(K::kLaserRangeEnabled, 1);
  m.setDouble(K::kMeasuredSlantRangeM, 450.5);
  m.setDouble(K::kVelocityNorthMps, 12.5);
  m.setDouble(K::kVelocityEastMps, -3.25);
  // Down is positive, so -0.5 is a climb of 0.5 m/s.
  m.setDouble(K::kVelocityDownMps, -0.5);
  m.setDouble(K::kAzimuthRateDps, 1.5);
  m.setDouble(K::kElevationRateDps, -0.25);
  // A zero that is set differs from a missing key: the inputs hold this rate as an optional, which
  // would be empty without it.
  m.setDouble(K::kRollRateDps, 0.0);
  m.setInt32(K::kNavSatCount, 12);
  m.setInt32(K::kPositioningMethodSource, 3);
  m.setInt32(K::kPlatformStatus, 0);
  m.setInt32(K::kGimbalModeRaw, 3);
  m.setInt32(K::kLaserPrfCode, 1111);
  m.setDouble(K::kQuatX, 0.0);
  m.setDouble(K::kQuatY, 0.0);
  m.setDouble(K::kQuatZ, 0.0);
  // With x, y and z at 0 this is the identity rotation, a unit quaternion.
  m.setDouble(K::kQuatW, 1.0);
  m.setInt32(K::kGimbalModelCode, 1);
  m.setString(K::kPartNumber, "PN-1234");
  m.setString(K::kSerialNumber, "0042");
  m.setString(K::kSoftwareVersion, "1.0");
  return m;
}

}  // namespace klv_bench
