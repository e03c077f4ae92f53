// Registration of SimpleStabAlgo with the plugin loader, and the library's test seam.
#include <pluginlib/class_list_macros.hpp>

#include <cstring>

#include "SimpleStabAlgo.hpp"

PLUGINLIB_EXPORT_CLASS(SimpleStabAlgo, IAlgoPlugin)

extern "C" {

// The exit reason of the instance's last update, copied into `out` (at most `size` bytes with
// the terminator); false for another class.
__attribute__((visibility("default"))) bool simple_stab_test_last_reason(IAlgoPlugin* plugin,
                                                                         char* out, size_t size) {
  auto* algo = dynamic_cast<SimpleStabAlgo*>(plugin);
  if (algo == nullptr || out == nullptr || size == 0) return false;
  const std::string reason = algo->lastReason();
  std::strncpy(out, reason.c_str(), size - 1);
  out[size - 1] = '\0';
  return true;
}

// The next image or buffer allocation of this library fails once.
__attribute__((visibility("default"))) void simple_stab_test_fail_next_allocation() {
  simple_stab_internal::failNextAllocation();
}

__attribute__((visibility("default"))) bool simple_stab_test_fail_next_pass(IAlgoPlugin* plugin) {
  auto* algo = dynamic_cast<SimpleStabAlgo*>(plugin);
  if (algo == nullptr) return false;
  algo->failNextPass();
  return true;
}
}
