#include "algo_names.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "SwJsonValue.h"

namespace ground_control {
namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr char kTrimmed[] = " \t\r\n";

}  // namespace

std::string normalizeAlgoName_(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(c)) out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

bool algoNameMatches_(const std::string& a, const std::string& b) {
  const std::string left = normalizeAlgoName_(a);
  return !left.empty() && left == normalizeAlgoName_(b);
}

std::size_t removeAlgoClass_(std::vector<std::string>& names, const char* className) {
  const std::string target(className ? className : "");
  const auto kept = std::remove_if(names.begin(), names.end(), [&](const std::string& entry) {
    return entry == target || algoNameMatches_(entry, target);
  });
  const auto removed = static_cast<std::size_t>(names.end() - kept);
  names.erase(kept, names.end());
  return removed;
}

std::string toJsonArray_(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('"');
    SwJsonValue::appendEscaped(out, names[i].data(), names[i].size());
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

std::string sanitizeAlgoName(const SwString& name) {
  std::string text(name);
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.erase(nul);
  const auto first = text.find_first_not_of(kTrimmed);
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

std::string normalizeAlgoKey(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

std::string findAlgoEntry(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& entry : names) {
    if (entry == name) return entry;
  }
  const std::string folded = normalizeAlgoKey(name);
  if (folded.empty()) return std::string();
  for (const std::string& entry : names) {
    if (normalizeAlgoKey(entry) == folded) return entry;
  }
  return std::string();
}

}  // namespace ground_control
