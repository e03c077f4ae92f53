// JSON writer: values to text, compact or indented, strings and scalars encrypted on request.
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"

#include "sw_json_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

using sw_json_detail::formatFixed6;
using sw_json_detail::kEscape;
using sw_json_detail::kFixedBufferSize;
using sw_json_detail::saturateToInt64;

namespace {

// Decimal text of v into buf (at least 24 bytes); returns the length.
std::size_t formatInt64(char* buf, std::int64_t v) {
    // A 64-bit integer needs at most 20 characters, sign included, so 24 bytes cannot run out and
    // the error code need not be read. No NUL is written; callers must use the returned length.
    auto r = std::to_chars(buf, buf + 24, v);
    return static_cast<std::size_t>(r.ptr - buf);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Holds the state of one writing run. Between calls, len_ counts the text written so far, cap_
// equals out_.size() and p_ points at out_[0]; bytes from len_ up to cap_ are filler.
class Writer {
 public:
    // Writes straight into the output's buffer, grown by doubling; finish() trims it.
    Writer(std::string& out, bool indented, const SwString& key)
        : out_(out), len_(out.size()), indented_(indented), key_(key) {
        // Text already in the output stays, because writing starts at len_. An empty string with a
        // small capacity is opened to 256 bytes, so short documents need no further growth.
        out_.resize(std::max<std::size_t>(out_.capacity(), len_ + 256));
        p_ = &out_[0];
        cap_ = out_.size();
    }
    // Must follow the last write: until then the string is longer than its text and ends in filler
    // bytes.
    void finish() { out_.resize(len_); }

    // Recurses through containers. depth is the level of the line on which v starts, so members go
    // to depth + 1 and the closing bracket returns to depth. Indented at depth 0, an object with
    // one member a = 1 becomes an opening brace, a line with two spaces and "a": 1, and a brace at
    // the margin.
    void write(const SwJsonValue& v, int depth) {
        switch (v.type()) {
            case SwJsonValue::Null:
                put("null", 4);
                return;
            case SwJsonValue::Bool:
            case SwJsonValue::Integer:
            case SwJsonValue::Double:
                scalar(v);
                return;
            case SwJsonValue::String:
                if (key_.empty()) {
                    quoted(v.stringValue().data(), v.stringValue().size());
                } else {
                    // The raw text is encrypted before escaping, so decryption gives back the
                    // original bytes. The base64 result still passes through quoted() to get its
                    // quotation marks.
                    const SwString cipher = SwString(v.stringValue()).encryptAES(key_);
                    quoted(cipher.data(), cipher.size());
                }
                return;
            case SwJsonValue::Object: {
                const SwJsonObject& obj = v.toObject();
                // Returning here keeps an empty object on one line, since open() and close() would
                // put line breaks between the braces when indenting.
                if (obj.empty()) {
                    put("{}", 2);
                    return;
                }
                open('{');
                bool first = true;
                for (const auto& member : obj) {
                    separator(first, depth + 1);
                    // Member names are written in clear even when a key is given.
                    quoted(member.first.data(), member.first.size());
                    // The space after the colon appears in compact output too, while compact
                    // commas have none: {"a": 1,"b": 2}.
                    put(": ", 2);
                    write(member.second, depth + 1);
                }
                close('}', depth);
                return;
            }
            case SwJsonValue::Array: {
                const SwJsonArray& arr = v.toArray();
                if (arr.empty()) {
                    put("[]", 2);
                    return;
                }
                open('[');
                bool first = true;
                for (const auto& element : arr) {
                    separator(first, depth + 1);
                    write(element, depth + 1);
                }
                close(']', depth);
                return;
            }
        }
    }

 private:
    void ensure(std::size_t n) {
        // With cap_ 256, len_ 250 and n 10, the need is 260, so the string grows to 512. Doubling
        // keeps the number of reallocations low; the second argument of max covers a single piece
        // larger than that.
        if (len_ + n <= cap_) return;
        out_.resize(std::max(cap_ * 2, len_ + n));
        // resize may move the buffer, so a pointer derived from p_ before ensure() must not be
        // used after it.
        p_ = &out_[0];
        cap_ = out_.size();
    }
    void put(char c) {
        ensure(1);
        p_[len_++] = c;
    }
    void put(const char* s, std::size_t n) {
        ensure(n);
        std::memcpy(p_ + len_, s, n);
        len_ += n;
    }
    void indent(int level) {
        const std::size_t n = static_cast<std::size_t>(level) * 2;
        ensure(n);
        std::memset(p_ + len_, ' ', n);
        len_ += n;
    }
    void open(char c) {
        put(c);
        if (indented_) put('\n');
    }
    // Runs before each member, not after, so no comma can trail the last one. The caller's flag is
    // cleared here, which makes the next call write the comma.
    void separator(bool& first, int level) {
        if (!first) {
            if (indented_) {
                put(",\n", 2);
            } else {
                put(',');
            }
        }
        first = false;
        if (indented_) indent(level);
    }
    void close(char c, int depth) {
        if (indented_) {
            put('\n');
            indent(depth);
        }
        put(c);
    }
    // Aligned: its loop ran 6 % slower (the whole configuration's writing) when unrelated code
    // moved it by 16 bytes.
    __attribute__((aligned(64))) void quoted(const char* data, std::size_t size) {
        // Worst case: every byte becomes a six-byte escape.
        ensure(size * 6 + 2);
        // Taken after ensure(), which may have moved the buffer. The loop writes through this
        // pointer without further checks because the worst case is already reserved.
        char* o = p_ + len_;
        *o++ = '"';
        static const char kHex[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            // Bytes from 0x80 up are not in the table, so UTF-8 sequences pass through unchanged.
            if (!kEscape.needs[c]) {
                *o++ = static_cast<char>(c);
                continue;
            }
            *o++ = '\\';
            switch (c) {
                case '"':
                    *o++ = '"';
                    break;
                case '\\':
                    *o++ = '\\';
                    break;
                case 0x08:
                    *o++ = 'b';
                    break;
                case 0x09:
                    *o++ = 't';
                    break;
                case 0x0A:
                    *o++ = 'n';
                    break;
                case 0x0C:
                    *o++ = 'f';
                    break;
                case 0x0D:
                    *o++ = 'r';
                    break;
                default:
                    *o++ = 'u';
                    *o++ = '0';
                    *o++ = '0';
                    *o++ = kHex[c >> 4];
                    *o++ = kHex[c & 15];
            }
        }
        *o++ = '"';
        // Counts what was really written; the unused part of the worst-case reserve serves the
        // next piece.
        len_ = static_cast<std::size_t>(o - p_);
    }
    void scalar(const SwJsonValue& v) {
        char buf[kFixedBufferSize];
        std::size_t n = 0;
        switch (v.type()) {
            case SwJsonValue::Bool:
                n = v.boolValue() ? 4 : 5;
                std::memcpy(buf, v.boolValue() ? "true" : "false", n);
                break;
            case SwJsonValue::Integer:
                n = formatInt64(buf, v.intValue());
                break;
            case SwJsonValue::Double: {
                const double d = v.doubleValue();
                double whole = 0;
                // A double without a fraction is written as an integer: 2.0 gives 2, while 2.5
                // gives 2.500000. Whole values beyond 64 bits are clamped, so 1e20 gives
                // 9223372036854775807.
                n = std::modf(d, &whole) == 0.0 ? formatInt64(buf, saturateToInt64(d))
                                                : formatFixed6(buf, d);
                break;
            }
            default:
                break;
        }
        if (key_.empty()) {
            put(buf, n);
        } else {
            // The ciphertext of a scalar goes out without quotation marks, unlike that of a
            // string, so the two remain distinguishable in the output.
            const SwString cipher = SwString(std::string(buf, n)).encryptAES(key_);
            put(cipher.data(), cipher.size());
        }
    }

    std::string& out_;
    char* p_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    bool indented_;
    // Held by reference, so the key must outlive the writer; generateJson keeps the writer within
    // its own call.
    const SwString& key_;
};

}  // namespace

// Appends to out instead of replacing it. depth shifts the lines after the first, so a caller can
// place the value inside text that is already indented.
void SwJsonDocument::generateJson(const SwJsonValue& value, SwString& out, bool indented, int depth,
                                  const SwString& key) const {
    Writer writer(out, indented, key);
    writer.write(value, depth);
    writer.finish();
}

SwString SwJsonDocument::toJson(bool indented, const SwString& key) const {
    SwString out;
    generateJson(root_, out, indented, 0, key);
    return out;
}

// Compares compact clear text, so values with the same written form are equal: 2 equals 2.0, and
// 0.1234561 equals 0.1234564 because both are written as 0.123456.
bool operator==(const SwJsonDocument& a, const SwJsonDocument& b) {
    SwString ta, tb;
    a.generateJson(a.root(), ta, false, 0, SwString());
    b.generateJson(b.root(), tb, false, 0, SwString());
    return ta == tb;
}
