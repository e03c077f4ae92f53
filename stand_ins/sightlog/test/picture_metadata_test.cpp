// The picture metadata built from a store: fixed keys, kinds, per-camera values.
#include <gtest/gtest.h>

#include <string>

#include "image_metadata/PictureMetadata.hpp"

using namespace image_metadata;
using Keys = vision::VisionPicture::BaseMetadata::Keys;

namespace {

void put(MetadataStore& store, const std::string& name, const SwAny& value) {
  store.entries[SwString(name)].value = value;
}

TEST(PictureMetadata, FixedKeysStoredValuesAndTheCameraOwnValueWins) {
  MetadataStore store;
  put(store, "pan_deg", SwAny(12.5));
  put(store, "hfov_deg", SwAny(90.0));     // every camera
  put(store, "hfov_deg@0", SwAny(45.5));   // camera 0 only
  put(store, "hfov_deg@1", SwAny(12.25));  // camera 1 only
  put(store, "hfov_deg@10", SwAny(1.0));   // camera 10: not a suffix match for camera 1
  put(store, "nav_sat_count", SwAny(9));
  put(store, "laser_prf_code", SwAny(1511ULL));
  put(store, "serial_number", SwAny(std::string("SN-42")));

  const auto cam1 =
      metadata::buildPictureBaseMetadata(store, std::nullopt, 1, "/camera1", 1920, 1080);
  EXPECT_EQ(cam1.getString(Keys::kSourceNs), "/camera1");
  EXPECT_EQ(cam1.getString(Keys::kCameraName), "/camera1");
  EXPECT_EQ(cam1.getInt32(Keys::kCameraIndex), 1);
  EXPECT_EQ(cam1.count(Keys::kUtcTimestampUs), 0u);
  EXPECT_EQ(cam1.getDouble(Keys::kHfovDeg), 12.25);
  EXPECT_EQ(cam1.getDouble(Keys::kPanDeg), 12.5);
  EXPECT_EQ(cam1.getInt32(Keys::kNavSatCount), 9);
  EXPECT_EQ(cam1.getUInt64(Keys::kLaserPrfCode), 1511u);
  EXPECT_EQ(cam1.getString(Keys::kSerialNumber), "SN-42");
  EXPECT_EQ(cam1.size(), 8u);

  const auto cam0 =
      metadata::buildPictureBaseMetadata(store, 1704067200000000ULL, 0, "/camera0", 640, 480);
  EXPECT_EQ(cam0.getDouble(Keys::kHfovDeg), 45.5);
  EXPECT_EQ(cam0.getUInt64(Keys::kUtcTimestampUs), 1704067200000000ULL);

  // A camera without a value of its own gets the value of every camera.
  const auto cam2 =
      metadata::buildPictureBaseMetadata(store, std::nullopt, 2, "/camera2", 640, 480);
  EXPECT_EQ(cam2.getDouble(Keys::kHfovDeg), 90.0);

  // An empty store still names the picture.
  const auto bare =
      metadata::buildPictureBaseMetadata(MetadataStore{}, std::nullopt, 0, "/camera0", 2, 2);
  EXPECT_EQ(bare.size(), 3u);
}

}  // namespace
