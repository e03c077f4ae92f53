// Codec names, caps and the exact launch texts of each platform profile. Callers glue these
// fragments into their own launch texts, so every character (blanks included) is checked.

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "media_backend/GstVideoBackend.hpp"

using media_backend::GstVideoBackend;
using Codec = GstVideoBackend::Codec;
using Kind = GstVideoBackend::ProfileKind;

namespace {

// Filled in by hand instead of probed, so the texts can be checked on a machine without these
// elements. There is no entry for the AV1 encoder, yet the chains below expect nvv4l2av1enc.
GstVideoBackend::Profile nvidiaProfile() {
  GstVideoBackend::Profile p;
  p.kind = Kind::NvidiaNvmm;
  p.name = "nvidia-nvmm";
  p.converter = "nvvidconv";
  p.uploadConverter = "nvvideoconvert";
  p.h264Encoder = "nvv4l2h264enc";
  p.h265Encoder = "nvv4l2h265enc";
  p.jpegEncoder = "nvjpegenc";
  p.supportsH264 = p.supportsH265 = p.supportsAv1 = p.supportsMjpeg = true;
  return p;
}

// The first flag picks the converter for uploads. The second sets the JPEG encoder name and the
// MJPEG support flag together, so the two always agree. AV1 support keeps its default, and the AV1
// requests below come back empty.
GstVideoBackend::Profile vpuProfile(bool g2d, bool jpeg) {
  GstVideoBackend::Profile p;
  p.kind = Kind::DmabufNv12Vpu;
  p.name = "dmabuf-nv12-vpu";
  // The name "identity" means that no conversion is needed: the expected chains leave the element
  // out and go straight to the caps.
  p.converter = "identity";
  p.uploadConverter = g2d ? "imxvideoconvert_g2d" : "identity";
  p.h264Encoder = "vpuenc_h264";
  p.h265Encoder = "vpuenc_hevc";
  p.jpegEncoder = jpeg ? "jpegenc" : "";
  p.supportsH264 = p.supportsH265 = true;
  p.supportsMjpeg = jpeg;
  return p;
}

// The two intervals differ on purpose, 15 against 30, so an expected text shows which of them a
// property was taken from. Control rate and preset level are also distinct values.
GstVideoBackend::EncoderConfig config(Codec codec, uint32_t bitrate = 4000000) {
  GstVideoBackend::EncoderConfig c;
  c.codec = codec;
  c.bitrate = bitrate;
  c.controlRate = 1;
  c.presetLevel = -2;
  c.iframeInterval = 15;
  c.idrInterval = 30;
  return c;
}

// Holds one backend per profile kind plus one with a default profile, which stands for a machine
// where nothing was found. GStreamer must be initialised first because some tests build caps and
// elements.
class LaunchText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  GstVideoBackend nvidia_{nvidiaProfile()};
  GstVideoBackend vpu_{vpuProfile(false, true)};
  GstVideoBackend none_{GstVideoBackend::Profile{}};
};

// Parsing ignores case and takes "jpg", "jpeg" and "mjpeg" as one codec, but it does not trim: a
// blank before or after "h264" makes it unknown.
TEST(CodecNames, ParseAndPrint) {
  const struct {
    const char* text;
    Codec codec;
  } cases[] = {{"h264", Codec::H264},     {"H264", Codec::H264},   {"HEVC", Codec::H265},
               {"h265", Codec::H265},     {"Av1", Codec::Av1},     {"JPG", Codec::Mjpeg},
               {"jpeg", Codec::Mjpeg},    {"mjpeg", Codec::Mjpeg}, {" h264", Codec::Unknown},
               {"h264 ", Codec::Unknown}, {"", Codec::Unknown},    {"vp8", Codec::Unknown}};
  for (const auto& c : cases) {
    EXPECT_EQ(GstVideoBackend::codecFromString(c.text), c.codec) << '"' << c.text << '"';
  }
  EXPECT_STREQ(GstVideoBackend::codecName(Codec::H264), "h264");
  EXPECT_STREQ(GstVideoBackend::codecName(Codec::H265), "h265");
  EXPECT_STREQ(GstVideoBackend::codecName(Codec::Av1), "av1");
  EXPECT_STREQ(GstVideoBackend::codecName(Codec::Mjpeg), "mjpeg");
  // A value outside the enum must reach the fallback name instead of returning null or reading
  // past a table.
  EXPECT_STREQ(GstVideoBackend::codecName(static_cast<Codec>(7)), "unknown");
}

