// Names the calling thread, so that top -H, ps -L and profilers show which component spends.
#pragma once

#include <pthread.h>

#include <string>

namespace node_utility {

// The kernel keeps 15 bytes of a thread's name: a longer name is cut there.
inline void nameCurrentThread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// "<what>/<last component of the namespace>", e.g. "render/camera0"; `what` alone in the root.
inline std::string threadName(const std::string& what, const std::string& ns) {
  const size_t slash = ns.find_last_of('/');
  const std::string last = slash == std::string::npos ? ns : ns.substr(slash + 1);
  return last.empty() ? what : what + "/" + last;
}

}  // namespace node_utility
