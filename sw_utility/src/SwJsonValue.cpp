// JSON value model: values and their copies, conversions, comparison, escaping and object
// lookups; the document's root accessors.
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"

#include "sw_json_internal.h"
#include "sw_numeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

using sw_json_detail::kEscape;
using sw_json_detail::kFixedBufferSize;
using sw_json_detail::saturateToInt64;

// printf "%f" text of v into buf (kFixedBufferSize bytes); returns the length.
std::size_t sw_json_detail::formatFixed6(char* buf, double v) {
    // Fast path for ordinary magnitudes: scale to millionths and round. Used only when the
    // scaled value is clearly away from a rounding tie, so the digits are exactly those of
    // printf "%f" (which rounds the exact binary value); every other case goes to to_chars.
    const double a = std::fabs(v);
    // Below 1e6 the scaled value stays under 1e12, where neighbouring doubles are about 0.0001
    // apart, so the error of the multiplication is far smaller than the 0.001 margin tested below.
    // NaN and infinity fail this comparison and go to to_chars.
    if (a < 1e6) {
        const double scaled = a * 1e6;
        const double whole = std::floor(scaled);
        const double frac = scaled - whole;
        if (std::fabs(frac - 0.5) > 1e-3) {
            // Rounding up may carry into the integer part: 0.9999996 scales to 999999.6, n becomes
            // 1000000 and the text is "1.000000".
            std::uint64_t n = static_cast<std::uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
            char tmp[32];
            char* p = tmp + sizeof tmp;
            // Digits are written backwards from the end of tmp. Exactly six are taken, zeros
            // included, so 1.5 (n = 1500000) yields "500000" here and leaves n = 1 for the integer
            // part.
            for (int k = 0; k < 6; ++k) {
                *--p = static_cast<char>('0' + n % 10);
                n /= 10;
            }
            *--p = '.';
            // A do-while writes at least one digit, so 0.25 gives "0.250000" and not ".250000".
            do {
                *--p = static_cast<char>('0' + n % 10);
                n /= 10;
            } while (n);
            // signbit also catches negative zero, and small negatives that round to zero, which
            // printf prints as "-0.000000"; a test for v < 0 would lose the sign of -0.0.
            if (std::signbit(v)) *--p = '-';
            const std::size_t len = static_cast<std::size_t>(tmp + sizeof tmp - p);
            std::memcpy(buf, p, len);
            return len;
        }
    }
    // Same digits as printf "%f" (both are exact), independent of the locale.
    auto r = std::to_chars(buf, buf + kFixedBufferSize, v, std::chars_format::fixed, 6);
    // to_chars reports an error when the text does not fit in buf. The fallback then formats into
    // a string and copies at most kFixedBufferSize bytes. No path writes a terminating zero, so
    // callers must use the returned length.
    if (r.ec == std::errc()) return static_cast<std::size_t>(r.ptr - buf);
    const std::string text = sw_detail::formatFixed(v, 6);
    const std::size_t len = std::min(text.size(), kFixedBufferSize);
    std::memcpy(buf, text.data(), len);
    return len;
}

namespace {

void appendFixed6(std::string& out, double v) {
    char buf[kFixedBufferSize];
    out.append(buf, sw_json_detail::formatFixed6(buf, v));
}

}  // namespace

// Values above the int64 maximum are clamped to it, because a plain cast would turn them negative:
// with a 64-bit unsigned long, 2^63 is stored as 9223372036854775807.
SwJsonValue::SwJsonValue(unsigned long value) noexcept
    : type_(Integer),
      int_(value > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value)) {}

SwJsonValue::SwJsonValue(unsigned long long value) noexcept
    : SwJsonValue(static_cast<unsigned long>(value)) {}

SwJsonValue::SwJsonValue(const SwJsonObject& object)
    : type_(Object), object_(std::make_shared<SwJsonObject>(object)) {}

SwJsonValue::SwJsonValue(SwJsonObject&& object)
    : type_(Object), object_(std::make_shared<SwJsonObject>(std::move(object))) {}

SwJsonValue::SwJsonValue(const SwJsonArray& array)
    : type_(Array), array_(std::make_shared<SwJsonArray>(array)) {}

SwJsonValue::SwJsonValue(SwJsonArray&& array)
    : type_(Array), array_(std::make_shared<SwJsonArray>(std::move(array))) {}

SwJsonValue::SwJsonValue(const std::map<std::string, SwJsonValue>& members)
    : type_(Object), object_(std::make_shared<SwJsonObject>(members)) {}

SwJsonValue::SwJsonValue(const std::vector<SwJsonValue>& values)
    : type_(Array), array_(std::make_shared<SwJsonArray>(values)) {}

