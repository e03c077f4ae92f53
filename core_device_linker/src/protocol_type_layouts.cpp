// Protocol description model: the type system and the compiled wire layouts of types and blocs.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "device_linker/app_kalvo_protocol.hpp"
#include "protocol_internal.hpp"
#include "sw_compat.hpp"

using dl::toKey;

namespace {

bool isAllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Value of a run of decimal digits when it lies in 1..64, else 0 (no overflow on long runs).
int bitCountOf(const std::string& digits) {
  if (!isAllDigits(digits)) return 0;
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  if (digits.size() - i > 2) return 0;
  const int n = std::atoi(digits.c_str() + i);
  return (n >= 1 && n <= 64) ? n : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Type system and compiled layouts

SwString AppKalvoProtocol::canonType(const SwString& type) {
  const std::string t = dl::upper(dl::trim(dl::str(type)));
  static const std::pair<const char*, const char*> kTable[] = {
      {"UINT8", "UInt8"},     {"U8", "UInt8"},
      {"BYTE", "UInt8"},      {"INT8", "Int8"},
      {"I8", "Int8"},         {"CHAR", "Int8"},
      {"UINT16", "UInt16"},   {"U16", "UInt16"},
      {"INT16", "Int16"},     {"I16", "Int16"},
      {"UINT32", "UInt32"},   {"U32", "UInt32"},
      {"INT32", "Int32"},     {"I32", "Int32"},
      {"UINT64", "UInt64"},   {"U64", "UInt64"},
      {"INT64", "Int64"},     {"I64", "Int64"},
      {"FLOAT32", "Float32"}, {"FLOAT", "Float32"},
      {"F32", "Float32"},     {"BITFIELD8", "BitField8"},
      {"BF8", "BitField8"},   {"BITFIELD16", "BitField16"},
      {"BF16", "BitField16"}, {"BITFIELD24", "BitField24"},
      {"BF24", "BitField24"}, {"BITFIELD32", "BitField32"},
      {"BF32", "BitField32"}, {"BITFIELD", "BitField8"},
      {"BIT", "BitField8"},   {"BITS", "BitField8"},
      {"STRING", "String"},   {"STR", "String"},
      {"BYTES", "Bytes"}};
  for (const auto& [spelling, canon] : kTable) {
    if (t == spelling) return SwString(canon);
  }
  for (const char* prefix : {"BITFIELD", "BF"}) {
    const size_t n = std::char_traits<char>::length(prefix);
    if (t.size() > n && t.compare(0, n, prefix) == 0 && bitCountOf(t.substr(n)) > 0) {
      return SwString("BitField" + t.substr(n));
    }
  }
  return type;
}

int AppKalvoProtocol::byteSizeForType(const SwString& type) {
  const std::string t = dl::normStr(dl::str(type));
  if (t == "uint8" || t == "int8" || t == "bitfield" || t == "bitfield8") return 1;
  if (t == "bitfield16" || t == "uint16" || t == "int16") return 2;
  if (t == "bitfield24") return 3;
  if (t == "bitfield32" || t == "uint32" || t == "int32" || t == "float32" || t == "float")
    return 4;
  if (t == "uint64" || t == "int64") return 8;
  if (t == "string" || t == "bytes") return -1;
  if (t.size() > 8 && t.compare(0, 8, "bitfield") == 0) {
    const int n = bitCountOf(t.substr(8));
    if (n > 0) return (n + 7) / 8;
  }
  return 0;
}

SwString AppKalvoProtocol::makeAnonymousTypeName(const SwString& hint) {
  std::string sanitized = dl::str(hint);
  for (char& c : sanitized) {
    const unsigned char u = static_cast<unsigned char>(c);
    c = std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  const size_t n = schema->anonymousTypeCounter++;
  std::string name = "__inline_struct_" + std::to_string(n);
  if (!sanitized.empty()) name += "_" + sanitized;
  return SwString(name);
}

const CompiledTypeLayout* AppKalvoProtocol::compileType(const TypeRef& ref) {
  if (!dl::str(ref.listElement).empty()) return compileListType(ref.listElement);
  const std::string key = toKey(ref.name);
  if (key.empty()) return nullptr;
  auto cached = schema->compiledLayouts.find(key);
  if (cached != schema->compiledLayouts.end()) return cached->second.get();
  auto store = [this, &key](std::unique_ptr<CompiledTypeLayout> layout) {
    const CompiledTypeLayout* p = layout.get();
    schema->compiledLayouts[key] = std::move(layout);
    return p;
  };
  if (key == "bytes") {
    auto l = std::make_unique<CompiledTypeLayout>();
    l->name = SwString(key);
    l->kind = LayoutKind::Bytes;
    l->variable = true;
    l->primitive = SwString("bytes");
    return store(std::move(l));
  }
  const SwString canon = canonType(ref.name);
  const std::string ckey = toKey(canon);
  const int size = byteSizeForType(canon);
  if (ckey == key || key == "string") {
    if (ckey == "string") {
      auto l = std::make_unique<CompiledTypeLayout>();
      l->name = SwString(key);
      l->kind = LayoutKind::String;
      l->variable = true;
      l->primitive = SwString("string");
      return store(std::move(l));
    }
    if (ckey.rfind("bitfield", 0) == 0) {
      if (size <= 0) return nullptr;
      auto l = std::make_unique<CompiledTypeLayout>();
      l->name = SwString(key);
      l->kind = LayoutKind::BitField;
      l->byteSize = static_cast<size_t>(size);
      l->primitive = SwString(key);
      return store(std::move(l));
    }
    if (size > 0) {
      auto l = std::make_unique<CompiledTypeLayout>();
      l->name = SwString(key);
      l->kind = LayoutKind::Primitive;
      l->byteSize = static_cast<size_t>(size);
      l->primitive = SwString(key);
      return store(std::move(l));
    }
  }
  auto decl = schema->declaredTypes.find(key);
  if (decl == schema->declaredTypes.end()) return nullptr;
  // A struct reaching itself through its fields would recurse without end: refuse it.
  if (std::find(compiling_.begin(), compiling_.end(), key) != compiling_.end()) {
    return fail_("struct type '" + key + "' refers to itself"), nullptr;
  }
  const StructDefinition def = decl->second;
  compiling_.push_back(key);
  auto l = std::make_unique<CompiledTypeLayout>();
  l->name = def.name;
  l->kind = LayoutKind::Struct;
  bool ok = true;
  for (const FieldDefinition& f : def.fields) {
    const CompiledTypeLayout* fl = compileType(f.type);
    if (!fl) {
      ok = false;
      break;
    }
    l->fields.push_back(CompiledFieldLayout{f.name, fl->byteSize, fl->variable, fl});
    if (fl->variable)
      l->variable = true;
    else
      l->byteSize += fl->byteSize;
  }
  compiling_.pop_back();
  if (!ok) return nullptr;
  return store(std::move(l));
}

const CompiledTypeLayout* AppKalvoProtocol::compileListType(const SwString& elementName) {
  const std::string ekey = toKey(elementName);
  if (ekey.empty()) return nullptr;
  const std::string key = "list<" + ekey + ">";
  auto cached = schema->compiledLayouts.find(key);
  if (cached != schema->compiledLayouts.end()) return cached->second.get();
  TypeRef ref;
  ref.name = SwString(ekey);
  const CompiledTypeLayout* element = compileType(ref);
  if (!element || element->variable || element->byteSize == 0) return nullptr;
  auto l = std::make_unique<CompiledTypeLayout>();
  l->name = SwString(key);
  l->kind = LayoutKind::List;
  l->variable = true;
  l->element = element;
  const CompiledTypeLayout* p = l.get();
  schema->compiledLayouts[key] = std::move(l);
  return p;
}

const CompiledTypeLayout* AppKalvoProtocol::getOrCompileDeclaredType(const SwString& typeName,
                                                                     const SwString& declaredType) {
  if (dl::normStr(dl::str(typeName)) == "list") return compileListType(declaredType);
  TypeRef ref;
  ref.name = SwString(toKey(typeName));
  return compileType(ref);
}

bool AppKalvoProtocol::bindItemDeclaredType(ItemDefinition& item) {
  if (item.isDynamicArray && dl::normStr(dl::str(item.elementType)) == "uint8") {
    item.layout = getOrCompileDeclaredType(SwString("Bytes"), SwString());
  } else {
    item.layout = getOrCompileDeclaredType(item.type, item.declaredType);
  }
  return item.layout != nullptr;
}

void AppKalvoProtocol::finalizeBlocWireFormat(BlocDefinition& bloc) const {
  if (bloc.items.empty()) {
    bloc.variable = false;
    bloc.fixedPayloadSize = 0;
    return;
  }
  bool variable = false;
  size_t size = 0;
  for (ItemDefinition& item : bloc.items) {
    item.type = canonType(item.type);
    if (item.layout) {
      if (item.layout->variable)
        variable = true;
      else
        size += item.layout->byteSize;
    } else if (item.isDynamicArray && dl::normStr(dl::str(item.elementType)) == "uint8") {
      variable = true;
    } else {
      const int s = byteSizeForType(item.type);
      if (s < 0)
        variable = true;
      else
        size += static_cast<size_t>(s);
    }
  }
  bloc.variable = variable;
  bloc.fixedPayloadSize = variable ? 0 : size;
}

void AppKalvoProtocol::mergeDynamicArraysByPattern(BlocDefinition& bloc) {
  auto isUInt8 = [](const ItemDefinition& it) {
    return dl::normStr(dl::str(canonType(it.type))) == "uint8";
  };
  auto endsWith = [](const std::string& s, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
  };
  bool merged = true;
  while (merged) {
    merged = false;
    for (size_t i = 0; i < bloc.items.size() && !merged; ++i) {
      const std::string& ni = dl::str(bloc.items[i].name);
      if (ni.size() <= 2 || !endsWith(ni, "(0)") || !isUInt8(bloc.items[i])) continue;
      const std::string base = ni.substr(0, ni.size() - 3);
      for (size_t j = 0; j < bloc.items.size(); ++j) {
        if (j == i) continue;
        const std::string& nj = dl::str(bloc.items[j].name);
        if (nj.size() <= 4 || !endsWith(nj, "(N-1)") || !isUInt8(bloc.items[j])) continue;
        if (dl::normStr(nj.substr(0, nj.size() - 5)) != dl::normStr(base)) continue;
        ItemDefinition item;
        item.type = SwString("Bytes");
        item.isDynamicArray = true;
        item.elementType = SwString("UInt8");
        item.name = SwString(base);
        item.description = SwString("Dynamic array of " + base);
        item.layout = getOrCompileDeclaredType(SwString("Bytes"), SwString());
        bloc.items.removeAt(std::max(i, j));
        bloc.items.removeAt(std::min(i, j));
        bloc.items.push_back(item);
        merged = true;
        break;
      }
    }
  }
}

BlocDefinition AppKalvoProtocol::makeReqCmdDef(uint8_t classCode) {
  BlocDefinition def;
  def.name = SwString("REQCMD");
  def.description = SwString("Request one or more bloc IDs");
  def.classCode = classCode;
  def.blocId = 0x40;
  def.role = BlocRole::Command;
  ItemDefinition item;
  item.name = SwString("REQID");
  item.description = SwString("Requested bloc ID");
  item.type = SwString("Bytes");
  item.isDynamicArray = true;
  item.elementType = SwString("UInt8");
  item.layout = getOrCompileDeclaredType(SwString("Bytes"), SwString());
  def.items.push_back(item);
  finalizeBlocWireFormat(def);
  return def;
}
