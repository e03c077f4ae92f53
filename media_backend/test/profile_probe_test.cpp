// The platform probe against isolated GStreamer registries. Each case runs in a child process
// of its own (the probe runs once per process) whose registry file and plugin path are fresh:
// no system plugins, only a test plugin registering placeholder factories under the names the
// case lists. One case uses the real system plugins plus the project's encoder stand-ins.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media_backend/GstVideoBackend.hpp"

using media_backend::GstVideoBackend;
namespace fs = std::filesystem;

namespace {

using Codec = GstVideoBackend::Codec;

std::string describe(const GstVideoBackend& b) {
  const auto& p = b.profile();
  std::string out = std::string(p.name) + "|" + std::to_string(static_cast<int>(p.kind)) + "|" +
                    p.converter + "|" + p.uploadConverter + "|" + p.h264Encoder + "|" +
                    p.h265Encoder + "|" + p.jpegEncoder + "|";
  for (Codec c : {Codec::H264, Codec::H265, Codec::Av1, Codec::Mjpeg}) {
    out += b.supports(c) ? "1" : "0";
  }
  return out;
}

struct ProbeCase {
  const char* label;
  const char* factories;  // placeholder factories of the isolated registry
  bool systemPlugins;     // also scan the installed plugins and the encoder stand-ins
  const char* expected;   // describe() of the probed backend
};

class ProfileProbe : public ::testing::TestWithParam<ProbeCase> {
 protected:
  static void SetUpTestSuite() {
    tmp_ = fs::temp_directory_path() / ("media_probe_" + std::to_string(::getpid()));
    fs::create_directories(tmp_ / "empty");
  }
  static void TearDownTestSuite() { fs::remove_all(tmp_); }

  // Runs the probe in a child with its own registry and returns describe() of the result, or
  // the text "late-factory-seen" when a factory added after the probe changed the answer.
  static std::string probeInChild(const ProbeCase& c) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::setenv("GST_REGISTRY_FORK", "no", 1);
      ::setenv("PAYLOAD_FAKE_GST_FACTORIES", c.factories, 1);
      if (c.systemPlugins) {
        // The system registry of this test (kept between runs, so the scan is paid once) with
        // the stand-ins, and no placeholder plugin.
        ::unsetenv("GST_PLUGIN_SYSTEM_PATH_1_0");
        ::unsetenv("GST_PLUGIN_SYSTEM_PATH");
        ::setenv("GST_PLUGIN_PATH_1_0", PAYLOAD_VPU_STANDIN_PLUGIN_DIR, 1);
      } else {
        const std::string registry = (tmp_ / (std::string(c.label) + ".registry")).string();
        ::setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
        ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", (tmp_ / "empty").c_str(), 1);
        ::setenv("GST_PLUGIN_PATH_1_0", PAYLOAD_FAKE_HW_PLUGIN_DIR, 1);
      }
      gst_init(nullptr, nullptr);
      GstVideoBackend& backend = GstVideoBackend::instance();
      std::string out = describe(backend);
      // The probe is never repeated: a factory that appears later is not seen.
      gst_element_register(nullptr, "nvvidconv", GST_RANK_NONE, GST_TYPE_BIN);
      gst_element_register(nullptr, "nvv4l2h264enc", GST_RANK_NONE, GST_TYPE_BIN);
      if (&GstVideoBackend::instance() != &backend ||
          describe(GstVideoBackend::instance()) != out) {
        out = "late-factory-seen";
      }
      const ssize_t n = ::write(fds[1], out.data(), out.size());
      ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + out;
    return out;
  }

  static fs::path tmp_;
};

fs::path ProfileProbe::tmp_;

TEST_P(ProfileProbe, SettlesOnTheExpectedProfile) {
  const ProbeCase& c = GetParam();
  EXPECT_EQ(probeInChild(c), c.expected) << c.label << " with factories: " << c.factories;
}

// Expected text: name|kind|converter|upload converter|h264 enc|h265 enc|jpeg enc|H264 H265 AV1
// MJPEG
const ProbeCase kCases[] = {
    {"nothing", "", false, "none|0||||||0000"},
    {"nv_h265_nvvideoconvert_only", "nvv4l2h265enc,nvvideoconvert", false,
     "nvidia-nvmm|1|nvvideoconvert|nvvideoconvert|nvv4l2h264enc|nvv4l2h265enc|nvjpegenc|0100"},
    {"nv_both_converters", "nvvidconv,nvvideoconvert,nvv4l2h264enc", false,
     "nvidia-nvmm|1|nvvidconv|nvvideoconvert|nvv4l2h264enc|nvv4l2h265enc|nvjpegenc|1000"},
    {"nv_only_nvvidconv_without_parsers_needed", "nvvidconv,nvv4l2h264enc,nvv4l2h265enc", false,
     "nvidia-nvmm|1|nvvidconv|nvvidconv|nvv4l2h264enc|nvv4l2h265enc|nvjpegenc|1100"},
    {"nv_av1_without_parser", "nvvidconv,nvv4l2h264enc,nvv4l2av1enc,nvjpegenc", false,
     "nvidia-nvmm|1|nvvidconv|nvvidconv|nvv4l2h264enc|nvv4l2h265enc|nvjpegenc|1001"},
    {"nv_av1_with_parser", "nvvidconv,nvv4l2h264enc,nvv4l2av1enc,av1parse", false,
     "nvidia-nvmm|1|nvvidconv|nvvidconv|nvv4l2h264enc|nvv4l2h265enc|nvjpegenc|1010"},
    {"nv_converter_without_encoder", "nvvidconv,nvvideoconvert", false, "none|0||||||0000"},
    {"nv_encoders_no_converter_vpu_hevc", "nvv4l2h264enc,nvv4l2h265enc,vpuenc_hevc,h265parse",
     false, "dmabuf-nv12-vpu|2|identity|identity|vpuenc_h264|vpuenc_hevc||0100"},
    {"vpu_hevc_without_h265parse", "nvv4l2h264enc,vpuenc_hevc,h264parse", false,
     "dmabuf-nv12-vpu|2|identity|identity|vpuenc_h264|vpuenc_hevc||0000"},
    {"vpu_without_jpegenc", "vpuenc_h264,h264parse", false,
     "dmabuf-nv12-vpu|2|identity|identity|vpuenc_h264|vpuenc_hevc||1000"},
    {"vpu_full_with_g2d", "vpuenc_h264,vpuenc_hevc,h264parse,h265parse,jpegenc,imxvideoconvert_g2d",
     false, "dmabuf-nv12-vpu|2|identity|imxvideoconvert_g2d|vpuenc_h264|vpuenc_hevc|jpegenc|1101"},
    {"plain_linux_with_standins", "", true,
     "dmabuf-nv12-vpu|2|identity|identity|vpuenc_h264|vpuenc_hevc|jpegenc|1101"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileProbe, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
