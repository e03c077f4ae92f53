#pragma once
// SwJsonDocument: one root value with the JSON reader and writer.
//
// Reader: JSON with a trailing comma accepted before '}' or ']', the last of duplicated keys
// kept, and quoted strings whose whole text is true/false/null or a plain number retyped into
// that value. The first error is reported as
//   <message> (index <n>) near "<up to 20 bytes before and 20 from the index>"
// Writer: members in byte-wise key order, ", " never used, ": " after keys, two spaces per
// level when indented. With a non-empty key every Bool/Integer/Double/String value is written
// as AES ciphertext and read back with the same key.

#include <cstddef>
#include <string>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "SwString.h"

class SwJsonDocument {
 public:
    // Nesting deeper than this is reported as "Maximum JSON nesting depth exceeded".
    static constexpr int kMaxDepth = 512;

    SwJsonDocument() = default;
    explicit SwJsonDocument(const SwJsonValue& root) : root_(root) {}
    explicit SwJsonDocument(SwJsonValue&& root) : root_(std::move(root)) {}
    explicit SwJsonDocument(const SwJsonObject& object) : root_(object) {}
    explicit SwJsonDocument(const SwJsonArray& array) : root_(array) {}

    const SwJsonValue& root() const { return root_; }
    SwJsonValue& root() { return root_; }
    void setRoot(const SwJsonValue& root) { root_ = root; }
    void setRoot(SwJsonValue&& root) { root_ = std::move(root); }
    void setObject(const SwJsonObject& object) { root_ = SwJsonValue(object); }
    void setArray(const SwJsonArray& array) { root_ = SwJsonValue(array); }
    bool isObject() const { return root_.isObject(); }
    bool isArray() const { return root_.isArray(); }
    bool isNull() const { return root_.isNull(); }

    // A copy of the root object; for another root, one stderr line and an empty object.
    SwJsonObject object() const;
    // A copy of the root array, or an empty array.
    SwJsonArray array() const;

    // Reads a whole document into the root. False with `error` set on failure.
    bool loadFromJson(const SwString& text, SwString& error, const SwString& key = SwString());
    // Convenience: parses `text`, error text (if any) into *error.
    static SwJsonDocument fromJson(const SwString& text, SwString* error = nullptr,
                                   const SwString& key = SwString());
    // The root's text.
    SwString toJson(bool indented = false, const SwString& key = SwString()) const;

    // Single steps of the reader; the cursor is a byte index into `text`.
    SwJsonValue parseJson(const SwString& text, std::size_t& index, const SwString& key,
                          SwString& error) const;
    SwString parseString(const SwString& text, std::size_t& index, SwString& error) const;
    SwJsonValue parseNumber(const SwString& text, std::size_t& index, SwString& error) const;
    SwJsonValue parseArray(const SwString& text, std::size_t& index, const SwString& key,
                           SwString& error) const;
    unsigned int parseUnicodeEscapeSequence(const SwString& text, std::size_t& index,
                                            SwString& error) const;
    // Records the report unless `error` already holds one.
    void reportError(SwString& error, const SwString& text, std::size_t index,
                     const std::string& message) const;

    // Appends the text of `value` to `out`; depth sets the indentation of the indented form.
    void generateJson(const SwJsonValue& value, SwString& out, bool indented, int depth,
                      const SwString& key) const;

 private:
    SwJsonValue root_;
};

// Equal when the compact texts of the two roots are byte-identical.
bool operator==(const SwJsonDocument& a, const SwJsonDocument& b);
inline bool operator!=(const SwJsonDocument& a, const SwJsonDocument& b) {
    return !(a == b);
}