// The parser, caps and payloader names depend on the codec alone, so even the empty profile
// returns them. Encoder names come from the profile and are an empty string there, not null. The
// flag selects H.265 when true.
TEST_F(LaunchText, ProfileQueries) {
  EXPECT_FALSE(none_.available());
  EXPECT_STREQ(none_.name(), "none");
  EXPECT_STREQ(none_.h26xEncoder(true), "");
  EXPECT_FALSE(vpu_.supports(Codec::Unknown));
  EXPECT_FALSE(vpu_.supports(static_cast<Codec>(9)));
  EXPECT_STREQ(vpu_.h26xEncoder(true), "vpuenc_hevc");
  EXPECT_STREQ(vpu_.h26xParser(false), "h264parse");
  EXPECT_STREQ(none_.h26xCaps(true), "video/x-h265");
  EXPECT_STREQ(none_.h26xPayloader(false), "rtph264pay");
}

TEST_F(LaunchText, InputCaps) {
  // A negative frame rate becomes 0/1, which in GStreamer stands for a variable rate, and an empty
  // colorimetry falls back to bt709.
  GstCaps* caps = nvidia_.makeInputCaps(1920, 1080, -5, false, "");
  ASSERT_NE(caps, nullptr);
  gchar* text = gst_caps_to_string(caps);
  EXPECT_STREQ(text,
               "video/x-raw(memory:NVMM), format=(string)NV12, width=(int)1920, "
               "height=(int)1080, framerate=(fraction)0/1, interlace-mode=(string)progressive, "
               "colorimetry=(string)bt709");
  g_free(text);
  gst_caps_unref(caps);

  // A given colorimetry is passed through. This text also ends with a pixel aspect ratio, which
  // the NVMM caps above do not have.
  caps = vpu_.makeInputCaps(640, 480, 30, true, "bt601");
  ASSERT_NE(caps, nullptr);
  text = gst_caps_to_string(caps);
  EXPECT_STREQ(text,
               "video/x-raw, format=(string)NV12, width=(int)640, height=(int)480, "
               "framerate=(fraction)30/1, interlace-mode=(string)progressive, "
               "colorimetry=(string)bt601, pixel-aspect-ratio=(fraction)1/1");
  g_free(text);
  gst_caps_unref(caps);

  // A width of zero, a negative height or a profile that is not available gives null, so callers
  // have to check before using the caps.
  EXPECT_EQ(nvidia_.makeInputCaps(0, 1080, 30, false, nullptr), nullptr);
  EXPECT_EQ(vpu_.makeInputCaps(640, -1, 30, false, nullptr), nullptr);
  EXPECT_EQ(none_.makeInputCaps(640, 480, 30, false, nullptr), nullptr);

  EXPECT_FALSE(vpu_.setInputCaps(nullptr, 640, 480, 30, true, nullptr));
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  ASSERT_NE(src, nullptr);
  // A new element has a floating reference. Sinking it makes the test the owner, so that the unref
  // at the end frees it.
  gst_object_ref_sink(src);
  EXPECT_FALSE(none_.setInputCaps(GST_APP_SRC(src), 640, 480, 30, true, nullptr));
  ASSERT_TRUE(vpu_.setInputCaps(GST_APP_SRC(src), 640, 480, 25, false, nullptr));
  GstCaps* set = gst_app_src_get_caps(GST_APP_SRC(src));
  ASSERT_NE(set, nullptr);
  // Fixed caps hold no ranges or lists, so there is nothing left to negotiate downstream of the
  // source.
  EXPECT_TRUE(gst_caps_is_fixed(set));
  gst_caps_unref(set);
  gst_object_unref(src);
}