// The payload members share storage, so the active one has to be built with placement new;
// assigning to a string or shared_ptr that was never constructed would be undefined. Objects and
// arrays get a newly allocated container instead of a second reference to the same one, so adding
// to the copy does not change the source. This dereferences the pointer, which must be non-null
// whenever type_ is Object or Array.
SwJsonValue::SwJsonValue(const SwJsonValue& other) : type_(other.type_) {
    switch (type_) {
        case String:
            new (&string_) std::string(other.string_);
            break;
        case Object:
            new (&object_)
                std::shared_ptr<SwJsonObject>(std::make_shared<SwJsonObject>(*other.object_));
            break;
        case Array:
            new (&array_)
                std::shared_ptr<SwJsonArray>(std::make_shared<SwJsonArray>(*other.array_));
            break;
        default:
            // Null, Bool, Integer and Double own nothing, so copying the int_ slot carries over
            // whichever one is held. A wider scalar payload would need its own case.
            int_ = other.int_;
            break;
    }
}

SwJsonValue::SwJsonValue(SwJsonValue&& other) noexcept {
    moveFrom(other);
}

// Takes over the payload of other and leaves it as Null. The target must hold no live string or
// pointer, since its storage is overwritten without being destroyed: call this from a constructor,
// after destroyPayload(), or on a scalar. other must be a different value.
void SwJsonValue::moveFrom(SwJsonValue& other) noexcept {
    type_ = other.type_;
    switch (type_) {
        case String:
            new (&string_) std::string(std::move(other.string_));
            // The moved-from string is still a live object and has to be destroyed here; once
            // type_ is Null, destroyPayload() would no longer reach it.
            std::destroy_at(&other.string_);
            break;
        case Object:
            new (&object_) std::shared_ptr<SwJsonObject>(std::move(other.object_));
            std::destroy_at(&other.object_);
            break;
        case Array:
            new (&array_) std::shared_ptr<SwJsonArray>(std::move(other.array_));
            std::destroy_at(&other.array_);
            break;
        default:
            int_ = other.int_;
            break;
    }
    other.type_ = Null;
    other.int_ = 0;
}

SwJsonValue& SwJsonValue::operator=(const SwJsonValue& other) {
    if (this == &other) return *this;
    // Copy first, so a value assigned from one of its own members stays valid.
    SwJsonValue copy(other);
    // The comparison relies on the enum placing String, Object and Array after the scalar types; a
    // new type that owns memory must follow that order. If the copy above throws, this value has
    // not yet been touched.
    if (type_ >= String) destroyPayload();
    moveFrom(copy);
    return *this;
}

SwJsonValue& SwJsonValue::operator=(SwJsonValue&& other) noexcept {
    if (this == &other) return *this;
    // Take other's payload before dropping ours: `other` may live inside it.
    SwJsonValue taken(std::move(other));
    if (type_ >= String) destroyPayload();
    moveFrom(taken);
    return *this;
}

// Ends as Null, so a second call finds nothing to destroy.
void SwJsonValue::destroyPayload() noexcept {
    switch (type_) {
        case String:
            std::destroy_at(&string_);
            break;
        case Object:
            std::destroy_at(&object_);
            break;
        case Array:
            std::destroy_at(&array_);
            break;
        default:
            break;
    }
    type_ = Null;
    int_ = 0;
}

const std::string& SwJsonValue::emptyString() noexcept {
    static const std::string empty;
    return empty;
}

// The accessor hands out a reference, so a null pointer needs an object that outlives the call.
const std::shared_ptr<SwJsonObject>& SwJsonValue::nullObject() noexcept {
    static const std::shared_ptr<SwJsonObject> none;
    return none;
}

const std::shared_ptr<SwJsonArray>& SwJsonValue::nullArray() noexcept {
    static const std::shared_ptr<SwJsonArray> none;
    return none;
}

// Strings are not parsed: a value holding "42" returns the fallback, as do Null, objects and
// arrays.
std::int64_t SwJsonValue::toInteger(std::int64_t fallback) const noexcept {
    switch (type_) {
        case Integer:
            return int_;
        case Double:
            return saturateToInt64(double_);
        case Bool:
            return bool_ ? 1 : 0;
        default:
            return fallback;
    }
}

