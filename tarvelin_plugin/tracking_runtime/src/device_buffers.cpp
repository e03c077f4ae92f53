#include "device_buffers.hpp"

#include "cuda_runtime_api.h"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom::buffers {

void release(const Member& member) {
  if (*member.pointer == nullptr) return;
  if (member.pinned)
    cudaFreeHost(*member.pointer);
  else
    cudaFree(*member.pointer);
  *member.pointer = nullptr;
}

bool ensure_group(std::initializer_list<Member> members, size_t* recorded_bytes, size_t bytes,
                  std::string* error) {
  bool complete = true;
  for (const Member& m : members) complete = complete && *m.pointer != nullptr;
  if (complete && *recorded_bytes >= bytes) return true;

  for (const Member& m : members) release(m);
  *recorded_bytes = 0;
  for (const Member& m : members) {
    const cudaError_t status =
        m.pinned ? cudaMallocHost(m.pointer, bytes) : cudaMalloc(m.pointer, bytes);
    if (status != cudaSuccess) {
      *m.pointer = nullptr;
      for (const Member& other : members) release(other);
      return detail::set_cuda_error(status, m.label, error);
    }
  }
  *recorded_bytes = bytes;
  return true;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom::buffers
