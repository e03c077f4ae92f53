// VPI on the CPU: the codes the detector passes, statuses and messages, arrays, wrappers, and the
// correlation-filter tracking behind the DCF submissions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DcfScene.hpp"
#include "gpu_layer/TestModes.hpp"

namespace gt = gpu_layer::testing;
using dcf_scene::Tracker;

namespace {

// Peeking leaves the message in place, so a test can call this and still read the same message
// afterwards.
std::string lastMessage() {
  char text[VPI_MAX_STATUS_MESSAGE_LENGTH];
  vpiPeekAtLastStatusMessage(text, sizeof text);
  return text;
}

}  // namespace

TEST(Vpi, TheDetectorsCodesAreAcceptedAndOthersRefusedWithNamedStatuses) {
  VPIStream stream = nullptr;
  ASSERT_EQ(vpiStreamCreate(dcf_scene::kStreamFlags, &stream), VPI_SUCCESS);
  VPIArray array = nullptr;
  ASSERT_EQ(
      vpiArrayCreate(4, VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX, dcf_scene::kArrayFlags, &array),
      VPI_SUCCESS);
  VPIImage patches = nullptr;
  ASSERT_EQ(
      vpiImageCreate(96, 96 * 4, 0x20204023c0211ad1ULL, dcf_scene::kPatchImageFlags, &patches),
      VPI_SUCCESS);
  VPIPayload dcf = nullptr, crop = nullptr;
  ASSERT_EQ(vpiCreateDCFTracker(4, 1, 4, nullptr, &dcf), VPI_SUCCESS);
  ASSERT_EQ(vpiCreateCropScaler(2, 1, 4, &crop), VPI_SUCCESS);
  // The sizes are pinned because callers walk these records in raw memory; a changed field would
  // shift everything after it.
  EXPECT_EQ(sizeof(VPIDCFTrackedBoundingBox), 40u);
  EXPECT_EQ(sizeof(VPIDCFTrackerCreationParams), 20u);
  // Plane 0 holds one byte per pixel, plane 1 holds pairs, and asking for plane 2 shows that the
  // format has just two planes.
  EXPECT_EQ(vpiImageFormatGetPlanePixelType(0x200180240a2a10d1ULL, 0), VPI_PIXEL_TYPE_U8);
  EXPECT_EQ(vpiImageFormatGetPlanePixelType(0x200180240a2a10d1ULL, 1), VPI_PIXEL_TYPE_2U8);
  EXPECT_EQ(vpiImageFormatGetPlanePixelType(0x200180240a2a10d1ULL, 2), VPI_PIXEL_TYPE_INVALID);

  // Separate output handles for the calls that must fail, so that they cannot overwrite the live
  // objects created above.
  VPIStream s2 = nullptr;
  VPIArray a2 = nullptr;
  VPIImage i2 = nullptr;
  VPIPayload p2 = nullptr;
  // The calls run in order while this table is being initialised, so every status is collected
  // before the loop starts. By then only the latest failure's message remains, which is why the
  // loop compares statuses and names.
  const struct {
    VPIStatus got, expected;
    const char* name;
    // Printed to identify the row when a check fails; it is not compared with a message.
    const char* fragment;
  } refused[] = {
      {vpiStreamCreate(1ULL << 40, &s2), VPI_ERROR_INVALID_ARGUMENT, "VPI_ERROR_INVALID_ARGUMENT",
       "unknown flag bits"},
      {vpiStreamCreate(VPI_BACKEND_VIC, &s2), VPI_ERROR_NOT_IMPLEMENTED,
       "VPI_ERROR_NOT_IMPLEMENTED", "backend not available"},
      {vpiArrayCreate(4, static_cast<VPIArrayType>(3), 0, &a2), VPI_ERROR_INVALID_ARRAY_TYPE,
       "VPI_ERROR_INVALID_ARRAY_TYPE", "array type"},
      {vpiArrayCreate(0, VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX, 0, &a2),
       VPI_ERROR_INVALID_ARGUMENT, "VPI_ERROR_INVALID_ARGUMENT", "capacity"},
      {vpiImageCreate(96, 96, 0x1234, 0, &i2), VPI_ERROR_INVALID_IMAGE_FORMAT,
       "VPI_ERROR_INVALID_IMAGE_FORMAT", "format"},
      {vpiCreateDCFTracker(VPI_BACKEND_CPU, 1, 4, nullptr, &p2), VPI_ERROR_NOT_IMPLEMENTED,
       "VPI_ERROR_NOT_IMPLEMENTED", "backend not supported"},
      {vpiCreateCropScaler(VPI_BACKEND_PVA, 1, 4, &p2), VPI_ERROR_NOT_IMPLEMENTED,
       "VPI_ERROR_NOT_IMPLEMENTED", "backend not supported"},
      {vpiSubmitDCFTrackerUpdateBatch(stream, VPI_BACKEND_CUDA, crop, nullptr, 1, nullptr, nullptr,
                                      patches, array, nullptr),
       VPI_ERROR_INVALID_PAYLOAD_TYPE, "VPI_ERROR_INVALID_PAYLOAD_TYPE", "another algorithm"},
      {vpiSubmitDCFTrackerUpdateBatch(stream, VPI_BACKEND_CPU, dcf, nullptr, 1, nullptr, nullptr,
                                      patches, array, nullptr),
       VPI_ERROR_INVALID_OPERATION, "VPI_ERROR_INVALID_OPERATION", "not enabled in the stream"},
      {vpiSubmitDCFTrackerUpdateBatch(stream, VPI_BACKEND_PVA | VPI_BACKEND_CUDA, dcf, nullptr, 1,
                                      nullptr, nullptr, patches, array, nullptr),
       VPI_ERROR_INVALID_ARGUMENT, "VPI_ERROR_INVALID_ARGUMENT", "exactly one"},
      {vpiSubmitDCFTrackerUpdateBatch(stream, VPI_BACKEND_PVA, dcf, nullptr, 1, patches, nullptr,
                                      patches, array, nullptr),
       VPI_ERROR_NOT_IMPLEMENTED, "VPI_ERROR_NOT_IMPLEMENTED", "masking windows"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.got, r.expected) << r.fragment;
    EXPECT_STREQ(vpiStatusGetName(r.got), r.name);
  }
  // An unknown code gives an empty string, not null, so the result can be printed without a check.
  EXPECT_STREQ(vpiStatusGetName(static_cast<VPIStatus>(77)), "") << "no name for unknown codes";

  // The last failure's message stays until read with the Get form.
  EXPECT_EQ(vpiSubmitDCFTrackerLocalizeBatch(stream, VPI_BACKEND_PVA, dcf, nullptr, 2, nullptr,
                                             patches, array, array, nullptr, nullptr, nullptr),
            VPI_ERROR_INVALID_ARGUMENT);
  // The message is the name of the called function, a colon and the reason; here the count of 2
  // exceeds the single sequence the payload was created for.
  EXPECT_EQ(lastMessage(), "vpiSubmitDCFTrackerLocalizeBatch: invalid sequence count");
  char shortText[12];
  // Besides the text, the call returns the status of the remembered failure. It also clears it, so
  // the peek below reports success.
  EXPECT_EQ(vpiGetLastStatusMessage(shortText, sizeof shortText), VPI_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(shortText, "vpiSubmitDC") << "cut to 11 bytes and terminated";
  EXPECT_EQ(vpiPeekAtLastStatusMessage(shortText, sizeof shortText), VPI_SUCCESS);

  // The injected status is returned by the next sync only; the one after it succeeds again.
  gt::failCall("vpiStreamSync", 1, VPI_ERROR_DEVICE);
  EXPECT_EQ(vpiStreamSync(stream), VPI_ERROR_DEVICE);
  EXPECT_EQ(vpiStreamSync(stream), VPI_SUCCESS);

  // Every submission above was refused and the last sync succeeded, so no work still refers to
  // these objects.
  vpiPayloadDestroy(dcf);
  vpiPayloadDestroy(crop);
  vpiImageDestroy(patches);
  vpiArrayDestroy(array);
  vpiStreamDestroy(stream);
}

TEST(Vpi, ArraysLockOnceAndReportTheirLayout) {
  VPIArray array = nullptr;
  ASSERT_EQ(
      vpiArrayCreate(15, VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX, dcf_scene::kArrayFlags, &array),
      VPI_SUCCESS);
  // The capacity of 15 is the upper limit for the size, so 16 is the first value refused.
  EXPECT_EQ(vpiArraySetSize(array, 16), VPI_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(vpiArraySetSize(array, 3), VPI_SUCCESS);
  VPIArrayData data;
  ASSERT_EQ(vpiArrayLockData(array, VPI_LOCK_WRITE, VPI_ARRAY_BUFFER_HOST_AOS, &data), VPI_SUCCESS);
  EXPECT_EQ(data.bufferType, VPI_ARRAY_BUFFER_HOST_AOS);
  EXPECT_EQ(data.buffer.aos.capacity, 15);
  // The stride may be larger than the 40-byte record, so elements must be stepped by strideBytes
  // and not by sizeof.
  EXPECT_GE(data.buffer.aos.strideBytes, 40);
  // Points at the array's own size, not a copy: writing 5 through it changes what vpiArrayGetSize
  // reports after the unlock.
  ASSERT_NE(data.buffer.aos.sizePointer, nullptr);
  EXPECT_EQ(*data.buffer.aos.sizePointer, 3);
  *data.buffer.aos.sizePointer = 5;
  VPIArrayData again;
  // The lock is exclusive: even a read lock is refused while a writer holds the array, and so is
  // setting the size.
  EXPECT_EQ(vpiArrayLockData(array, VPI_LOCK_READ, VPI_ARRAY_BUFFER_HOST_AOS, &again),
            VPI_ERROR_BUFFER_LOCKED);
  EXPECT_EQ(vpiArraySetSize(array, 2), VPI_ERROR_BUFFER_LOCKED);
  ASSERT_EQ(vpiArrayUnlock(array), VPI_SUCCESS);
  // Each unlock needs its own lock; a second one is an error, not a no-op.
  EXPECT_EQ(vpiArrayUnlock(array), VPI_ERROR_INVALID_OPERATION);
  int32_t size = 0;
  EXPECT_EQ(vpiArrayGetSize(array, &size), VPI_SUCCESS);
  EXPECT_EQ(size, 5) << "the writer's size through the size pointer";
  // The array is unlocked by now, so the unknown lock mode is the only reason for this refusal.
  EXPECT_EQ(vpiArrayLockData(array, static_cast<VPILockMode>(9), VPI_ARRAY_BUFFER_HOST_AOS, &again),
            VPI_ERROR_INVALID_ARGUMENT);
  vpiArrayDestroy(array);
}

TEST(Vpi, FrameWrappersAcceptNv12PlanesOnlyAndKeepTheirSize) {
  dcf_scene::Scene scene(64, 48, 1);
  VPIImageData d = scene.frame();
  VPIImage img = nullptr;
  ASSERT_EQ(vpiImageCreateWrapper(&d, nullptr, dcf_scene::kWrapperFlags, &img), VPI_SUCCESS);
  // Setting the wrapper again with the same size is allowed, which is how one image can be reused
  // for frame after frame.
  EXPECT_EQ(vpiImageSetWrapper(img, &d), VPI_SUCCESS);
  VPIImageData other = d;
  // Both planes shrink together, luma from 64 to 32 and chroma from 32 to 16. The description
  // stays consistent in itself, so only the difference from the wrapped size can cause the
  // refusal.
  other.buffer.pitch.planes[0].width = 32;
  other.buffer.pitch.planes[1].width = 16;
  EXPECT_EQ(vpiImageSetWrapper(img, &other), VPI_ERROR_INVALID_ARGUMENT) << "another size";
  VPIImageData bad = d;
  // Chroma must be interleaved pairs; a single-channel second plane counts as a wrong format, not
  // a wrong argument.
  bad.buffer.pitch.planes[1].pixelType = VPI_PIXEL_TYPE_U8;
  VPIImage img2 = nullptr;
  EXPECT_EQ(vpiImageCreateWrapper(&bad, nullptr, 0, &img2), VPI_ERROR_INVALID_IMAGE_FORMAT);
  // Starting again from the good description leaves exactly one wrong field in each attempt.
  bad = d;
  bad.buffer.pitch.planes[0].data = nullptr;
  EXPECT_EQ(vpiImageCreateWrapper(&bad, nullptr, 0, &img2), VPI_ERROR_INVALID_ARGUMENT);
  bad = d;
  bad.bufferType = VPI_IMAGE_BUFFER_INVALID;
  EXPECT_EQ(vpiImageCreateWrapper(&bad, nullptr, 0, &img2), VPI_ERROR_INVALID_ARGUMENT);
  // No creation into img2 succeeded, so img is the only image to release.
  vpiImageDestroy(img);
}

namespace {

class DcfTracking : public ::testing::TestWithParam<gt::ExecutionMode> {
 protected:
  void SetUp() override { gt::setExecutionMode(GetParam()); }
  // The mode is global, so it is put back for tests that run without this fixture.
  void TearDown() override { gt::setExecutionMode(gt::ExecutionMode::kImmediate); }
};

// Comparing centres keeps the error independent of how the tracker resizes the box.
cv::Point2f centre(const VPIDCFTrackedBoundingBox& r) {
  return {r.bbox.x + r.bbox.width / 2, r.bbox.y + r.bbox.height / 2};
}

}  // namespace

// Three textured squares moving 4 px per frame in different directions stay TRACKED within 2 px
// for 300 frames; one that is hidden is LOST within 3 frames while the others go on.
TEST_P(DcfTracking, MovingTexturedSquaresAreFollowedAndAHiddenOneIsLost) {
  constexpr int kSide = 64;
  dcf_scene::Scene scene(1920, 1080, 7);
  std::vector<dcf_scene::Square> squares(3);
  const cv::Point2f start[3] = {{300, 300}, {1500, 300}, {900, 800}};
  // Each velocity is 4 px long: for the diagonal one, the square root of 2.828² + 2.828² is about
  // 4.
  const cv::Point2f velocity[3] = {{4, 0}, {-2.828f, 2.828f}, {0, -4}};
  for (int k = 0; k < 3; ++k) {
    squares[k].texture = scene.texture(kSide);
    squares[k].topLeft = start[k];
  }
  Tracker tracker(15);
  ASSERT_TRUE(tracker.ok());
  // Every step keeps this order: draw the scene, hand the frame to the tracker, then localize or
  // update on it.
  scene.render(squares);
  ASSERT_TRUE(tracker.setFrame(scene.frame()));
  std::vector<VPIDCFTrackedBoundingBox> objects;
  for (const auto& s : squares)
    objects.push_back(
        Tracker::record({s.topLeft.x, s.topLeft.y, kSide, kSide}, VPI_TRACKING_STATE_NEW));
  // For a NEW object there is nothing to localize yet, so the first call is an update, which also
  // moves its state to TRACKED.
  ASSERT_TRUE(tracker.update(objects));
  for (const auto& o : objects)
    EXPECT_EQ(o.state, VPI_TRACKING_STATE_TRACKED) << "a new object is started";

  float worst = 0.0f;
  for (int frame = 1; frame <= 300; ++frame) {
    // 150 steps out and 150 back keep the squares inside the 1920x1080 frame: the first goes from
    // x = 300 to 900 and returns to 300.
    const float turn = frame > 150 ? -1.0f : 1.0f;  // half way, each square turns back
    for (int k = 0; k < 3; ++k) squares[k].topLeft += turn * velocity[k];
    scene.render(squares);
    ASSERT_TRUE(tracker.setFrame(scene.frame()));
    // Finds each object in the new frame starting from its last record, so objects must be carried
    // from frame to frame.
    ASSERT_TRUE(tracker.localize(objects));
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(objects[k].state, VPI_TRACKING_STATE_TRACKED)
          << "square " << k << " frame " << frame;
      // The scene stores top-left corners, so half the side is added: a corner at (300, 300) gives
      // a centre at (332, 332).
      const cv::Point2f truth = squares[k].topLeft + cv::Point2f(kSide / 2.0f, kSide / 2.0f);
      const float error = static_cast<float>(cv::norm(centre(objects[k]) - truth));
      worst = std::max(worst, error);
      ASSERT_LE(error, 2.0f) << "square " << k << " frame " << frame;
    }
    // Runs after localize so that the model learns from the position just found in this frame.
    ASSERT_TRUE(tracker.update(objects));
  }
  // Goes into the test report, so a drop in accuracy can be seen before it reaches the 2 px limit.
  RecordProperty("worst_centre_error_px", std::to_string(worst));

  // From here on nothing moves. The squares stay where the last frame left them, and the hidden
  // one is simply not drawn.
  squares[1].visible = false;
  int lostAfter = 0;
  // Stops at the first frame that reports the loss, or after three. lostAfter still at 0 means it
  // was never reported.
  for (int frame = 1; frame <= 3 && lostAfter == 0; ++frame) {
    scene.render(squares);
    ASSERT_TRUE(tracker.setFrame(scene.frame()));
    ASSERT_TRUE(tracker.localize(objects));
    if (objects[1].state == VPI_TRACKING_STATE_LOST) lostAfter = frame;
    // Losing one object must not disturb the others handled in the same batch.
    EXPECT_EQ(objects[0].state, VPI_TRACKING_STATE_TRACKED);
    EXPECT_EQ(objects[2].state, VPI_TRACKING_STATE_TRACKED);
    ASSERT_TRUE(tracker.update(objects));
  }
  EXPECT_GE(lostAfter, 1) << "the hidden square is reported lost within 3 frames";
}

INSTANTIATE_TEST_SUITE_P(BothModes, DcfTracking,
                         ::testing::Values(gt::ExecutionMode::kImmediate,
                                           gt::ExecutionMode::kDeferred),
                         [](const ::testing::TestParamInfo<gt::ExecutionMode>& info) {
                           // The returned text becomes the end of the test name, so it has to be
                           // unique for each mode and free of spaces and punctuation.
                           return info.param == gt::ExecutionMode::kImmediate ? "Immediate"
                                                                              : "Deferred";
                         });
