// Runtime defaults, Gaussian labels and the host projection and correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tracking_runtime/bbox.hpp"
#include "tracking_runtime/cuda_runtime_backend_features.hpp"
#include "tracking_runtime/dcf.hpp"
#include "tracking_runtime/native_cpp_backend.hpp"

namespace rt = brisal_tracker::tracking_runtime;
using rt::libs::dcf::label_function_spatial;
using rt::libs::dcf::SizeYX;
using rt::tracker::atom::classify_single_sample;
using rt::tracker::atom::project_feature_values;

namespace {

std::vector<float> values_of(const cv::Mat& m) {
  std::vector<float> v;
  for (int i = 0; i < m.rows; ++i)
    for (int j = 0; j < m.cols; ++j) v.push_back(m.at<float>(i, j));
  return v;
}

}  // namespace

TEST(RuntimeParameters, DefaultsOfTheRuntime) {
  const auto config = rt::parameter::atom::parameters();
  EXPECT_EQ(config.search_scales, (std::vector<float>{0.9039f, 1.0f, 1.1f}));
  EXPECT_EQ(config.search_size, 288);
  EXPECT_EQ(config.trt_engine_path, "models/IA_engine/tracker/resnet18_288.engine");
  EXPECT_EQ(config.runtime_backend, "cuda");
  EXPECT_TRUE(config.reference_trace_path.empty());
  // What the optimisers of the first frame and of training read.
  EXPECT_EQ(config.filter_regularization, 0.02f);
  EXPECT_EQ(config.min_filter_regularization, 0.001f);
  EXPECT_EQ(config.projection_regularization, 0.0001f);
  EXPECT_EQ(config.init_gn_iterations, 15);
  EXPECT_EQ(config.init_cg_iterations, 20);
  EXPECT_EQ(config.compressed_dim, 32);
  EXPECT_EQ(config.filter_size, 4);
  EXPECT_FALSE(config.enable_scale_predictor);
  EXPECT_EQ(config.jump_filter_max_scale_change, 0.08f);
}

TEST(RuntimeParameters, EveryCallGivesAnIndependentRecord) {
  auto first = rt::parameter::atom::parameters();
  const auto second = rt::parameter::atom::parameters();
  EXPECT_EQ(first.search_scales, second.search_scales);
  EXPECT_EQ(first.projection_init_method, second.projection_init_method);
  first.search_scales.push_back(2.0f);
  first.trt_engine_path = "other.engine";
  EXPECT_EQ(second.search_scales.size(), 3u);
  EXPECT_EQ(rt::parameter::atom::parameters().trt_engine_path,
            "models/IA_engine/tracker/resnet18_288.engine");
}

TEST(RuntimeBox, IsFourFloatsLeftTopWidthHeight) {
  const rt::tracker::base::BBox box{1.5f, 2.5f, 30.0f, 40.0f};
  EXPECT_EQ(sizeof(box), 4 * sizeof(float));
  EXPECT_EQ(box.x + box.w, 31.5f);
}

TEST(LabelFunction, OddSizePeaksOnTheMiddleCell) {
  const cv::Mat label = label_function_spatial({5, 5}, {1.0f, 1.0f}, {0.0f, 0.0f}, {0, 0});
  ASSERT_EQ(label.type(), CV_32F);
  ASSERT_EQ(label.rows, 5);
  ASSERT_EQ(label.cols, 5);
  EXPECT_FLOAT_EQ(label.at<float>(2, 2), 1.0f);
  for (const auto& [i, j] : {std::pair{1, 2}, {3, 2}, {2, 1}, {2, 3}})
    EXPECT_FLOAT_EQ(label.at<float>(i, j), std::exp(-0.5f)) << i << "," << j;
  EXPECT_FLOAT_EQ(label.at<float>(0, 0), std::exp(-4.0f));
}

TEST(LabelFunction, EvenSizeSharesThePeakBetweenTheFourMiddleCells) {
  const cv::Mat label = label_function_spatial({4, 4}, {1.0f, 1.0f}, {0.0f, 0.0f}, {0, 0});
  ASSERT_EQ(label.rows, 4);
  for (const auto& [i, j] : {std::pair{1, 1}, {1, 2}, {2, 1}, {2, 2}})
    EXPECT_FLOAT_EQ(label.at<float>(i, j), std::exp(-0.25f)) << i << "," << j;
  EXPECT_FLOAT_EQ(label.at<float>(0, 1), std::exp(-1.25f));
}

