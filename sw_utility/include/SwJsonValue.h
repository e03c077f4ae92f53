#pragma once
// SwJsonValue: one JSON value. Object and array storage is held through shared pointers but never
// shared between two values: copies are deep. Only the payload that belongs to the type is
// stored (they share one place), which keeps a value at 40 bytes: documents hold many of them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SwString.h"

class SwJsonObject;
class SwJsonArray;

class SwJsonValue {
 public:
    // The codes are fixed: readers and stored files rely on them.
    enum Type : std::int32_t {
        Null = 0,
        Bool = 1,
        Integer = 2,
        Double = 3,
        String = 4,
        Object = 5,
        Array = 6
    };

    SwJsonValue() noexcept : int_(0) {}
    SwJsonValue(std::nullptr_t) noexcept : int_(0) {}
    SwJsonValue(bool value) noexcept : type_(Bool), int_(0) { bool_ = value; }
    SwJsonValue(int value) noexcept : type_(Integer), int_(value) {}
    SwJsonValue(unsigned int value) noexcept : type_(Integer), int_(value) {}
    SwJsonValue(long value) noexcept : type_(Integer), int_(value) {}
    SwJsonValue(long long value) noexcept : type_(Integer), int_(value) {}
    // Values above the signed 64-bit range saturate.
    SwJsonValue(unsigned long value) noexcept;
    SwJsonValue(unsigned long long value) noexcept;
    SwJsonValue(float value) noexcept : type_(Double), double_(value) {}
    SwJsonValue(double value) noexcept : type_(Double), double_(value) {}
    SwJsonValue(const char* text) : type_(String), string_(text ? text : "") {}
    SwJsonValue(const std::string& text) : type_(String), string_(text) {}
    SwJsonValue(std::string&& text) noexcept : type_(String), string_(std::move(text)) {}
    SwJsonValue(const SwString& text) : type_(String), string_(text) {}
    SwJsonValue(SwString&& text) noexcept : type_(String), string_(std::move(text)) {}
    SwJsonValue(const SwJsonObject& object);
    SwJsonValue(SwJsonObject&& object);
    SwJsonValue(const SwJsonArray& array);
    SwJsonValue(SwJsonArray&& array);
    // An Object from an ordered map of members; an Array from a list of values.
    SwJsonValue(const std::map<std::string, SwJsonValue>& members);
    SwJsonValue(const std::vector<SwJsonValue>& values);

    SwJsonValue(const SwJsonValue& other);
    SwJsonValue(SwJsonValue&& other) noexcept;
    SwJsonValue& operator=(const SwJsonValue& other);
    SwJsonValue& operator=(SwJsonValue&& other) noexcept;
    ~SwJsonValue() {
        if (type_ >= String) destroyPayload();
    }

    Type type() const noexcept { return type_; }
    bool isNull() const noexcept { return type_ == Null; }
    bool isBool() const noexcept { return type_ == Bool; }
    bool isInteger() const noexcept { return type_ == Integer; }
    bool isDouble() const noexcept { return type_ == Double; }
    bool isNumber() const noexcept { return type_ == Integer || type_ == Double; }
    bool isString() const noexcept { return type_ == String; }
    bool isObject() const noexcept { return type_ == Object; }
    bool isArray() const noexcept { return type_ == Array; }

    // Raw payload fields; only the one that belongs to type() carries meaning (the others read
    // as false, 0, 0.0, "" and null pointers).
    bool boolValue() const noexcept { return type_ == Bool && bool_; }
    std::int64_t intValue() const noexcept { return type_ == Integer ? int_ : 0; }
    double doubleValue() const noexcept { return type_ == Double ? double_ : 0.0; }
    const std::string& stringValue() const noexcept {
        return type_ == String ? string_ : emptyString();
    }
    const std::shared_ptr<SwJsonObject>& objectPtr() const noexcept {
        return type_ == Object ? object_ : nullObject();
    }
    const std::shared_ptr<SwJsonArray>& arrayPtr() const noexcept {
        return type_ == Array ? array_ : nullArray();
    }

    // Typed readers with a fallback for other types.
    bool toBool(bool fallback = false) const noexcept { return type_ == Bool ? bool_ : fallback; }
    std::int64_t toInteger(std::int64_t fallback = 0) const noexcept;
    int toInt(int fallback = 0) const noexcept;
    // Double (rounded half away from zero to `decimals` when above 0), Integer, Bool; else 0.0.
    double toDouble(int decimals = -1) const noexcept;
    // Plain text: "null", "true"/"false", decimal, "%f", the text itself, "{}" for containers.
    std::string toString() const;
    // The held object/array, or a shared empty one for another type.
    const SwJsonObject& toObject() const noexcept;
    const SwJsonArray& toArray() const noexcept;
    // Modifiable access; a value of another type becomes an empty object/array first.
    SwJsonObject& objectRef();
    SwJsonArray& arrayRef();

    // JSON string escaping (without the enclosing quotes).
    static std::string escapeString(const std::string& text);
    static void appendEscaped(std::string& out, const char* data, std::size_t size);

 private:
    // Takes other's payload and leaves other Null; *this holds no payload before.
    void moveFrom(SwJsonValue& other) noexcept;
    void destroyPayload() noexcept;
    static const std::string& emptyString() noexcept;
    static const std::shared_ptr<SwJsonObject>& nullObject() noexcept;
    static const std::shared_ptr<SwJsonArray>& nullArray() noexcept;

    Type type_ = Null;
    union {
        bool bool_;
        std::int64_t int_;
        double double_;
        std::string string_;
        std::shared_ptr<SwJsonObject> object_;
        std::shared_ptr<SwJsonArray> array_;
    };

    friend class SwJsonParser;
};

// Deep equality of content (Integer 1 and Double 1.0 are different values here; use
// SwJsonDocument equality for equality of written text).
bool operator==(const SwJsonValue& a, const SwJsonValue& b);
inline bool operator!=(const SwJsonValue& a, const SwJsonValue& b) {
    return !(a == b);
}
