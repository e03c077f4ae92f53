// Finds the slave picture's background colours, so that the inset can key them out: clusters
// the colours of a small copy of the picture (k-means in Lab), takes the clusters that dominate
// a band along the picture's edges and turns each into a rule (mean colour, luma and chroma
// tolerances from the cluster's spread). Stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vision {
class VisionPicture;
}

namespace fusion_algo {

class AutoPixelKillDetector {
 public:
  struct Options {
    bool enabled = true;
    double borderRatio = 0.1;  // edge band, fraction of the analysed width and height (0.02..0.25)
  };

  struct Rule {
    int32_t r = 0, g = 0, b = 0;  // mean colour, 0..255
    int32_t tolY = 8;             // 8..64
    int32_t tolU = 6, tolV = 6;   // 6..48
    double coverage = 0.0;        // fraction of the analysed pixels in the cluster
  };

  struct Result {
    bool found = false;
    uint64_t timestamp = 0;
    std::vector<Rule> rules;  // best first, at most 4
  };

  // Width of the analysed copy; its height keeps the aspect ratio, at least kMinAnalysisRows.
  static constexpr int kAnalysisWidth = 160;
  static constexpr int kMinAnalysisRows = 48;

  // OpenCV and imaging-layer exceptions are not caught here.
  Result detect(const std::shared_ptr<vision::VisionPicture>& picture,
                const Options& options) const;
};

}  // namespace fusion_algo
