#pragma once
// Algorithm names as the operator and the algorithm managers write them: loose comparison, the
// published JSON lists, and the cleaning of a name taken from a command.

#include <string>
#include <vector>

#include "SwString.h"

namespace ground_control {

// The ASCII letters and digits of `name`, lower-cased (CSRT_Tracking-Algo -> csrttrackingalgo).
std::string normalizeAlgoName_(const std::string& name);
// True when `a` has letters or digits and both normalise alike.
bool algoNameMatches_(const std::string& a, const std::string& b);
// Erases, keeping the order of the rest, every entry equal to `className` or matching it.
// Returns how many went.
std::size_t removeAlgoClass_(std::vector<std::string>& names, const char* className);
// ["a","b"] with JSON string escapes; bytes from 0x20 up (UTF-8 included) are copied as they are.
std::string toJsonArray_(const std::vector<std::string>& names);

// A name cut at its first NUL and trimmed of space, tab, CR and LF at both ends.
std::string sanitizeAlgoName(const SwString& name);
// The bytes for which isalnum holds, lower-cased.
std::string normalizeAlgoKey(const std::string& name);
// The entry of `names` that `name` names: the same text, else the first entry with the same
// letters and digits (normalizeAlgoKey); empty when none.
std::string findAlgoEntry(const std::vector<std::string>& names, const std::string& name);

}  // namespace ground_control
