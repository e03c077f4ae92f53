// In-memory form of the JSON bloc protocol description: schema tables, compiled wire layouts,
// the typed value cache and the codec bound to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "device_linker/protocol_types.hpp"

class AppKalvoProtocol {
 public:
  // Limits that keep a hostile description file from exhausting memory or the stack.
  static constexpr size_t kMaxFileBytes = 8u * 1024u * 1024u;
  static constexpr int kMaxJsonDepth = 48;
  static constexpr int kMaxStructNesting = 8;
  static constexpr size_t kMaxItemsPerBloc = 1024;
  static constexpr size_t kMaxFieldsPerStruct = 256;

  struct ProtocolSchema {
    struct ClassId {
      uint8_t classCode = 0;
      uint8_t blocId = 0;
    };
    std::map<uint32_t, BlocDefinition> blocs;
    std::unordered_map<std::string, StructDefinition> declaredTypes;
    std::unordered_map<std::string, std::unique_ptr<CompiledTypeLayout>> compiledLayouts;
    SwMap<SwString, SwMap<SwString, SwMap<SwString, ClassId>>> blocIndex;
    SwMap<SwString, uint8_t> classCodes;
    SwMap<uint8_t, SwString> classNames;
    size_t anonymousTypeCounter = 0;
  };

  using ItemValues = std::unordered_map<std::string, SwAny>;

  struct ProtocolState {
    std::unordered_map<uint32_t, ItemValues> typedValues;  // bloc key -> item name -> value
  };

  struct EncodedBlocRaw {
    uint8_t classCode = 0;
    uint8_t blocId = 0;
    std::vector<uint8_t> raw;  // [class][id][payload]; empty when encoding failed
  };

  class ProtocolCodec {
   public:
    explicit ProtocolCodec(AppKalvoProtocol* owner) : protocol_(owner) {}
    EncodedBlocRaw encodeBlocRaw(ProtocolState& state, uint8_t classCode, uint8_t blocId,
                                 const SwMap<SwString, SwAny>& values) const;
    ItemValues decodeTypedBloc(uint8_t classCode, uint8_t blocId, const uint8_t* payload,
                               size_t size) const;

   private:
    AppKalvoProtocol* protocol_;
  };

  AppKalvoProtocol();
  ~AppKalvoProtocol();
  AppKalvoProtocol(const AppKalvoProtocol&) = delete;
  AppKalvoProtocol& operator=(const AppKalvoProtocol&) = delete;

  std::unique_ptr<ProtocolSchema> schema;
  std::unique_ptr<ProtocolState> state;
  std::unique_ptr<ProtocolCodec> codec;
  bool verbose = false;

  // Loading and registration.
  bool parseProtocolFile(const SwString& path, bool reset = true);
  void registerBloc(const BlocDefinition& def);
  const BlocDefinition* findBlocByNames(const SwString& className, const SwString& blocName,
                                        const SwString& category = SwString(),
                                        uint8_t* classCode = nullptr, uint8_t* blocId = nullptr);
  const BlocDefinition* getBlocDefinition(const SwString& className, const SwString& blocName,
                                          const SwString& category = SwString());
  SwList<SwString> getItemNames(const SwString& className, const SwString& blocName,
                                bool withSubKeys, const SwString& category = SwString());
  std::map<uint32_t, BlocDefinition> getAllBlocDefinitions() const;
  // Text of the first failure of the last load ("" after a success): why a file was refused.
  const std::string& lastError() const { return lastError_; }

  // Encoding and cache writes.
  EncodedBlocRaw encodeBlocRaw(uint8_t classCode, uint8_t blocId,
                               const SwMap<SwString, SwAny>& values);
  bool setItemValue(uint8_t classCode, uint8_t blocId, const SwString& key, const SwAny& value);
  bool setTypedItemValue(uint8_t classCode, uint8_t blocId, const SwString& key,
                         const SwAny& value);

  // Item, field and bit-field grammar.
  bool parseItemJson(const SwJsonObject& obj, ItemDefinition& item, const SwString& context);
  bool parseFieldDefinition(const SwJsonObject& obj, FieldDefinition& field,
                            const SwString& context);
  bool parseStructFields(const SwJsonValue& value, SwList<FieldDefinition>& fields,
                         const SwString& context);
  bool declareInlineStructType(const SwJsonValue& value, SwString& typeName, const SwString& hint);
  static void parseBitFieldJson(ItemDefinition& item, const SwJsonObject& obj);
  static SwString norm(const SwString& text);
  static int32_t parseIntAuto(const SwString& text, bool* ok = nullptr);
  static int32_t parseIntAuto(const SwJsonValue& value, bool* ok = nullptr);
  static bool parseBoolAuto(const SwJsonValue& value, bool defaultValue);