// Chains start with two blanks and end with one, so they can be appended directly to other text. A
// null colorimetry (first call) and an empty one (third call) both leave the field out, whereas
// makeInputCaps turns an empty one into bt709.
TEST_F(LaunchText, InputConversionChain) {
  EXPECT_EQ(nvidia_.inputConversionChain(nullptr),
            "  ! nvvidconv   ! video/x-raw(memory:NVMM),format=NV12 ");
  EXPECT_EQ(nvidia_.inputConversionChain("bt601"),
            "  ! nvvidconv   ! video/x-raw(memory:NVMM),format=NV12,colorimetry=bt601 ");
  EXPECT_EQ(vpu_.inputConversionChain(""),
            "  ! video/x-raw,format=NV12,interlace-mode=progressive,pixel-aspect-ratio=1/1 ");
  EXPECT_EQ(vpu_.inputConversionChain("bt709"),
            "  ! video/x-raw,format=NV12,interlace-mode=progressive,pixel-aspect-ratio=1/1"
            ",colorimetry=bt709 ");
  EXPECT_EQ(none_.inputConversionChain("bt709"), "");
}

// The NVIDIA text writes both intervals and the bitrate in bit/s. The VPU text has a single
// gop-size, taken from the IDR interval (30, not 15), and a bitrate in kbit/s.
TEST_F(LaunchText, TransportEncoderChain) {
  EXPECT_EQ(
      vpu_.transportEncoderChain(config(Codec::H264), "1"),
      "  ! vpuenc_h264 name=encoder gop-size=30 bitrate=4000   ! h264parse config-interval=1 ");
  // 4999999 / 1000 is cut to 4999, not rounded. A null config interval drops the property from the
  // parser.
  EXPECT_EQ(vpu_.transportEncoderChain(config(Codec::H265, 4999999), nullptr),
            "  ! vpuenc_hevc name=encoder gop-size=30 bitrate=4999   ! h265parse ");
  EXPECT_EQ(nvidia_.transportEncoderChain(config(Codec::H264), "-1"),
            "  ! nvv4l2h264enc name=encoder maxperf-enable=1            iframeinterval=15 "
            "idrinterval=30 control-rate=1            bitrate=4000000            "
            "preset-level=-2   ! h264parse config-interval=-1 ");
  // For AV1 the config interval argument has no effect, and the parser gets a name and is followed
  // by a caps filter.
  EXPECT_EQ(nvidia_.transportEncoderChain(config(Codec::Av1), "1"),
            "  ! nvv4l2av1enc name=encoder maxperf-enable=1            iframeinterval=15 "
            "idrinterval=30 control-rate=1            bitrate=4000000            "
            "preset-level=-2   ! av1parse name=parser   ! "
            "video/x-av1,parsed=true,stream-format=obu-stream,alignment=tu ");
  // Empty although this profile supports MJPEG: the transport chain has no MJPEG form. An empty
  // text is how a combination that cannot be built is reported.
  EXPECT_EQ(nvidia_.transportEncoderChain(config(Codec::Mjpeg), "1"), "");
  EXPECT_EQ(vpu_.transportEncoderChain(config(Codec::Av1), "1"), "");
  EXPECT_EQ(none_.transportEncoderChain(config(Codec::H264), "1"), "");
  // A bitrate of zero is written as it is, not replaced by a default. An empty config interval
  // acts like the null one above.
  EXPECT_EQ(vpu_.transportEncoderChain(config(Codec::H264, 0), ""),
            "  ! vpuenc_h264 name=encoder gop-size=30 bitrate=0   ! h264parse ");
}

