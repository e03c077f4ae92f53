#pragma once

// Process-wide description of the video encoding platform and the GStreamer launch fragments
// built from it. GStreamer types are only forward-declared so that this header stays light.

#include <cstdint>
#include <memory>
#include <string>

typedef struct _GstCaps GstCaps;
typedef struct _GstAppSrc GstAppSrc;
typedef struct _GstBuffer GstBuffer;
typedef struct _GstElement GstElement;

namespace vision {
struct FrameExportHandle;
}

namespace media_backend {

class GstVideoBackend {
 public:
  enum class ProfileKind : int32_t { None = 0, NvidiaNvmm = 1, DmabufNv12Vpu = 2 };

  enum class Codec : int32_t { Unknown = 0, H264 = 1, H265 = 2, Av1 = 3, Mjpeg = 4 };

  struct Profile {
    ProfileKind kind = ProfileKind::None;
    const char* name = "none";
    std::string converter;
    std::string uploadConverter;
    std::string h264Encoder;
    std::string h265Encoder;
    std::string jpegEncoder;
    bool supportsH264 = false;
    bool supportsH265 = false;
    bool supportsAv1 = false;
    bool supportsMjpeg = false;
  };

  struct EncoderConfig {
    Codec codec = Codec::Unknown;
    uint32_t bitrate = 0;  // bit/s
    int32_t controlRate = 0;
    int32_t presetLevel = 0;
    uint32_t iframeInterval = 0;
    uint32_t idrInterval = 0;
  };

  explicit GstVideoBackend(Profile profile);
  ~GstVideoBackend() = default;
  GstVideoBackend(const GstVideoBackend&) = delete;
  GstVideoBackend& operator=(const GstVideoBackend&) = delete;

  // The backend of this process, probed from the installed element factories on the first
  // call. GStreamer must already be initialised.
  static GstVideoBackend& instance();
  // The probe itself, against the current registry (instance() runs it once).
  static Profile probeProfile();

  static Codec codecFromString(const std::string& text);
  static const char* codecName(Codec codec);

  const char* name() const { return profile_.name; }
  ProfileKind kind() const { return profile_.kind; }
  const Profile& profile() const { return profile_; }
  bool available() const { return profile_.kind != ProfileKind::None; }
  bool supports(Codec codec) const;

  const char* h26xEncoder(bool h265) const;
  const char* h26xParser(bool h265) const;
  const char* h26xCaps(bool h265) const;
  const char* h26xPayloader(bool h265) const;

  GstCaps* makeInputCaps(int width, int height, int fps, bool squarePixels,
                         const char* colorimetry) const;
  bool setInputCaps(GstAppSrc* source, int width, int height, int fps, bool squarePixels,
                    const char* colorimetry) const;

  // Launch-text fragments; an empty string means "not available on this platform".
  std::string inputConversionChain(const char* colorimetry) const;
  std::string transportEncoderChain(const EncoderConfig& config, const char* configInterval) const;
  std::string rtspPayloaderChain(Codec codec, uint32_t mtu) const;
  std::string httpUploadChain(const char* colorimetry) const;
  std::string httpEncoderChain(const EncoderConfig& config) const;
  std::string recorderPipeline(const EncoderConfig& config, uint32_t splitSeconds, bool withKlv,
                               bool withAudio) const;

  // A bit rate in bit/s expressed in the unit of this platform's encoder "bitrate" property:
  // kbit/s (truncated) for the VPU encoders, bit/s otherwise.
  uint64_t bitrateInEncoderUnits(uint64_t bitsPerSecond) const;
  // Sets a bit rate given in bit/s on an encoder element in the platform's unit, clamped to
  // the property's range. Does nothing and returns false when the element is null or has no
  // numeric property of that name (so callers can use it on any encoder without warnings).
  bool applyEncoderBitrate(GstElement* encoder, uint64_t bitsPerSecond,
                           const char* property = "bitrate") const;

  // Zero-copy wrap of an exported frame; the buffer keeps keepAlive until GStreamer frees it.
  GstBuffer* wrapFrame(const vision::FrameExportHandle& frame,
                       std::shared_ptr<void> keepAlive) const;

 private:
  GstBuffer* wrapDmabuf_(const vision::FrameExportHandle& frame,
                         std::shared_ptr<void>& keepAlive) const;
  GstBuffer* wrapStreamingMemory_(const vision::FrameExportHandle& frame,
                                  std::shared_ptr<void>& keepAlive) const;

  Profile profile_;
};

}  // namespace media_backend
