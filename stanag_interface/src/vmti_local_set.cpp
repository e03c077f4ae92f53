#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "stanag_interface/vmti.hpp"
#include "tagweave/misb_st0903.hpp"

namespace stanag_interface::vmti {

namespace {

namespace st0903 = misb::st0903;

void addNumber(KLVSet& set, const KlvKey& key, double value) {
  set.add(std::make_shared<KLVLeaf>(key, value, true));
}

void addText(KLVSet& set, const KlvKey& key, const std::string& text) {
  set.add(
      std::make_shared<KLVBytes>(key, std::vector<std::uint8_t>(text.begin(), text.end()), true));
}

// One VTarget pack per target. Items 7 (share of the box's pixels that are target pixels: the
// frame has the share of the frame the box covers), 103 (a GML schema) and 104 (a UUID track id;
// the target id already is the tracker number) are not written: the frame has no value of
// their kind.
std::vector<std::uint8_t> encodeVTargetSeries(const std::vector<domain::VmtiTarget>& targets) {
  std::vector<st0903::VTargetPack> packs;
  packs.reserve(targets.size());
  for (const domain::VmtiTarget& t : targets) {
    st0903::VTargetPack pack;
    pack.target_id = t.target_id;
    addNumber(pack.set, st0903::VTARGET_CENTROID, static_cast<double>(t.centroid_pixel));
    addNumber(pack.set, st0903::VTARGET_BBOX_TOP_LEFT_PIXEL,
              static_cast<double>(t.bbox_top_left_pixel));
    addNumber(pack.set, st0903::VTARGET_BBOX_BOTTOM_RIGHT_PIXEL,
              static_cast<double>(t.bbox_bottom_right_pixel));
    addNumber(pack.set, st0903::VTARGET_CENTROID_ROW, t.centroid_row);
    addNumber(pack.set, st0903::VTARGET_CENTROID_COLUMN, t.centroid_column);
    addNumber(pack.set, st0903::VTARGET_ALGORITHM_ID, t.algorithm_id);
    addNumber(pack.set, st0903::VTARGET_CONFIDENCE_LEVEL, t.confidence);
    if (!t.object_text.empty()) {
      // The standard's VObject is a local set: the object text is its Ontology Class.
      KLVSet object(false, tagweave::kGroupVObject);
      addText(object, st0903::VOBJECT_ONTOLOGY_CLASS, t.object_text);
      pack.set.add(std::make_shared<KLVNestedSet>(st0903::VTARGET_VOBJECT, object));
    }
    packs.push_back(std::move(pack));
  }
  return st0903::encode_vtarget_series(packs);
}

// One algorithm set per algorithm. The version is a mandatory item of the set (decoders refuse a
// set without it): "0" stands for a producer that has no version text. Tag 5 is the standard's
// number of frames, not a confidence: not written.
std::vector<std::uint8_t> encodeAlgorithmSeries(
    const std::vector<domain::VmtiAlgorithm>& algorithms) {
  std::vector<KLVSet> sets;
  sets.reserve(algorithms.size());
  for (const domain::VmtiAlgorithm& a : algorithms) {
    KLVSet set(false, tagweave::kGroupAlgorithm);
    addNumber(set, st0903::ALGORITHM_ID, a.id);
    addText(set, st0903::ALGORITHM_NAME, a.name);
    addText(set, st0903::ALGORITHM_VERSION,
            a.version.empty() ? std::string(kUnknownAlgorithmVersion) : a.version);
    sets.push_back(std::move(set));
  }
  return st0903::encode_algorithm_series(sets);
}

}  // namespace

KLVSet buildVmtiLocalSet(const domain::PlatformState& state,
                         const std::optional<domain::VmtiFrame>& frame) {
  KLVSet set(false, tagweave::kGroupVmti);
  addNumber(set, st0903::VMTI_LS_VERSION, kVmtiLsVersion);
  addNumber(set, st0903::VMTI_TOTAL_TARGETS_DETECTED, frame ? frame->total_targets_detected : 0);
  addNumber(set, st0903::VMTI_NUM_TARGETS_REPORTED, frame ? frame->num_targets_reported : 0);
  addNumber(set, st0903::VMTI_FRAME_WIDTH, frame ? frame->width : state.frame.width);
  addNumber(set, st0903::VMTI_FRAME_HEIGHT, frame ? frame->height : state.frame.height);
  addText(set, st0903::VMTI_SYSTEM_NAME, state.vmti_system_name);
  addText(set, st0903::VMTI_SOURCE_SENSOR, state.vmti_source_sensor);
  // Left out when the picture carries no field of view.
  if (std::isfinite(state.sensor_hfov_deg)) {
    addNumber(set, st0903::VMTI_HORIZONTAL_FOV, state.sensor_hfov_deg);
  }
  if (std::isfinite(state.sensor_vfov_deg)) {
    addNumber(set, st0903::VMTI_VERTICAL_FOV, state.sensor_vfov_deg);
  }
  if (frame) {
    std::vector<std::uint8_t> targets = encodeVTargetSeries(frame->targets);
    if (!targets.empty()) {
      set.add(std::make_shared<KLVBytes>(st0903::VMTI_VTARGET_SERIES, std::move(targets), true));
    }
    std::vector<std::uint8_t> algorithms = encodeAlgorithmSeries(frame->algorithms);
    if (!algorithms.empty()) {
      set.add(
          std::make_shared<KLVBytes>(st0903::VMTI_ALGORITHM_SERIES, std::move(algorithms), true));
    }
  }
  return set;
}

}  // namespace stanag_interface::vmti