// The payloader depends on the codec only: the empty profile gets a text, and so does AV1 on the
// VPU profile, which cannot encode it. The MTU is copied unchecked, even 0.
TEST_F(LaunchText, RtspPayloaderChain) {
  EXPECT_EQ(none_.rtspPayloaderChain(Codec::H264, 1400),
            "  ! video/x-h264,stream-format=byte-stream,alignment=au   ! rtph264pay name=pay0 "
            "pt=96 mtu=1400 config-interval=1 ");
  EXPECT_EQ(vpu_.rtspPayloaderChain(Codec::H265, 0),
            "  ! video/x-h265,stream-format=byte-stream,alignment=au   ! rtph265pay name=pay0 "
            "pt=96 mtu=0 config-interval=1 ");
  // AV1 has neither the byte-stream caps filter nor a config-interval, and it states the clock
  // rate instead.
  EXPECT_EQ(vpu_.rtspPayloaderChain(Codec::Av1, 1200),
            "  ! rtpav1pay name=pay0 pt=96 mtu=1200 clock-rate=90000 ");
  EXPECT_EQ(vpu_.rtspPayloaderChain(Codec::Mjpeg, 1400), "");
  EXPECT_EQ(vpu_.rtspPayloaderChain(Codec::Unknown, 1400), "");
}

// These fragments start with "!" and no blank, so the caller has to end its own text with one. The
// encoder chain closes the pipeline with an appsink and therefore has no trailing blank.
TEST_F(LaunchText, HttpChains) {
  EXPECT_EQ(nvidia_.httpUploadChain("bt709"),
            "! nvvideoconvert nvbuf-memory-type=0 ! video/x-raw(memory:NVMM),format=NV12,"
            "colorimetry=bt709 ");
  // Without a converter only the caps remain. Unlike inputConversionChain, this text has no pixel
  // aspect ratio.
  EXPECT_EQ(vpu_.httpUploadChain(nullptr), "! video/x-raw,format=NV12,interlace-mode=progressive ");
  GstVideoBackend g2d(vpuProfile(true, false));
  EXPECT_EQ(g2d.httpUploadChain("bt601"),
            "! imxvideoconvert_g2d ! video/x-raw,format=NV12,interlace-mode=progressive,"
            "colorimetry=bt601 ");
  EXPECT_EQ(none_.httpUploadChain(nullptr), "");

  EXPECT_EQ(vpu_.httpEncoderChain(config(Codec::Mjpeg)),
            "! jpegenc name=encoder quality=80 ! appsink name=sink emit-signals=true sync=false");
  EXPECT_EQ(nvidia_.httpEncoderChain(config(Codec::Mjpeg)),
            "! nvjpegenc name=encoder quality=80 ! appsink name=sink emit-signals=true "
            "sync=false");
  // This profile was built without a JPEG encoder, so MJPEG gives an empty text here while vpu_
  // above gets jpegenc.
  EXPECT_EQ(g2d.httpEncoderChain(config(Codec::Mjpeg)), "");
  // The VPU encoder gets neither bitrate nor gop-size in this chain, unlike in the transport
  // chain.
  EXPECT_EQ(vpu_.httpEncoderChain(config(Codec::H264)),
            "! vpuenc_h264 name=encoder ! h264parse ! video/x-h264,stream-format=byte-stream,"
            "alignment=au ! appsink name=sink emit-signals=true sync=false");
  // The interval reads 30 here, while the transport chain writes iframeinterval=15 for the same
  // configuration.
  EXPECT_EQ(nvidia_.httpEncoderChain(config(Codec::H265)),
            "! nvv4l2h265enc name=encoder bitrate=4000000 insert-sps-pps=true maxperf-enable=1 "
            "iframeinterval=30 ! video/x-h265,stream-format=byte-stream ! appsink name=sink "
            "emit-signals=true sync=false");
  EXPECT_EQ(nvidia_.httpEncoderChain(config(Codec::Av1)),
            "! nvv4l2av1enc name=encoder maxperf-enable=1 bitrate=4000000 iframeinterval=30 "
            "! av1parse ! video/x-av1,parsed=true,stream-format=obu-stream,alignment=tu "
            "! appsink name=sink emit-signals=true sync=false");
  EXPECT_EQ(vpu_.httpEncoderChain(config(Codec::Av1)), "");
}

