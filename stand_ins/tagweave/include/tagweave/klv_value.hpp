// A decoded KLV value tree: numbers, texts and nested sets, independent of any JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tagweave {

struct KlvValue {
  enum class Type { Null, Integer, Double, String, Object, Array };

  Type type = Type::Null;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string text;
  // Object members in the order they appeared on the wire; names are unique.
  std::vector<std::pair<std::string, KlvValue>> members;
  std::vector<KlvValue> elements;

  static KlvValue makeInteger(std::int64_t v) {
    KlvValue out;
    out.type = Type::Integer;
    out.integer = v;
    return out;
  }
  static KlvValue makeDouble(double v) {
    KlvValue out;
    out.type = Type::Double;
    out.number = v;
    return out;
  }
  static KlvValue makeString(std::string v) {
    KlvValue out;
    out.type = Type::String;
    out.text = std::move(v);
    return out;
  }
  static KlvValue makeObject() {
    KlvValue out;
    out.type = Type::Object;
    return out;
  }
  static KlvValue makeArray() {
    KlvValue out;
    out.type = Type::Array;
    return out;
  }

  bool isNumber() const { return type == Type::Integer || type == Type::Double; }
  double toDouble() const {
    return type == Type::Integer  ? static_cast<double>(integer)
           : type == Type::Double ? number
                                  : 0.0;
  }
  // Member lookup for objects; nullptr when absent.
  const KlvValue* find(const std::string& name) const {
    for (const auto& m : members) {
      if (m.first == name) return &m.second;
    }
    return nullptr;
  }
  bool contains(const std::string& name) const { return find(name) != nullptr; }
};

}  // namespace tagweave