  // Type system and compiled layouts.
  static SwString canonType(const SwString& type);
  static int byteSizeForType(const SwString& type);
  SwString makeAnonymousTypeName(const SwString& hint);
  const CompiledTypeLayout* compileType(const TypeRef& ref);
  const CompiledTypeLayout* compileListType(const SwString& elementName);
  const CompiledTypeLayout* getOrCompileDeclaredType(const SwString& typeName,
                                                     const SwString& declaredType);
  bool bindItemDeclaredType(ItemDefinition& item);
  void finalizeBlocWireFormat(BlocDefinition& bloc) const;
  void mergeDynamicArraysByPattern(BlocDefinition& bloc);
  BlocDefinition makeReqCmdDef(uint8_t classCode);

  // Command effects.
  bool parseCommandEffectsJson(const SwJsonValue& value, SwList<CommandEffect>& effects) const;

  // Typed decoding of a received payload.
  ItemValues decodeTypedBloc(uint8_t classCode, uint8_t blocId,
                             const SwList<uint8_t>& payload) const;
  ItemValues decodeTypedBloc(uint8_t classCode, uint8_t blocId,
                             const std::vector<uint8_t>& payload) const;

  // Lookup and value access.
  const BlocDefinition* getBlocDefinition(uint8_t classCode, uint8_t blocId) const;
  SwString getClassName(uint8_t classCode) const;
  SwString getBlocName(uint8_t classCode, uint8_t blocId) const;
  ItemDefinition* findItemDef(uint8_t classCode, uint8_t blocId, const SwString& name);
  const ItemDefinition* findItemDef(uint8_t classCode, uint8_t blocId, const SwString& name) const;
  bool findRange(const ItemDefinition& item, const SwString& subName, int* firstBit,
                 int* lastBit) const;
  int findSingleBitPos(const ItemDefinition& item, const SwString& subName) const;
  bool hasBlocRole(uint8_t classCode, uint8_t blocId, BlocRole role) const;
  bool isStatusBloc(uint8_t classCode, uint8_t blocId) const;
  bool isCommandBloc(uint8_t classCode, uint8_t blocId) const;
  SwList<SwString> getItemNames(uint8_t classCode, uint8_t blocId, bool withSubKeys) const;
  SwAny getItemValue(uint8_t classCode, uint8_t blocId, const SwString& key,
                     bool* ok = nullptr) const;
  SwAny getTypedItemValue(uint8_t classCode, uint8_t blocId, const SwString& key,
                          bool* ok = nullptr) const;

  // Typed value cache and coercion.
  bool tryGetCachedTypedValue(uint8_t classCode, uint8_t blocId, const SwString& itemName,
                              SwAny& out) const;
  void cacheTypedValue(uint8_t classCode, uint8_t blocId, const SwString& itemName,
                       const SwAny& value);
  bool applyTypedValue(uint8_t classCode, uint8_t blocId, const ItemDefinition& item,
                       const SwAny& value);
  bool resolveTypedValue(uint8_t classCode, uint8_t blocId, const ItemDefinition& item,
                         SwAny& out) const;
  bool coerceValueForItem(const SwAny& value, const ItemDefinition& item, SwAny& out) const;

  // Number of values the encoder had to saturate at their wire type's limits.
  uint64_t saturatedValueCount() const { return saturatedCount_; }

  // Counts one value cut to its wire range and says so on the standard error stream:
  // "<tag> WARNING: <what> <detail>". Commands repeat many times a second, so each `what` (an
  // item or field) gets at most one line per kSaturationWarningPeriod; a line tells how many of
  // its values were saturated without a line since the previous one.
  void reportSaturation(const char* tag, const std::string& what, const std::string& detail) const;
  static constexpr std::chrono::milliseconds kSaturationWarningPeriod{1000};
  using WarningClock = std::function<std::chrono::steady_clock::time_point()>;
  // The clock of that period (tests); the steady clock by default.
  void setWarningClock(WarningClock clock) { warningClock_ = std::move(clock); }

 private:
  friend class ProtocolCodec;
  const BlocDefinition* ensureReqCmd_(uint8_t classCode, uint8_t blocId);
  bool loadDocument_(const SwString& path, const SwJsonObject& root, bool reset);
  bool parseClass_(const SwString& className, const SwJsonObject& cls, const SwString& path,
                   bool reset);
  bool parseCategory_(const SwString& className, uint8_t classCode, const SwJsonObject& cls,
                      const char* category, const SwString& path, bool reset);
  bool parseBloc_(const SwString& className, uint8_t classCode, const SwString& category,
                  BlocRole role, const SwString& blocName, const SwJsonObject& obj,
                  const SwString& path, bool reset);
  const CompiledTypeLayout* compileTypeGuarded_(const TypeRef& ref);
  bool fail_(const std::string& message);
  void log_(const char* fmt, ...) const;

  std::string lastError_;
  std::vector<std::string> compiling_;  // struct keys being compiled, to refuse self-reference
  int structNesting_ = 0;
  mutable uint64_t saturatedCount_ = 0;
  struct WarningGate {
    std::chrono::steady_clock::time_point next{};
    uint64_t heldBack = 0;
  };
  // One gate per item or field that ever saturated: bounded by the description.
  mutable std::unordered_map<std::string, WarningGate> saturationGates_;
  WarningClock warningClock_;
};
