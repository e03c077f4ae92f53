// The runtime's box: floats in pixels of the image handed to the runtime. The plugin's integer
// box is the algorithm manager's, a different type.
#pragma once

namespace brisal_tracker::tracking_runtime::tracker::base {

struct BBox {
  float x = 0.0f;  // left
  float y = 0.0f;  // top
  float w = 0.0f;
  float h = 0.0f;
};

}  // namespace brisal_tracker::tracking_runtime::tracker::base