TEST(LabelFunction, EndPadAddsSamplesAtTheHighEndOnly) {
  const cv::Mat plain = label_function_spatial({5, 5}, {1.0f, 1.0f}, {0.0f, 0.0f}, {0, 0});
  const cv::Mat padded = label_function_spatial({5, 5}, {1.0f, 1.0f}, {0.0f, 0.0f}, {1, 0});
  ASSERT_EQ(padded.rows, 6);
  ASSERT_EQ(padded.cols, 5);
  EXPECT_EQ(values_of(padded.rowRange(0, 5)), values_of(plain));
  EXPECT_FLOAT_EQ(padded.at<float>(5, 2), std::exp(-4.5f));  // row position 3
}

TEST(LabelFunction, CentreAndSigmaArePerAxisFromTheMiddle) {
  // Rows: 7 samples at -3..3, peak at +1; columns: 8 samples at -3.5..3.5, peak at -1.5.
  const cv::Mat label = label_function_spatial({7, 8}, {1.0f, 2.0f}, {1.0f, -1.5f}, {0, 0});
  ASSERT_EQ(label.rows, 7);
  ASSERT_EQ(label.cols, 8);
  cv::Point peak;
  cv::minMaxLoc(label, nullptr, nullptr, nullptr, &peak);
  EXPECT_EQ(peak, cv::Point(2, 4));
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 8; ++j) {
      const double dy = i - 3 - 1.0;
      const double dx = j - 3.5 + 1.5;
      EXPECT_NEAR(label.at<float>(i, j), std::exp(-dy * dy / 2.0 - dx * dx / 8.0), 1e-6);
    }
}

TEST(LabelFunction, NoRowsOrNoColumnsGiveAnEmptyMap) {
  EXPECT_TRUE(label_function_spatial({0, 5}, {1.0f, 1.0f}, {0.0f, 0.0f}, {0, 0}).empty());
  EXPECT_TRUE(label_function_spatial({5, 2}, {1.0f, 1.0f}, {0.0f, 0.0f}, {0, -2}).empty());
}

TEST(HostClassifier, UnitTapsPinTheCorrelationConvention) {
  // 3 x 4 map; a 2 x 2 filter gets one zero row above and one column left, so tap (1, 1) reads
  // the pixel itself and tap (0, 0) its upper-left neighbour.
  const std::vector<float> map{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(values_of(classify_single_sample(map, 1, 3, 4, {0, 0, 0, 1}, 2, 2)), map);
  EXPECT_EQ(values_of(classify_single_sample(map, 1, 3, 4, {1, 0, 0, 0}, 2, 2)),
            (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3, 0, 5, 6, 7}));
  EXPECT_EQ(values_of(classify_single_sample(map, 1, 3, 4, {1}, 1, 1)), map);
  // 4 x 4: the response keeps the map's size, tap (2, 2) is the pixel itself.
  std::vector<float> centre(16, 0.0f);
  centre[2 * 4 + 2] = 1.0f;
  const cv::Mat response = classify_single_sample(map, 1, 3, 4, centre, 4, 4);
  EXPECT_EQ(response.size(), cv::Size(4, 3));
  EXPECT_EQ(values_of(response), map);
}

TEST(HostClassifier, SumsTheChannels) {
  const std::vector<float> two_channels{1, 2, 3, 4, 10, 20, 30, 40};
  EXPECT_EQ(values_of(classify_single_sample(two_channels, 2, 2, 2, {1, 2}, 1, 1)),
            (std::vector<float>{21, 42, 63, 84}));
}

TEST(HostClassifier, InconsistentInputGivesAnEmptyResponse) {
  const std::vector<float> map(12, 1.0f);
  EXPECT_TRUE(classify_single_sample(map, 2, 3, 4, {1, 1}, 1, 1).empty()) << "map too short";
  EXPECT_TRUE(classify_single_sample(map, 1, 3, 4, {1, 1, 1}, 2, 2).empty()) << "filter short";
  EXPECT_TRUE(classify_single_sample(map, 1, 0, 4, {1}, 1, 1).empty()) << "no rows";
  EXPECT_TRUE(classify_single_sample(map, 1, 3, 4, {}, 0, 1).empty()) << "no filter rows";
}

TEST(HostProjection, MultipliesEverySampleByTheMatrix) {
  // Two samples of 3 channels, 2 pixels; P is 2 x 3.
  const std::vector<float> features{1, 2, 3, 4, 5, 6, /* sample 2 */ -1, 0, 0, 1, 2, 2};
  const std::vector<float> projection{1, 0, 1, 0, 2, -1};
  EXPECT_EQ(project_feature_values(features, 2, 3, 1, 2, projection, 2),
            (std::vector<float>{6, 8, 1, 2, /* sample 2 */ 1, 2, -2, 0}));
  EXPECT_TRUE(project_feature_values(features, 3, 3, 1, 2, projection, 2).empty());
  EXPECT_TRUE(project_feature_values(features, 2, 3, 1, 2, projection, 3).empty());
}
