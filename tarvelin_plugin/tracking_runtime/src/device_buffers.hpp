// Buffer groups of the GPU classes: a group is reused while every member exists and its
// recorded size covers the need, and otherwise freed and allocated anew as a whole, so buffers
// only grow and a failed group leaves nothing half-allocated.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace brisal_tracker::tracking_runtime::tracker::atom::buffers {

struct Member {
  void** pointer;     // the member's pointer, e.g. reinterpret_cast<void**>(&impl.labels)
  bool pinned;        // cudaMallocHost/cudaFreeHost instead of cudaMalloc/cudaFree
  const char* label;  // failure text before ": <CUDA error text>"
};

// Ensures `bytes` per member. On an allocation failure every member of the group is freed, the
// recorded size is 0 and `error` reads "<label>: <CUDA error text>".
bool ensure_group(std::initializer_list<Member> members, size_t* recorded_bytes, size_t bytes,
                  std::string* error);

// Frees one member (device or pinned) and clears its pointer; null is fine.
void release(const Member& member);

template <typename T>
void** slot(T** pointer) {
  return reinterpret_cast<void**>(pointer);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom::buffers
