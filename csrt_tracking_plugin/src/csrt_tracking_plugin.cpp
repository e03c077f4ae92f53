// Registration of CSRTTrackingAlgo with the plugin loader, and the library's test seam.
#include <pluginlib/class_list_macros.hpp>

#include "CSRTTrackingAlgo.hpp"

// Lets the loader create the class by name through its IAlgoPlugin base.
PLUGINLIB_EXPORT_CLASS(CSRTTrackingAlgo, IAlgoPlugin)

extern "C" {

// Exported with C linkage and default visibility, so a test can find it by its plain name in the
// loaded library.
__attribute__((visibility("default"))) bool csrt_tracking_test_snapshot(IAlgoPlugin* plugin,
                                                                        CsrtTestSnapshot* out) {
  // The cast yields null for a null pointer as well as for another plugin type.
  auto* algo = dynamic_cast<CSRTTrackingAlgo*>(plugin);
  if (algo == nullptr || out == nullptr) return false;
  algo->snapshot(*out);
  return true;
}

__attribute__((visibility("default"))) bool csrt_tracking_test_set_clock(
    IAlgoPlugin* plugin, int64_t (*source)(void* context), void* context) {
  auto* algo = dynamic_cast<CSRTTrackingAlgo*>(plugin);
  if (algo == nullptr) return false;
  algo->setClockSource(source, context);
  return true;
}
}