TEST_F(LaunchText, RecorderPipeline) {
  // The segment length is given in seconds and written in nanoseconds: 300 becomes 300000000000,
  // which does not fit in 32 bits. With both flags off, the KLV and audio branches are missing.
  EXPECT_EQ(vpu_.recorderPipeline(config(Codec::H264), 300, false, false),
            "appsrc name=mysrc is-live=true block=false format=time do-timestamp=false "
            "    ! queue max-size-buffers=1 leaky=downstream "
            "  ! video/x-raw,format=NV12,interlace-mode=progressive,pixel-aspect-ratio=1/1 "
            "    ! vpuenc_h264 name=enc gop-size=30 bitrate=4000 "
            "    ! h264parse name=vparse config-interval=0 "
            "    ! video/x-h264,alignment=au "
            "    ! queue ! sink.video "
            "splitmuxsink name=sink muxer-factory=mpegtsmux "
            "             max-size-time=300000000000");
  // With both flags on, two more sources feed the same splitmuxsink. Users look up mysrc, klvsrc,
  // audiosrc, enc and sink by name, so renaming one breaks them even if the text still parses.
  EXPECT_EQ(nvidia_.recorderPipeline(config(Codec::H265), 5000, true, true),
            "appsrc name=mysrc is-live=true block=false format=time do-timestamp=false "
            "    ! queue max-size-buffers=1 leaky=downstream "
            "  ! nvvidconv   ! video/x-raw(memory:NVMM),format=NV12 "
            "    ! nvv4l2h265enc name=enc maxperf-enable=1 output-io-mode=5"
            "        insert-sps-pps=true iframeinterval=15 idrinterval=30 control-rate=1 "
            "        bitrate=4000000 preset-level=-2 "
            "    ! h265parse name=vparse config-interval=0 "
            "    ! video/x-h265,alignment=au "
            "    ! queue ! sink.video "
            "appsrc name=klvsrc is-live=true block=false format=time do-timestamp=false "
            "max-buffers=8        caps=\"meta/x-klv,parsed=true\" "
            "    ! queue max-size-buffers=64 max-size-bytes=0 max-size-time=0 ! sink.subtitle_0 "
            "appsrc name=audiosrc is-live=true block=false format=time do-timestamp=false "
            "max-buffers=64        caps=\"audio/x-opus,channel-mapping-family=(int)0,"
            "channels=(int)1,rate=(int)48000\" "
            "       ! opusparse ! queue max-size-buffers=64 leaky=downstream ! sink.audio_0 "
            "splitmuxsink name=sink muxer-factory=mpegtsmux "
            "             max-size-time=5000000000000");
  // AV1 and MJPEG are refused although this profile supports both; the recorder takes H.264 and
  // H.265 only.
  EXPECT_EQ(nvidia_.recorderPipeline(config(Codec::Av1), 300, false, false), "");
  EXPECT_EQ(nvidia_.recorderPipeline(config(Codec::Mjpeg), 300, false, false), "");
  EXPECT_EQ(none_.recorderPipeline(config(Codec::H264), 300, false, false), "");
}

// The VPU elements take kbit/s and the division cuts off: 4000000 gives 4000, but 999 gives 0. The
// NVIDIA elements take bit/s, so the value passes unchanged.
TEST_F(LaunchText, BitrateUnits) {
  EXPECT_EQ(vpu_.bitrateInEncoderUnits(4000000), 4000u);
  EXPECT_EQ(vpu_.bitrateInEncoderUnits(999), 0u);
  EXPECT_EQ(nvidia_.bitrateInEncoderUnits(4000000), 4000000u);
  EXPECT_FALSE(vpu_.applyEncoderBitrate(nullptr, 4000000));
}

}  // namespace
