/*
 * Picks a hardware encoding profile from the GStreamer elements installed and builds caps and
 * pipeline text to match it. probeProfile() fills the profile once for the shared instance, and
 * the other methods read it to choose element names, memory type and bitrate unit. The chain
 * methods return fragments that begin with a link and end with a space, so a caller can append
 * them to one another; httpEncoderChain closes with an appsink, and recorderPipeline returns a
 * whole description. An empty string means that the codec or profile cannot be served, so callers
 * have to test for it before parsing.
 */
#include "media_backend/GstVideoBackend.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cctype>
#include <limits>
#include <sstream>
#include <type_traits>
#include <utility>

namespace media_backend {

namespace {

// The lookup returns a reference, which has to be dropped even though only existence matters.
bool factoryExists(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

// Treats null and "" alike, as an option that was not supplied.
bool given(const char* text) {
  return text != nullptr && text[0] != '\0';
}

// The name is what callers look the sink up by. Signals are switched on for new samples, and
// sync=false delivers them as they arrive instead of holding them to the clock.
constexpr const char* kAppsinkTail = "! appsink name=sink emit-signals=true sync=false";
constexpr const char* kAv1Caps = "video/x-av1,parsed=true,stream-format=obu-stream,alignment=tu ";

}  // namespace

GstVideoBackend::GstVideoBackend(Profile profile) : profile_(std::move(profile)) {}

// Probing happens on the first call and the result is kept, so GStreamer has to be initialised
// before then; plugins that appear later are not noticed.
GstVideoBackend& GstVideoBackend::instance() {
  static GstVideoBackend backend(probeProfile());
  return backend;
}

// The NVIDIA elements are tried first and win if both families are installed. If neither is found,
// the profile is returned with its default values.
GstVideoBackend::Profile GstVideoBackend::probeProfile() {
  Profile profile;

  const bool nvvidconv = factoryExists("nvvidconv");
  const bool nvvideoconvert = factoryExists("nvvideoconvert");
  const bool nvH264 = factoryExists("nvv4l2h264enc");
  const bool nvH265 = factoryExists("nvv4l2h265enc");

  if ((nvH264 || nvH265) && (nvvidconv || nvvideoconvert)) {
    profile.kind = ProfileKind::NvidiaNvmm;
    profile.name = "nvidia-nvmm";
    // The two roles prefer opposite converters but accept either. With only nvvidconv installed
    // both fields name nvvidconv, and the condition above guarantees that at least one exists.
    profile.converter = nvvidconv ? "nvvidconv" : "nvvideoconvert";
    profile.uploadConverter = nvvideoconvert ? "nvvideoconvert" : "nvvidconv";
    // Both names are filled in even if only one encoder was found; the supports flags tell which
    // of them may be used.
    profile.h264Encoder = "nvv4l2h264enc";
    profile.h265Encoder = "nvv4l2h265enc";
    profile.jpegEncoder = "nvjpegenc";
    profile.supportsH264 = nvH264;
    profile.supportsH265 = nvH265;
    profile.supportsAv1 = factoryExists("nvv4l2av1enc") && factoryExists("av1parse");
    profile.supportsMjpeg = factoryExists("nvjpegenc");
    return profile;
  }

  const bool vpuH264 = factoryExists("vpuenc_h264");
  const bool vpuHevc = factoryExists("vpuenc_hevc");
  if (vpuH264 || vpuHevc) {
    profile.kind = ProfileKind::DmabufNv12Vpu;
    profile.name = "dmabuf-nv12-vpu";
    // GStreamer's identity element passes buffers through unchanged. httpUploadChain also reads
    // this name as "no converter" and leaves the element out.
    profile.converter = "identity";
    profile.uploadConverter =
        factoryExists("imxvideoconvert_g2d") ? "imxvideoconvert_g2d" : "identity";
    profile.h264Encoder = "vpuenc_h264";
    profile.h265Encoder = "vpuenc_hevc";
    profile.jpegEncoder = factoryExists("jpegenc") ? "jpegenc" : "";
    // The parser is checked as well, because the chains built for this profile place it behind the
    // encoder.
    profile.supportsH264 = vpuH264 && factoryExists("h264parse");
    profile.supportsH265 = vpuHevc && factoryExists("h265parse");
    profile.supportsAv1 = false;
    profile.supportsMjpeg = !profile.jpegEncoder.empty();
  }
  return profile;
}

// Ignores case but otherwise needs an exact match: "HEVC" gives H265, while " h264" with a leading
// space gives Unknown.
GstVideoBackend::Codec GstVideoBackend::codecFromString(const std::string& text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, hence the detour through
  // unsigned char for bytes above 127.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "h264") return Codec::H264;
  if (lower == "h265" || lower == "hevc") return Codec::H265;
  if (lower == "av1") return Codec::Av1;
  if (lower == "mjpeg" || lower == "jpeg" || lower == "jpg") return Codec::Mjpeg;
  return Codec::Unknown;
}

// Gives one spelling per codec, so "hevc" and "jpg" come back as "h265" and "mjpeg" after a round
// trip through codecFromString.
const char* GstVideoBackend::codecName(Codec codec) {
  switch (codec) {
    case Codec::H264:
      return "h264";
    case Codec::H265:
      return "h265";
    case Codec::Av1:
      return "av1";
    case Codec::Mjpeg:
      return "mjpeg";
    default:
      return "unknown";
  }
}

// Unknown is never supported, so builders that ask here first need no separate test for it.
bool GstVideoBackend::supports(Codec codec) const {
  switch (codec) {
    case Codec::H264:
      return profile_.supportsH264;
    case Codec::H265:
      return profile_.supportsH265;
    case Codec::Av1:
      return profile_.supportsAv1;
    case Codec::Mjpeg:
      return profile_.supportsMjpeg;
    default:
      return false;
  }
}

// The pointer refers to a string inside profile_ and stays valid only as long as that string is
// unchanged. It is returned whether or not the encoder is installed, so check supports() first.
const char* GstVideoBackend::h26xEncoder(bool h265) const {
  return h265 ? profile_.h265Encoder.c_str() : profile_.h264Encoder.c_str();
}

const char* GstVideoBackend::h26xParser(bool h265) const {
  return h265 ? "h265parse" : "h264parse";
}

const char* GstVideoBackend::h26xCaps(bool h265) const {
  return h265 ? "video/x-h265" : "video/x-h264";
}

const char* GstVideoBackend::h26xPayloader(bool h265) const {
  return h265 ? "rtph265pay" : "rtph264pay";
}

// The caller owns the returned caps. Null means no usable profile or a size that is not positive.
GstCaps* GstVideoBackend::makeInputCaps(int width, int height, int fps, bool squarePixels,
                                        const char* colorimetry) const {
  if (!available() || width <= 0 || height <= 0) return nullptr;
  const char* colour = given(colorimetry) ? colorimetry : "bt709";
  // A negative rate becomes 0/1, which GStreamer reads as a variable frame rate.
  if (fps < 0) fps = 0;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width",
                                      G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                      GST_TYPE_FRACTION, fps, 1, "interlace-mode", G_TYPE_STRING,
                                      "progressive", "colorimetry", G_TYPE_STRING, colour, nullptr);
  if (caps == nullptr) return nullptr;
  if (profile_.kind == ProfileKind::NvidiaNvmm) {
    // The memory feature is part of caps negotiation: without it the caps would describe ordinary
    // system memory. The caps take ownership of the features object.
    gst_caps_set_features(caps, 0, gst_caps_features_new("memory:NVMM", nullptr));
  } else if (profile_.kind != ProfileKind::DmabufNv12Vpu) {
    gst_caps_unref(caps);
    return nullptr;
  }
  if (squarePixels) {
    gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  }
  return caps;
}

bool GstVideoBackend::setInputCaps(GstAppSrc* source, int width, int height, int fps,
                                   bool squarePixels, const char* colorimetry) const {
  if (source == nullptr) return false;
  GstCaps* caps = makeInputCaps(width, height, fps, squarePixels, colorimetry);
  if (caps == nullptr) return false;
  g_object_set(G_OBJECT(source), "caps", caps, nullptr);
  // The property keeps its own reference, so the one from makeInputCaps is released here.
  gst_caps_unref(caps);
  return true;
}

// With converter nvvidconv and colorimetry bt709 the text ends in
// "video/x-raw(memory:NVMM),format=NV12,colorimetry=bt709 ". The VPU profile gets a caps filter
// only, without a converter element.
std::string GstVideoBackend::inputConversionChain(const char* colorimetry) const {
  std::string out;
  if (profile_.kind == ProfileKind::NvidiaNvmm) {
    out += "  ! ";
    out += profile_.converter;
    out += " ";
    out += "  ! ";
    out += "video/x-raw(memory:NVMM),format=NV12";
  } else if (profile_.kind == ProfileKind::DmabufNv12Vpu) {
    out += "  ! ";
    out += "video/x-raw,format=NV12,interlace-mode=progressive";
    out += ",pixel-aspect-ratio=1/1";
  } else {
    return out;
  }
  // Extends the caps filter written last, so nothing, not even a space, may be added between that
  // filter and this field.
  if (given(colorimetry)) {
    out += ",colorimetry=";
    out += colorimetry;
  }
  out += " ";
  return out;
}

// The fragment ends after the parser and its caps; the caller adds the payloader or sink.
// `configInterval` affects H.264 and H.265 only and is left out if null or empty.
std::string GstVideoBackend::transportEncoderChain(const EncoderConfig& config,
                                                   const char* configInterval) const {
  if (!supports(config.codec) || config.codec == Codec::Mjpeg) return {};
  std::ostringstream out;
  // The NVIDIA element can be named outright because probeProfile() sets supportsAv1 for that
  // profile alone.
  if (config.codec == Codec::Av1) {
    out << "  ! nvv4l2av1enc name=encoder maxperf-enable=1 "
        << "           iframeinterval=" << config.iframeInterval
        << " idrinterval=" << config.idrInterval << " control-rate=" << config.controlRate << " "
        << "           bitrate=" << config.bitrate << " "
        << "           preset-level=" << config.presetLevel << " "
        << "  ! av1parse name=parser "
        << "  ! " << kAv1Caps;
    return out.str();
  }
  const bool h265 = config.codec == Codec::H265;
  out << "  ! " << h26xEncoder(h265);
  if (profile_.kind == ProfileKind::DmabufNv12Vpu) {
    // The VPU encoder takes kilobits per second, so 4000000 is written as 4000. Of the config only
    // idrInterval and bitrate are used here.
    out << " name=encoder "
        << "gop-size=" << config.idrInterval << " bitrate=" << config.bitrate / 1000;
  } else {
    out << " name=encoder maxperf-enable=1 "
        << "           iframeinterval=" << config.iframeInterval
        << " idrinterval=" << config.idrInterval << " control-rate=" << config.controlRate << " "
        << "           bitrate=" << config.bitrate << " "
        << "           preset-level=" << config.presetLevel;
  }
  out << " "
      << "  ! " << h26xParser(h265);
  if (given(configInterval)) out << " config-interval=" << configInterval;
  out << " ";
  return out.str();
}

// Does not consult supports(); a codec other than H.264, H.265 or AV1 gives an empty string. The
// name pay0 is the one GStreamer's RTSP server looks for on the first stream, and 96 is the first
// dynamic RTP payload type.
std::string GstVideoBackend::rtspPayloaderChain(Codec codec, uint32_t mtu) const {
  std::ostringstream out;
  if (codec == Codec::H264 || codec == Codec::H265) {
    const bool h265 = codec == Codec::H265;
    out << "  ! " << h26xCaps(h265) << ",stream-format=byte-stream,alignment=au "
        << "  ! " << h26xPayloader(h265) << " name=pay0 pt=96 mtu=" << mtu << " config-interval=1 ";
  } else if (codec == Codec::Av1) {
    out << "  ! rtpav1pay name=pay0 pt=96 mtu=" << mtu << " clock-rate=90000 ";
  }
  return out.str();
}

std::string GstVideoBackend::httpUploadChain(const char* colorimetry) const {
  std::string out;
  if (profile_.kind == ProfileKind::NvidiaNvmm) {
    out += "! ";
    out += profile_.uploadConverter;
    out += " nvbuf-memory-type=0 ";
    out += "! ";
    out += "video/x-raw(memory:NVMM),format=NV12";
  } else if (profile_.kind == ProfileKind::DmabufNv12Vpu) {
    // Skipping the pass-through leaves just the caps filter, so frames must already be NV12 in
    // that case.
    if (profile_.uploadConverter != "identity") {
      out += "! ";
      out += profile_.uploadConverter;
      out += " ";
    }
    out += "! ";
    out += "video/x-raw,format=NV12,interlace-mode=progressive";
  } else {
    return out;
  }
  if (given(colorimetry)) {
    out += ",colorimetry=";
    out += colorimetry;
  }
  out += " ";
  return out;
}

// The element is named "encoder" in each branch, so callers can find it in the parsed pipeline
// whatever the codec.
std::string GstVideoBackend::httpEncoderChain(const EncoderConfig& config) const {
  if (!supports(config.codec)) return {};
  std::ostringstream out;
  switch (config.codec) {
    case Codec::Mjpeg:
      // Motion JPEG runs at a fixed quality, so the bitrate in the config has no effect.
      out << "! " << profile_.jpegEncoder << " name=encoder quality=80 ";
      break;
    case Codec::Av1:
      out << "! nvv4l2av1enc name=encoder maxperf-enable=1 "
          << "bitrate=" << config.bitrate << " iframeinterval=30 "
          << "! av1parse "
          << "! " << kAv1Caps;
      break;
    // Only H.264 and H.265 arrive here, as supports() has already turned Unknown away.
    default: {
      const bool h265 = config.codec == Codec::H265;
      out << "! " << h26xEncoder(h265) << " name=encoder ";
      if (profile_.kind == ProfileKind::DmabufNv12Vpu) {
        out << "! " << h26xParser(h265) << " "
            << "! " << h26xCaps(h265) << ",stream-format=byte-stream,alignment=au ";
      } else {
        out << "bitrate=" << config.bitrate
            << " insert-sps-pps=true maxperf-enable=1 iframeinterval=30 "
            << "! " << h26xCaps(h265) << ",stream-format=byte-stream ";
      }
      break;
    }
  }
  out << kAppsinkTail;
  return out.str();
}

// Up to three branches feed one splitmuxsink. Each ends in a reference to a pad of "sink", which
// the parser resolves by name although the element is declared last. The encoder is called "enc"
// here, not "encoder" as in the streaming chains.
std::string GstVideoBackend::recorderPipeline(const EncoderConfig& config, uint32_t splitSeconds,
                                              bool withKlv, bool withAudio) const {
  if (!supports(config.codec)) return {};
  if (config.codec != Codec::H264 && config.codec != Codec::H265) return {};
  const bool h265 = config.codec == Codec::H265;
  std::ostringstream out;
  // The one-buffer leaky queue throws away the older frame when the encoder falls behind, so
  // latency stays low at the cost of dropped frames.
  out << "appsrc name=mysrc is-live=true block=false format=time do-timestamp=false "
      << "    ! queue max-size-buffers=1 leaky=downstream " << inputConversionChain(nullptr);
  if (profile_.kind == ProfileKind::DmabufNv12Vpu) {
    out << "    ! " << h26xEncoder(h265) << " name=enc "
        << "gop-size=" << config.idrInterval << " "
        << "bitrate=" << config.bitrate / 1000;
  } else {
    out << "    ! " << h26xEncoder(h265) << " name=enc maxperf-enable=1 output-io-mode=5"
        << "        insert-sps-pps=true iframeinterval=" << config.iframeInterval
        << " idrinterval=" << config.idrInterval << " control-rate=" << config.controlRate << " "
        << "        bitrate=" << config.bitrate << " preset-level=" << config.presetLevel;
  }
  out << " "
      << "    ! " << h26xParser(h265) << " name=vparse config-interval=0 "
      << "    ! " << h26xCaps(h265) << ",alignment=au "
      << "    ! queue ! sink.video ";
  if (withKlv) {
    // Zero turns off the byte and time limits of the queue, which leaves 64 buffers as its only
    // bound.
    out << "appsrc name=klvsrc is-live=true block=false format=time do-timestamp=false "
           "max-buffers=8 "
        << "       "
        << "caps=\"meta/x-klv,parsed=true\""
        << " "
        << "    ! queue max-size-buffers=64 max-size-bytes=0 max-size-time=0 ! sink.subtitle_0 ";
  }
  if (withAudio) {
    // The caps describe mono Opus at 48 kHz, so the application has to push audio that is already
    // encoded. When full, the queue drops old packets instead of blocking.
    out << "appsrc name=audiosrc is-live=true block=false format=time do-timestamp=false "
           "max-buffers=64 "
        << "       "
        << "caps=\"audio/x-opus,channel-mapping-family=(int)0,channels=(int)1,"
           "rate=(int)48000\""
        << " "
        << "       ! opusparse ! queue max-size-buffers=64 leaky=downstream ! sink.audio_0 ";
  }
  // The segment length is in nanoseconds and needs 64 bits: 5 seconds is already 5000000000, above
  // the 32-bit limit of 4294967295. A value of 0 switches off splitting by time.
  out << "splitmuxsink name=sink muxer-factory=mpegtsmux "
      << "             max-size-time="
      << static_cast<uint64_t>(splitSeconds) * static_cast<uint64_t>(1000000000ULL);
  return out.str();
}

// Same unit rule as in the chain builders, for changes at run time. The division truncates, so
// anything below 1000 bit/s becomes 0 on the VPU profile.
uint64_t GstVideoBackend::bitrateInEncoderUnits(uint64_t bitsPerSecond) const {
  return profile_.kind == ProfileKind::DmabufNv12Vpu ? bitsPerSecond / 1000 : bitsPerSecond;
}

namespace {

// Clamps a non-negative value into a numeric property's range without a GLib warning.
template <typename T, typename Spec>
T clampTo(uint64_t value, const Spec* spec) {
  // Signed limits are tested for their sign before being cast. A minimum of -1 cast to uint64_t
  // would be 18446744073709551615, and every ordinary value would then seem too small.
  if constexpr (std::is_signed_v<T>) {
    if (spec->maximum < 0) return spec->maximum;
    if (spec->minimum > 0 && value < static_cast<uint64_t>(spec->minimum)) return spec->minimum;
  } else {
    if (value < static_cast<uint64_t>(spec->minimum)) return spec->minimum;
  }
  // The maximum cannot be negative here, so the cast is exact. Without this clamp, 5000000000
  // narrowed to guint would wrap to 705032704.
  if (value > static_cast<uint64_t>(spec->maximum)) return spec->maximum;
  return static_cast<T>(value);
}

}  // namespace

// Returns false without touching the encoder if the property is missing, read-only or not one of
// the integer types below. True means a value was set, possibly a clamped one.
bool GstVideoBackend::applyEncoderBitrate(GstElement* encoder, uint64_t bitsPerSecond,
                                          const char* property) const {
  if (encoder == nullptr || !given(property)) return false;
  // The spec belongs to the object's class and must not be released. Looking it up first also
  // avoids the GLib warning that g_object_set gives for an unknown property.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), property);
  if (spec == nullptr || (spec->flags & G_PARAM_WRITABLE) == 0) return false;
  const uint64_t value = bitrateInEncoderUnits(bitsPerSecond);
  const GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
  // g_object_set is variadic and reads its argument by the property's type, so the C type passed
  // has to match exactly; a 32-bit value for a 64-bit property would be misread.
  if (type == G_TYPE_UINT) {
    g_object_set(encoder, property, clampTo<guint>(value, G_PARAM_SPEC_UINT(spec)), nullptr);
  } else if (type == G_TYPE_INT) {
    g_object_set(encoder, property, clampTo<gint>(value, G_PARAM_SPEC_INT(spec)), nullptr);
  } else if (type == G_TYPE_UINT64) {
    g_object_set(encoder, property, clampTo<guint64>(value, G_PARAM_SPEC_UINT64(spec)), nullptr);
  } else if (type == G_TYPE_INT64) {
    g_object_set(encoder, property, clampTo<gint64>(value, G_PARAM_SPEC_INT64(spec)), nullptr);
  } else if (type == G_TYPE_ULONG) {
    g_object_set(encoder, property, clampTo<gulong>(value, G_PARAM_SPEC_ULONG(spec)), nullptr);
  } else if (type == G_TYPE_LONG) {
    g_object_set(encoder, property, clampTo<glong>(value, G_PARAM_SPEC_LONG(spec)), nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace media_backend
