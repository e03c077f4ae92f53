// Definition records of the bloc protocol description: blocs, items, bit entries, inline
// struct types, compiled wire layouts and command effects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SwAny.h"
#include "SwList.h"
#include "SwMap.h"
#include "SwString.h"

namespace device_linker {

// How an automatically streamed status bloc is reported.
enum class StreamMode : uint8_t { Periodic = 0, NotifyOnNewValue = 1, NotifyOnDataChanged = 2 };

}  // namespace device_linker

// Category a bloc is listed under in the description.
enum class BlocRole : uint8_t { None = 0, Status = 1, Command = 2 };

enum class LayoutKind : int32_t {
  Primitive = 0,
  BitField = 1,
  Struct = 2,
  List = 3,
  String = 4,
  Bytes = 5
};

enum class EffectTriggerMode : uint8_t { Always = 0, OnCommandChange = 1, OnStatusDifference = 2 };

struct SingleBit {
  int32_t bit = 0;  // 0 = least significant bit of the item's raw value
  SwString name;
  SwString description;
};

struct BitsRange {
  int32_t firstBit = 0;
  int32_t lastBit = 0;  // inclusive
  SwString name;
  SwString description;
};

struct CompiledTypeLayout;

struct CompiledFieldLayout {
  SwString name;
  size_t byteSize = 0;
  bool variable = false;
  const CompiledTypeLayout* layout = nullptr;
};

struct CompiledTypeLayout {
  SwString name;
  LayoutKind kind = LayoutKind::Primitive;
  size_t byteSize = 0;
  bool variable = false;
  SwString primitive;  // lower-case primitive key for Primitive, BitField, String and Bytes
  SwList<CompiledFieldLayout> fields;
  const CompiledTypeLayout* element = nullptr;  // element layout of a List
};

struct TypeRef {
  SwString name;         // type key
  SwString listElement;  // key of the element struct when the reference is a List
};

struct FieldDefinition {
  SwString name;
  TypeRef type;
  SwString description;
  SwList<SingleBit> bits;
  SwList<BitsRange> ranges;
};

struct StructDefinition {
  SwString name;
  SwList<FieldDefinition> fields;
};

struct ItemDefinition {
  SwString type;          // canonical type name
  SwString declaredType;  // inline element struct of a List item
  double scaling = 1.0;   // physical = raw x scaling
  SwString name;
  SwString description;
  SwString unit;
  double min = -1e9;
  double max = 1e9;
  bool isBitfield = false;
  bool isString = false;
  bool isDynamicArray = false;
  SwString elementType;
  SwList<SingleBit> bits;
  SwList<BitsRange> ranges;
  const CompiledTypeLayout* layout = nullptr;  // owned by the schema
  SwAny value;                                 // fallback value when nothing is cached
};

struct PendingStatusEffect {
  uint8_t classCode = 0;
  uint8_t messageId = 0;
  SwList<SwString> keys;
  int32_t timeoutMs = 500;
  bool emitRefreshReqId = false;
};

struct ProtocolEffectTrigger {
  EffectTriggerMode mode = EffectTriggerMode::Always;
  bool hasStatus = false;
  uint8_t statusClassCode = 0;
  uint8_t statusMessageId = 0;
  SwList<SwString> keys;
  SwMap<SwString, SwString> commandExpect;
  SwMap<SwString, SwString> expect;
};

struct CommandEffect {
  ProtocolEffectTrigger trigger;
  SwList<PendingStatusEffect> pendingStatus;
};

struct BlocDefinition {
  SwString name;
  SwString description;
  uint8_t classCode = 0;
  uint8_t blocId = 0;
  BlocRole role = BlocRole::None;
  bool autoStream = false;
  device_linker::StreamMode streamMode = device_linker::StreamMode::Periodic;
  uint16_t streamPeriodMs = 0;
  bool variable = false;
  size_t fixedPayloadSize = 0;
  SwList<ItemDefinition> items;
  SwList<CommandEffect> effects;
};
