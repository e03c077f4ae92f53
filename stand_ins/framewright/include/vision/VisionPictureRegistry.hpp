// Process-wide picture registries, one per namespace. A registered picture is found by its id
// while someone holds it; ids of a namespace increase from 1 and are never reused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vision/VisionPicture.hpp"

namespace vision {

class VisionPictureRegistry {
 public:
  // The registry of `ns` ("" and "/" name the root; "cam0", "/cam0" and "/cam0/" are one).
  static VisionPictureRegistry& instance(const std::string& ns);
  static std::string normalizeNamespace(const std::string& ns);

  // Registers the picture and returns its new id (0 for an empty pointer).
  uint64_t add(std::shared_ptr<VisionPicture> picture);
  // The picture of `id`, empty when unknown, purged or no longer held by anyone.
  std::shared_ptr<VisionPicture> get(uint64_t id) const;
  // A detached full copy of the picture of `id`, empty when unknown.
  std::shared_ptr<VisionPicture> cloneDetachedAuto(uint64_t id) const;
  // Forgets every registered id; later ids keep increasing.
  void purgeAll();

  // Pictures that no pool owns (host copies, clones) are also held by the registry for the last
  // `count` such registrations, so that a producer may publish and forget them. Default 16.
  void setRetainedUnpooledCount(uint32_t count);

  const std::string& name() const { return name_; }
  // Ids currently mapped (expired entries are pruned lazily).
  size_t size() const;

  VisionPictureRegistry(const VisionPictureRegistry&) = delete;
  VisionPictureRegistry& operator=(const VisionPictureRegistry&) = delete;

 private:
  explicit VisionPictureRegistry(std::string name);
  ~VisionPictureRegistry();
  struct Impl;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vision
