/*
 * Scans rule texts by hand with plain ASCII character tests, so the scanning itself does not
 * depend on the locale. One template finds the prefixed tokens, and replaceTokens then rebuilds
 * the text from the offsets of those matches. classifyLiteral runs the literal tests in a fixed
 * order and falls back to Expression when none fits. Nothing is remembered between calls.
 */
#include "text_scan.hpp"

#include <cstring>

#include "task_engine/utils.hpp"

namespace task_engine::detail {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isWord(char c) {
    return isDigit(c) || isLetter(c) || c == '_';
}

// Matches `literal` at `i` preceded by a word boundary, followed by a run accepted by `head`
// (first character) and `tail` (the rest) that ends at a word boundary.
template <class Head, class Tail>
std::vector<TokenMatch> findTokens(const std::string& text, const char* literal, Head head,
                                   Tail tail) {
    std::vector<TokenMatch> matches;
    const std::size_t length = std::strlen(literal);
    std::size_t i = 0;
    while (i + length <= text.size()) {
        // A word character just before the literal rules the match out: "xarg_1" holds no token.
        // Both literals start with a letter, so this one look back is the whole word boundary.
        if (text.compare(i, length, literal) != 0 || (i > 0 && isWord(text[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t end = i + length;
        if (end < text.size() && head(text[end])) {
            ++end;
            while (end < text.size() && tail(text[end])) {
                ++end;
            }
            // "arg_12x" stops at the x and is rejected. A shorter match need not be tried, since
            // "arg_1" would be followed by a word character too.
            if (end == text.size() || !isWord(text[end])) {
                matches.push_back({i, end, text.substr(i + length, end - i - length)});
                // Going on from the end keeps the matches in ascending order and free of overlap,
                // which replaceTokens relies on.
                i = end;
                continue;
            }
        }
        ++i;
    }
    return matches;
}

}  // namespace

std::vector<TokenMatch> findArgTokens(const std::string& text) {
    return findTokens(text, "arg_", isDigit, isDigit);
}

std::vector<TokenMatch> findParamTokens(const std::string& text) {
    return findTokens(
        text, "param:", [](char c) { return isLetter(c) || c == '_'; }, isWord);
}

// The matches must come from this same text, in order; otherwise match.begin - at would wrap
// around. For "arg_1+2" with the match [0, 5), prefix "a[" and suffix "]" the result is "a[1]+2".
std::string replaceTokens(const std::string& text, const std::vector<TokenMatch>& matches,
                          const char* prefix, const char* suffix) {
    std::string out;
    out.reserve(text.size() + matches.size() * 8);
    std::size_t at = 0;
    for (const auto& match : matches) {
        out.append(text, at, match.begin - at);
        out += prefix;
        out += match.group;
        out += suffix;
        at = match.end;
    }
    out.append(text, at, std::string::npos);
    return out;
}

bool isNumberLiteral(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto blanks = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    auto digits = [&] {
        const std::size_t start = i;
        while (i < n && isDigit(text[i])) ++i;
        return i - start;
    };
    blanks();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    // Digits on one side of the point are enough: "5." and ".5" pass, a lone "." does not.
    if (digits() > 0) {
        if (i < n && text[i] == '.') {
            ++i;
            digits();
        }
    } else {
        if (i >= n || text[i] != '.') return false;
        ++i;
        if (digits() == 0) return false;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    blanks();
    return i == n;
}

bool isIdentifier(const std::string& text) {
    if (text.empty() || !(isLetter(text[0]) || text[0] == '_')) {
        return false;
    }
    for (const char c : text) {
        if (!isWord(c)) return false;
    }
    return true;
}

namespace {

bool numberLiteralValue(const std::string& text, double& value) {
    if (!isNumberLiteral(text)) {
        return false;
    }
    // The grammar is checked first because strtod by itself also takes "inf", "nan" and trailing
    // text. The comparison is on the count of characters read, not on the value, so "0" succeeds.
    return utils::detail::strtodC(text.c_str(), value) > 0;
}

bool boolLiteralValue(const std::string& text, bool& value) {
    if (text == "true" || text == "false") {
        value = text == "true";
        return true;
    }
    return false;
}

bool isQuotedString(const std::string& text) {
    // The minimum of two keeps a lone quote from serving as both the opening and the closing one.
    return text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
           text.back() == text.front();
}

}  // namespace

bool looksLikeFunction(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text.compare(first, 8, "function") == 0) {
        return true;
    }
    return text.find("=>") != std::string::npos;
}

// The order matters: quotes are tested before functions, so "a => b" in quotes is a String
// although it holds an arrow. The output arguments are written just for their own kind.
LiteralKind classifyLiteral(const std::string& text, double& number, bool& boolean) {
    if (text.empty()) return LiteralKind::Empty;
    if (numberLiteralValue(text, number)) return LiteralKind::Number;
    if (boolLiteralValue(text, boolean)) return LiteralKind::Bool;
    if (isQuotedString(text)) return LiteralKind::String;
    if (looksLikeFunction(text)) return LiteralKind::Function;
    return LiteralKind::Expression;
}

// Needs a text of at least two characters, as isQuotedString ensures; substr(1) throws on an empty
// one.
std::string unescapeStringLiteral(const std::string& text) {
    const std::string inner = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        // A backslash at the very end has nothing to escape and is copied as it is.
        if (c != '\\' || i + 1 == inner.size()) {
            out.push_back(c);
            continue;
        }
        // The escaped character is consumed here, so in \\n the second backslash cannot start an
        // escape of its own: the result is a backslash and an n.
        const char next = inner[++i];
        switch (next) {
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '"':
            case '\'':
            case '\\':
                out.push_back(next);
                break;
            default:
                out.push_back('\\');
                out.push_back(next);
                break;
        }
    }
    return out;
}

}  // namespace task_engine::detail
