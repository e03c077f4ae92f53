#include <stdexcept>
#include <string>

#include "tagweave/klv_codec.hpp"
#include "tagweave/misb_st0903.hpp"

namespace misb::st0903 {

namespace {
void requireGroup(const KLVSet& set, std::uint8_t group, const char* what) {
  if (set.group() != group) {
    throw std::invalid_argument(std::string(what) + ": set of group " +
                                std::to_string(set.group()) + ", expected " +
                                std::to_string(group));
  }
}
}  // namespace

std::vector<std::uint8_t> encode_vtarget_series(const std::vector<VTargetPack>& packs) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> element;
  for (const VTargetPack& pack : packs) {
    requireGroup(pack.set, tagweave::kGroupVTarget, "encode_vtarget_series");
    element.clear();
    tagweave::codec::appendBerOid(element, pack.target_id);
    pack.set.encodeItemsTo(element);
    tagweave::codec::appendBerLength(out, element.size());
    out.insert(out.end(), element.begin(), element.end());
  }
  return out;
}

std::vector<std::uint8_t> encode_algorithm_series(const std::vector<KLVSet>& sets) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> element;
  for (const KLVSet& set : sets) {
    requireGroup(set, tagweave::kGroupAlgorithm, "encode_algorithm_series");
    element.clear();
    set.encodeItemsTo(element);
    tagweave::codec::appendBerLength(out, element.size());
    out.insert(out.end(), element.begin(), element.end());
  }
  return out;
}

}  // namespace misb::st0903
