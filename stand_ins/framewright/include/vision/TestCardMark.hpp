// The mark a picture carries in its metadata when it is a test card: a picture drawn because the
// camera's real video is not there (the capture node's diagnostic card, or the simulated camera's
// synthetic pattern standing in for a source that failed). Such a picture shows no scene: the
// algorithms skip it, and no gimbal angle, geometry or target is attached to it.
#pragma once

#include <string>

#include "vision/VisionPicture.hpp"

namespace vision {

// int32 1 on a test card; absent on every other picture.
inline const std::string kTestCardMetadataKey = "quillomar.test_card";

inline void markTestCard(VisionPicture::BaseMetadata& metadata) {
  metadata.setInt32(kTestCardMetadataKey, 1);
}

inline bool isTestCard(const VisionPicture::BaseMetadata& metadata) {
  const auto value = metadata.getInt32(kTestCardMetadataKey);
  return value && *value != 0;
}

inline bool isTestCard(const VisionPicture& picture) {
  return picture.hasBaseMetadata() && isTestCard(picture.baseMetadata());
}

}  // namespace vision
