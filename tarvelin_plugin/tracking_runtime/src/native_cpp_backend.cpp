#include "tracking_runtime/native_cpp_backend.hpp"

namespace brisal_tracker::tracking_runtime::parameter::atom {

tracker::atom::NativeCppBackend::Config parameters() { return {}; }

}  // namespace brisal_tracker::tracking_runtime::parameter::atom
