/*
 * Stores plugin configurations as text: JSON objects and arrays are kept readable, anything else
 * is wrapped in base64. Decoding applies the same isJsonObjectOrArray test as encoding to tell the
 * two forms apart, so both sides must keep using it. storedPluginConfigMember adds the case where
 * the configuration is a real JSON member rather than a string.
 */
#include "node_utility/StoredPluginConfig.hpp"

#include "SwCrypto.h"
#include "SwJsonDocument.h"
#include "SwJsonValue.h"
#include "SwString.h"

namespace node_utility {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trimBlanks(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

}  // namespace

bool isJsonObjectOrArray(const std::string& text) {
  const std::string trimmed = trimBlanks(text);
  // The cheap look first: most refused texts are not even shaped like one.
  if (trimmed.size() < 2) return false;
  if (!((trimmed.front() == '{' && trimmed.back() == '}') ||
        (trimmed.front() == '[' && trimmed.back() == ']'))) {
    return false;
  }
  SwJsonDocument document;
  SwString error;
  if (!document.loadFromJson(SwString(trimmed), error)) return false;
  return document.root().isObject() || document.root().isArray();
}

std::string encodeStoredPluginConfig(const std::string& text) {
  // The caller's text is returned, not the trimmed copy, so surrounding blanks survive.
  if (isJsonObjectOrArray(text)) return text;
  return SwCrypto::base64Encode(text.data(), text.size());
}

std::string decodeStoredPluginConfig(const std::string& stored) {
  // Base64 uses no braces or brackets, so an encoded text cannot be mistaken for JSON here.
  if (isJsonObjectOrArray(stored)) return stored;
  return SwString(stored).deBase64().toStdString();
}

std::string storedPluginConfigMember(const SwJsonValue& member) {
  if (member.isObject() || member.isArray()) return SwJsonDocument(member).toJson(false);
  if (member.isString()) return decodeStoredPluginConfig(member.stringValue());
  // Numbers, bools and null give an empty configuration.
  return std::string();
}

}  // namespace node_utility
