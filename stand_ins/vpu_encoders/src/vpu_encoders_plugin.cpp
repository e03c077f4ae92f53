// Software stand-ins for the VPU encoder elements "vpuenc_h264" and "vpuenc_hevc".
//
// Each element is a bin around Debian's x264enc / x265enc, tuned for low latency, that exposes
// the interface of the hardware element the media backend drives: NV12 in, byte-stream
// access units out, "bitrate" in kbit/s (0 keeps the software encoder's own default rate) and
// "gop-size" in frames. The plugin lives in a folder of its own so that a deployment only puts
// it on GST_PLUGIN_PATH when no hardware encoder is installed.

#include <gst/gst.h>
#include <sched.h>

#include <algorithm>
#include <initializer_list>

namespace {

constexpr guint kDefaultBitrateKbps = 0;  // 0: the encoder's own default rate control
constexpr gint kDefaultGopSize = 30;
constexpr guint kMaxBitrateKbps = 2000000;

enum {
  PROP_0,
  PROP_BITRATE,
  PROP_GOP_SIZE,
};

struct EncoderSpec {
  const char* factoryName;
  const char* longName;
  const char* description;
  const char* innerEncoder;
  // x265enc takes planar input only, so NV12 frames go through videoconvert first.
  bool needsPlanarInput;
  const char* srcCaps;
  // Applied once to the inner encoder: low-latency tuning and headers on every key frame
  // (recording segments and late RTSP clients must be decodable on their own).
  const char* const* tuning;
  // The inner encoder's thread-count property, or null where it has none.
  const char* threadsProperty;
};

// x264's automatic count follows the cores, and every slice thread has buffers of its own
// (about 2.2 MB resident each at 1280x720): on 11 or 15 cores one encoder ran 26 threads and
// peaked at 52 MB, with four threads at 36 MB, and the video container runs four encoders. One
// thread encodes a 1280x720 picture in about 6 ms at these settings, so four keep a 1080p30
// stream well inside its frame time; fewer cores than that get one thread per core.
constexpr int kMaxEncoderThreads = 4;

int encoderThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return kMaxEncoderThreads;
  return std::clamp(CPU_COUNT(&set), 1, kMaxEncoderThreads);
}

const char* const kX264Tuning[] = {"tune",    "zerolatency", "speed-preset", "ultrafast",
                                   "bframes", "0",           "byte-stream",  "true",
                                   "aud",     "true",        nullptr};
const char* const kX265Tuning[] = {"tune",          "zerolatency",      "speed-preset", "ultrafast",
                                   "option-string", "repeat-headers=1", nullptr};

const EncoderSpec kH264Spec = {
    "vpuenc_h264",
    "VPU H.264 encoder (software stand-in)",
    "Low-latency H.264 encoding of NV12 frames through x264, with the VPU element's properties",
    "x264enc",
    false,
    "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au",
    kX264Tuning,
    "threads"};

const EncoderSpec kHevcSpec = {
    "vpuenc_hevc",
    "VPU HEVC encoder (software stand-in)",
    "Low-latency H.265 encoding of NV12 frames through x265, with the VPU element's properties",
    "x265enc",
    true,
    "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au",
    kX265Tuning,
    nullptr};

const char* const kSinkCaps =
    "video/x-raw, format=(string){ NV12, I420 }, width=(int)[ 16, 8192 ], "
    "height=(int)[ 16, 8192 ], framerate=(fraction)[ 0/1, 2147483647/1 ]";

struct VpuStandinEnc {
  GstBin parent;
  GstElement* convert;  // null when the encoder takes NV12 directly
  GstElement* encoder;
  guint bitrateKbps;
  gint gopSize;
};

struct VpuStandinEncClass {
  GstBinClass parent;
  const EncoderSpec* spec;
};

// Pushes the stored settings into the inner encoder. The encoder's "bitrate" may change while
// playing; its key-frame interval is read when it starts, like the hardware's.
void applySettings(VpuStandinEnc* self) {
  GST_OBJECT_LOCK(self);
  const guint bitrate = self->bitrateKbps;
  const gint gop = self->gopSize;
  GST_OBJECT_UNLOCK(self);
  if (self->encoder == nullptr) return;
  if (bitrate > 0) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(self->encoder), "bitrate");
    guint applied = bitrate;
    if (spec != nullptr && G_IS_PARAM_SPEC_UINT(spec)) {
      const GParamSpecUInt* range = G_PARAM_SPEC_UINT(spec);
      applied = CLAMP(bitrate, range->minimum, range->maximum);
    }
    g_object_set(self->encoder, "bitrate", applied, nullptr);
  }
  gchar* text = g_strdup_printf("%d", gop);
  gst_util_set_object_arg(G_OBJECT(self->encoder), "key-int-max", text);
  g_free(text);
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<VpuStandinEnc*>(object);
  switch (id) {
    case PROP_BITRATE:
      GST_OBJECT_LOCK(self);
      self->bitrateKbps = g_value_get_uint(value);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_GOP_SIZE:
      GST_OBJECT_LOCK(self);
      self->gopSize = g_value_get_int(value);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      return;
  }
  applySettings(self);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<VpuStandinEnc*>(object);
  switch (id) {
    case PROP_BITRATE:
      GST_OBJECT_LOCK(self);
      g_value_set_uint(value, self->bitrateKbps);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_GOP_SIZE:
      GST_OBJECT_LOCK(self);
      g_value_set_int(value, self->gopSize);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

void addGhostPad(VpuStandinEnc* self, GstElement* inner, const char* name) {
  GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);
  GstPad* target = gst_element_get_static_pad(inner, name);
  GstPadTemplate* templ = gst_element_class_get_pad_template(klass, name);
  GstPad* ghost = gst_ghost_pad_new_from_template(name, target, templ);
  gst_object_unref(target);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
}