int SwJsonValue::toInt(int fallback) const noexcept {
    // The type is checked here because toInteger() is called below without the caller's fallback.
    // Out-of-range numbers are clamped, not replaced by the fallback: with a 32-bit int,
    // 5000000000 gives 2147483647.
    if (type_ != Integer && type_ != Double && type_ != Bool) return fallback;
    const std::int64_t v = toInteger();
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

double SwJsonValue::toDouble(int decimals) const noexcept {
    switch (type_) {
        case Double:
            // Rounds halves away from zero at the given decimal place: 2.346 with decimals = 2
            // becomes 234.6, then 235, then 2.35. Zero or a negative count returns the stored
            // double unrounded, and other types ignore the argument.
            if (decimals > 0) {
                const double scale = std::pow(10.0, decimals);
                return std::round(double_ * scale) / scale;
            }
            return double_;
        case Integer:
            return static_cast<double>(int_);
        case Bool:
            return bool_ ? 1.0 : 0.0;
        default:
            return 0.0;
    }
}

std::string SwJsonValue::toString() const {
    switch (type_) {
        case Null:
            return "null";
        case Bool:
            return bool_ ? "true" : "false";
        case Integer:
            return std::to_string(int_);
        case Double: {
            std::string out;
            appendFixed6(out, double_);
            return out;
        }
        case String:
            // The text is returned raw, without quotes or escapes; use escapeString() for JSON
            // output.
            return string_;
        default:
            return "{}";
    }
}

// The reference points into this value, or to a shared empty object for other types, so it must
// not be kept past a reassignment of the value.
const SwJsonObject& SwJsonValue::toObject() const noexcept {
    static const SwJsonObject empty;
    return type_ == Object ? *object_ : empty;
}

const SwJsonArray& SwJsonValue::toArray() const noexcept {
    static const SwJsonArray empty;
    return type_ == Array ? *array_ : empty;
}

// Turns the value into an empty object if it is anything else, discarding what it held; even a
// read through this call can therefore change the value.
SwJsonObject& SwJsonValue::objectRef() {
    if (type_ != Object) *this = SwJsonValue(SwJsonObject());
    return *object_;
}

SwJsonArray& SwJsonValue::arrayRef() {
    if (type_ != Array) *this = SwJsonValue(SwJsonArray());
    return *array_;
}

// Copies unescaped stretches in one append; start marks the first byte not yet written. For a"b,
// the quote at i = 1 flushes "a", sets start to 2 and writes \", and the final append adds "b".
void SwJsonValue::appendEscaped(std::string& out, const char* data, std::size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (!kEscape.needs[c]) continue;
        out.append(data + start, i - start);
        start = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case 0x08:
                out.append("\\b");
                break;
            case 0x09:
                out.append("\\t");
                break;
            case 0x0A:
                out.append("\\n");
                break;
            case 0x0C:
                out.append("\\f");
                break;
            case 0x0D:
                out.append("\\r");
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, 6);
            }
        }
    }
    // Writes the tail after the last escape; it is empty when the final byte was escaped.
    out.append(data + start, size - start);
}

std::string SwJsonValue::escapeString(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendEscaped(out, text.data(), text.size());
    return out;
}

// Types must match first, so Integer 1 and Double 1.0 are unequal. Doubles are compared exactly,
// and a NaN is not equal even to itself.
bool operator==(const SwJsonValue& a, const SwJsonValue& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case SwJsonValue::Null:
            return true;
        case SwJsonValue::Bool:
            return a.boolValue() == b.boolValue();
        case SwJsonValue::Integer:
            return a.intValue() == b.intValue();
        case SwJsonValue::Double:
            return a.doubleValue() == b.doubleValue();
        case SwJsonValue::String:
            return a.stringValue() == b.stringValue();
        case SwJsonValue::Object: {
            const SwJsonObject& x = a.toObject();
            const SwJsonObject& y = b.toObject();
            if (x.size() != y.size()) return false;
            // The equal sizes checked above let j advance without its own end test. Members are
            // compared pairwise, so both objects must iterate equal keys in the same order.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !(i->second == j->second)) return false;
            }
            return true;
        }
        case SwJsonValue::Array: {
            const SwJsonArray& x = a.toArray();
            const SwJsonArray& y = b.toArray();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!(x[i] == y[i])) return false;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Object lookups

const SwJsonValue& SwJsonObject::sharedNull() {
    static const SwJsonValue null;
    return null;
}

// A missing key is not inserted and yields the shared null, so the result cannot tell an absent
// member from one stored as null.
const SwJsonValue& SwJsonObject::operator[](const std::string& key) const {
    auto it = find(key);
    return it == end() ? sharedNull() : it->second;
}

const SwJsonValue& SwJsonObject::operator[](const char* key) const {
    // A null pointer is replaced before the string is built, since constructing std::string from
    // null is undefined.
    return (*this)[std::string(key ? key : "")];
}

const SwJsonValue& SwJsonObject::operator[](const SwString& key) const {
    // The cast selects the std::string overload; without it this operator would call itself
    // endlessly.
    return (*this)[static_cast<const std::string&>(key)];
}

// The fallback applies only when the key is absent; a member stored as null is returned as null.
// The result is a separate copy, so changing it leaves the object as it was.
SwJsonValue SwJsonObject::value(const std::string& key, const SwJsonValue& fallback) const {
    auto it = find(key);
    return it == end() ? fallback : it->second;
}

SwJsonValue SwJsonObject::value(const char* key, const SwJsonValue& fallback) const {
    return value(std::string(key ? key : ""), fallback);
}

SwJsonObject SwJsonDocument::object() const {
    if (root_.isObject()) return root_.toObject();
    std::cerr << "Root is not a JSON object." << std::endl;
    return SwJsonObject();
}

SwJsonArray SwJsonDocument::array() const {
    // Unlike object(), a root of another type gives an empty array without a message on stderr.
    return root_.toArray();
}
