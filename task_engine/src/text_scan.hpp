#pragma once

// Internal to the task engine library: the few patterns of rule texts, scanned by hand (they
// run for every expression of a rule file; std::regex is slow and its headers noisy).

#include <cstddef>
#include <string>
#include <vector>

namespace task_engine::detail {

// A match of "\barg_([0-9]+)\b" or "\bparam:([a-zA-Z_][a-zA-Z0-9_]*)\b" (ECMAScript word
// boundaries): the whole token [begin, end) and its group.
struct TokenMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string group;
};

std::vector<TokenMatch> findArgTokens(const std::string& text);
std::vector<TokenMatch> findParamTokens(const std::string& text);

// `text` with every match replaced by prefix + group + suffix.
std::string replaceTokens(const std::string& text, const std::vector<TokenMatch>& matches,
                          const char* prefix, const char* suffix);

// "^[ \t]*[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?[ \t]*$"
bool isNumberLiteral(const std::string& text);

// "^[a-zA-Z_][a-zA-Z0-9_]*$"
bool isIdentifier(const std::string& text);

// What a rule's text is, for the literals that need no script. `number` is set for Number (read
// in the C locale), `boolean` for Bool ("true" or "false").
enum class LiteralKind { Empty, Number, Bool, String, Function, Expression };
LiteralKind classifyLiteral(const std::string& text, double& number, bool& boolean);

// "function" after leading white space, or an arrow anywhere.
bool looksLikeFunction(const std::string& text);

// The text between the quotes of a string literal, with \n \r \t \" \' \\ unescaped; any other
// escape stays as written.
std::string unescapeStringLiteral(const std::string& text);

}  // namespace task_engine::detail