void instanceInit(GTypeInstance* instance, gpointer gClass) {
  auto* self = reinterpret_cast<VpuStandinEnc*>(instance);
  const EncoderSpec* spec = reinterpret_cast<VpuStandinEncClass*>(gClass)->spec;
  self->bitrateKbps = kDefaultBitrateKbps;
  self->gopSize = kDefaultGopSize;
  self->convert = nullptr;
  self->encoder = gst_element_factory_make(spec->innerEncoder, "inner_encoder");
  if (self->encoder == nullptr) {
    // Without the software encoder the element stays an empty bin and fails to link; the
    // error names what is missing.
    g_warning("%s: the software encoder \"%s\" is not installed", spec->factoryName,
              spec->innerEncoder);
    return;
  }
  for (const char* const* kv = spec->tuning; kv[0] != nullptr; kv += 2) {
    gst_util_set_object_arg(G_OBJECT(self->encoder), kv[0], kv[1]);
  }
  if (spec->threadsProperty != nullptr) {
    g_object_set(self->encoder, spec->threadsProperty, static_cast<guint>(encoderThreads()),
                 nullptr);
  }
  gst_bin_add(GST_BIN(self), self->encoder);
  GstElement* first = self->encoder;
  if (spec->needsPlanarInput) {
    self->convert = gst_element_factory_make("videoconvert", "inner_convert");
    if (self->convert != nullptr) {
      gst_bin_add(GST_BIN(self), self->convert);
      gst_element_link(self->convert, self->encoder);
      first = self->convert;
    }
  }
  addGhostPad(self, first, "sink");
  addGhostPad(self, self->encoder, "src");
  applySettings(self);
}

void classInit(gpointer gClass, gpointer classData) {
  const auto* spec = static_cast<const EncoderSpec*>(classData);
  auto* klass = static_cast<VpuStandinEncClass*>(gClass);
  klass->spec = spec;

  GObjectClass* objectClass = G_OBJECT_CLASS(gClass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                              GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      objectClass, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bitrate", "Target bit rate in kbit/s (0: encoder default)", 0,
                        kMaxBitrateKbps, kDefaultBitrateKbps, flags));
  g_object_class_install_property(
      objectClass, PROP_GOP_SIZE,
      g_param_spec_int("gop-size", "GOP size", "Frames between key frames (0: encoder default)", 0,
                       G_MAXINT, kDefaultGopSize, flags));

  GstElementClass* elementClass = GST_ELEMENT_CLASS(gClass);
  gst_element_class_add_pad_template(
      elementClass,
      gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(kSinkCaps)));
  gst_element_class_add_pad_template(elementClass,
                                     gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                          gst_caps_from_string(spec->srcCaps)));
  gst_element_class_set_static_metadata(elementClass, spec->longName, "Codec/Encoder/Video",
                                        spec->description, "payload team");
}

GType registerType(const EncoderSpec& spec) {
  gchar* typeName = g_strdup_printf("PayloadStandin_%s", spec.factoryName);
  GType type = g_type_from_name(typeName);
  if (type == 0) {
    GTypeInfo info{};
    info.class_size = sizeof(VpuStandinEncClass);
    info.class_init = classInit;
    info.class_data = &spec;
    info.instance_size = sizeof(VpuStandinEnc);
    info.instance_init = instanceInit;
    type = g_type_register_static(GST_TYPE_BIN, typeName, &info, static_cast<GTypeFlags>(0));
  }
  g_free(typeName);
  return type;
}

gboolean pluginInit(GstPlugin* plugin) {
  // Rank none: auto-plugging must never pick a stand-in over a real encoder.
  gboolean ok = TRUE;
  for (const EncoderSpec* spec : {&kH264Spec, &kHevcSpec}) {
    ok = gst_element_register(plugin, spec->factoryName, GST_RANK_NONE, registerType(*spec)) && ok;
  }
  return ok;
}

}  // namespace

#define PACKAGE "payload_vpu_standins"
#define VERSION "1.0"
#define GST_LICENSE "Proprietary"
#define GST_PACKAGE_NAME "payload software VPU stand-ins"
#define GST_PACKAGE_ORIGIN "payload"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vpustandins,
                  "Software stand-ins for the VPU video encoders", pluginInit, VERSION, GST_LICENSE,
                  GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
