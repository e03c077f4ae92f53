// A GStreamer plugin for tests that registers placeholder element factories under the names
// listed in PAYLOAD_FAKE_GST_FACTORIES (comma separated), standing in for hardware elements
// that cannot exist on a test machine. The elements do nothing; only their factories matter.

#include <gst/gst.h>

namespace {

struct FakeHwElement {
  GstElement parent;
};
struct FakeHwElementClass {
  GstElementClass parent;
};

void fakeClassInit(gpointer gClass, gpointer) {
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(gClass), "Fake hardware element",
                                        "Generic", "Placeholder factory for tests", "tests");
}

GType fakeType() {
  static GType type = 0;
  if (type == 0) {
    GTypeInfo info{};
    info.class_size = sizeof(FakeHwElementClass);
    info.class_init = fakeClassInit;
    info.instance_size = sizeof(FakeHwElement);
    type = g_type_register_static(GST_TYPE_ELEMENT, "PayloadFakeHwElement", &info,
                                  static_cast<GTypeFlags>(0));
  }
  return type;
}

gboolean pluginInit(GstPlugin* plugin) {
  const char* list = g_getenv("PAYLOAD_FAKE_GST_FACTORIES");
  if (list == nullptr) return TRUE;
  gchar** names = g_strsplit(list, ",", -1);
  for (gchar** name = names; *name != nullptr; ++name) {
    if (**name != '\0') gst_element_register(plugin, *name, GST_RANK_NONE, fakeType());
  }
  g_strfreev(names);
  return TRUE;
}

}  // namespace

#define PACKAGE "payload_fake_hw"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, payloadfakehw,
                  "Placeholder hardware factories for tests", pluginInit, "1.0", "Proprietary",
                  "payload tests", "payload")
