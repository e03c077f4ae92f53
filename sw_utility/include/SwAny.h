#pragma once
// SwAny: a type-erased value tagged with its type's run-time name.
//
// Scalars, std::string and byte vectors are held in place; every other type is one owned heap
// object handled through the process-wide registry of meta-types and conversions. The registry
// lives once per process in libsw_utility, so a type or conversion registered by any module
// serves values in every module. Typed access (get) never converts; toInt, toBool, toDouble,
// toFloat, toString and convert go through the registered conversions.

#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SwList.h"
#include "SwString.h"

class SwJsonValue;
class SwJsonObject;
class SwJsonArray;
class SwJsonDocument;

class SwAny {
 public:
    using MoveFromFn = std::function<void(SwAny&, SwAny&&)>;
    using ClearFn = std::function<void(SwAny&)>;
    using CopyFromFn = std::function<void(SwAny&, const SwAny&)>;
    using DataFn = std::function<void*(const SwAny&)>;
    using FromVoidPtrFn = std::function<SwAny(void*)>;
    using Converter = std::function<SwAny(const SwAny&)>;
    using ConversionRules = std::unordered_map<std::string, std::vector<std::string>>;
    using Converters = std::map<std::pair<std::string, std::string>, Converter>;

    // Types held in place (no heap object, no registry entry needed).
    template <typename T>
    static constexpr bool isInPlaceType() {
        using U = std::remove_cv_t<T>;
        return std::is_same_v<U, bool> || std::is_same_v<U, char> ||
               std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char> ||
               std::is_same_v<U, short> || std::is_same_v<U, unsigned short> ||
               std::is_same_v<U, int> || std::is_same_v<U, unsigned int> ||
               std::is_same_v<U, long> || std::is_same_v<U, unsigned long> ||
               std::is_same_v<U, long long> || std::is_same_v<U, unsigned long long> ||
               std::is_same_v<U, float> || std::is_same_v<U, double> ||
               std::is_same_v<U, std::string> || std::is_same_v<U, std::vector<unsigned char>>;
    }

    // The run-time type name of T ("i", "8SwString", ...), a leading '*' dropped.
    template <typename T>
    static const std::string& typeNameOf() {
        static const std::string name = cleanTypeName(typeid(T).name());
        return name;
    }
    static std::string cleanTypeName(const char* raw) { return raw[0] == '*' ? raw + 1 : raw; }

    SwAny();
    SwAny(const SwAny& other);
    // Moving takes the value over and leaves the source empty.
    SwAny(SwAny&& other) noexcept;
    SwAny& operator=(const SwAny& other);
    SwAny& operator=(SwAny&& other) noexcept;
    ~SwAny();

    SwAny(bool value) : SwAny() { store(value); }
    SwAny(int value) : SwAny() { store(value); }
    SwAny(unsigned int value) : SwAny() { store(value); }
    SwAny(long value) : SwAny() { store(value); }
    SwAny(unsigned long value) : SwAny() { store(value); }
    SwAny(long long value) : SwAny() { store(value); }
    SwAny(unsigned long long value) : SwAny() { store(value); }
    SwAny(float value) : SwAny() { store(value); }
    SwAny(double value) : SwAny() { store(value); }
    // Text literals are held as SwString (never as a pointer, never as bool).
    SwAny(const char* text) : SwAny() { store(SwString(text)); }
    SwAny(const SwString& text) : SwAny() { store(text); }
    SwAny(const std::string& text) : SwAny() { store(text); }
    SwAny(const std::vector<unsigned char>& bytes) : SwAny() { store(bytes); }
    SwAny(const std::vector<std::string>& list) : SwAny() { store(list); }
    SwAny(const SwList<unsigned char>& bytes) : SwAny() { store(bytes); }
    SwAny(const SwJsonValue& value);
    SwAny(const SwJsonObject& object);
    SwAny(const SwJsonArray& array);
    SwAny(const SwJsonDocument& document);

    template <typename T>
    static SwAny from(const T& value) {
        SwAny out;
        out.store(value);
        return out;
    }

    const std::string& typeName() const noexcept { return typeName_; }
    bool isEmpty() const noexcept { return typeName_.empty(); }
    bool isValid() const noexcept { return !typeName_.empty(); }
    template <typename T>
    bool holds() const {
        return typeName_ == typeNameOf<T>();
    }

    // Releases the held value; the value is empty afterwards.
    void clear();
    // Deep copy of `other` into this value (which is cleared first).
    void copyFrom(const SwAny& other);
    // Address of the held object, or null.
    void* data() const;

    // Typed access, no conversion. Throws std::runtime_error "Type mismatch in SwAny::get" when
    // the held type is not exactly T, "Null storage in SwAny::get" when no object is reachable.
    template <typename T>
    const T& get() const {
        if (typeName_ != typeNameOf<T>()) throw std::runtime_error("Type mismatch in SwAny::get");
        if constexpr (isInPlaceType<T>()) {
            return *std::launder(reinterpret_cast<const T*>(storage_));
        } else {
            const void* p = data();
            if (!p) throw std::runtime_error("Null storage in SwAny::get");
            return *static_cast<const T*>(p);
        }
    }
    template <typename T>
    T& get() {
        return const_cast<T&>(static_cast<const SwAny*>(this)->get<T>());
    }

    // Replaces the value by a copy of `value` under T's type name.
    template <typename T>
    void store(const T& value) {
        clear();
        if constexpr (isInPlaceType<T>()) {
            new (storage_) std::remove_cv_t<T>(value);
        } else {
            T* object = new T(value);
            ptrWord() = object;
        }
        typeName_ = typeNameOf<T>();
    }
    void store(const SwString& value) { store<SwString>(value); }
    void store(const std::string& value) { store<std::string>(value); }
    void store(const char* text) { store<SwString>(SwString(text)); }

    // Conversions through the registry.
    bool canConvert(const std::string& targetTypeName) const;
    // A copy for the own type; otherwise the registered conversion, or (with one stderr line)
    // an empty value when none is registered. Converters may throw.
    SwAny convert(const std::string& targetTypeName) const;
    SwString toString(int precision = 6) const;
    int toInt(bool* ok = nullptr) const;
    std::int64_t toInt64(bool* ok = nullptr) const;
    std::uint64_t toUInt64(bool* ok = nullptr) const;
    bool toBool() const;
    double toDouble() const;
    float toFloat() const;
    SwJsonObject toJsonObject() const;
    static bool isSerializable(const std::string& typeName);

    // Registry. Tables are created on first use and live until the process ends.
    static std::unordered_map<std::string, MoveFromFn>& getDynamicMoveFromMap();
    static std::unordered_map<std::string, ClearFn>& getDynamicClearMap();
    static std::unordered_map<std::string, CopyFromFn>& getDynamicCopyFromMap();
    static std::unordered_map<std::string, DataFn>& getDynamicDataMap();
    static std::unordered_map<std::string, FromVoidPtrFn>& getDynamicFromVoidPtrMap();
    static ConversionRules& getConversionRules();
    static Converters& getConverters();

    // One-time set-up of the built-in meta-types and conversions (once per process).
    static void ensureRegistryInitialized();
    // How many times that set-up ran in this process (0 before the first variant, then 1).
    static int registrySetUpCount();
    static bool registerAllTypeOnce();
    static bool registerAllType();

    // Stores the five operations of heap type T under its type name (replacing earlier ones).
    template <typename T>
    static void registerMetaType() {
        static_assert(!isInPlaceType<T>(), "in-place types need no meta-type");
        const std::string& name = typeNameOf<T>();
        getDynamicMoveFromMap()[name] = [](SwAny& dst, SwAny&& src) {
            void*& d = dst.ptrWord();
            if (d) delete static_cast<T*>(d);
            d = src.ptrWord();
            src.ptrWord() = nullptr;
            dst.typeName_ = std::move(src.typeName_);
            src.typeName_.clear();
        };
        getDynamicClearMap()[name] = [](SwAny& v) {
            void*& p = v.ptrWord();
            if (p) {
                delete static_cast<T*>(p);
                p = nullptr;
            }
        };
        getDynamicCopyFromMap()[name] = [](SwAny& dst, const SwAny& src) {
            const void* p = src.ptrWord();
            dst.ptrWord() = p ? new T(*static_cast<const T*>(p)) : nullptr;
            dst.typeName_ = src.typeName_;
        };
        getDynamicDataMap()[name] = [](const SwAny& v) -> void* { return v.ptrWord(); };
        getDynamicFromVoidPtrMap()[name] = [](void* p) {
            SwAny out;
            out.ptrWord() = new T(*static_cast<const T*>(p));
            out.typeName_ = typeNameOf<T>();
            return out;
        };
    }

    // Lists To as a target of From and stores the converter (replacing an earlier one).
    template <typename From, typename To, typename Fn>
    static void registerConversion(Fn fn) {
        const std::string& source = typeNameOf<From>();
        const std::string& target = typeNameOf<To>();
        getConversionRules()[source].push_back(target);
        std::function<To(const From&)> f(std::move(fn));
        getConverters()[std::make_pair(source, target)] = [f](const SwAny& value) -> SwAny {
            From copy = value.get<From>();
            if (!f) throw std::bad_function_call();
            SwAny out;
            out.store<To>(f(copy));
            return out;
        };
    }

    // T <-> SwString and T <-> std::string, from a text form and a reading.
    template <typename T, typename ToText, typename FromText>
    static void registerStringSerialization(ToText toText, FromText fromText) {
        std::function<SwString(const T&)> to(std::move(toText));
        std::function<T(const SwString&)> from(std::move(fromText));
        registerConversion<T, SwString>(to);
        registerConversion<SwString, T>(from);
        registerConversion<T, std::string>([to](const T& v) { return std::string(to(v)); });
        registerConversion<std::string, T>(
            [from](const std::string& s) { return from(SwString(s)); });
    }

 private:
    void*& ptrWord() noexcept { return *std::launder(reinterpret_cast<void**>(storage_)); }
    void* ptrWord() const noexcept {
        return *std::launder(reinterpret_cast<void* const*>(storage_));
    }
    void moveFrom_(SwAny& other) noexcept;
    bool convertedRead_(const std::string& target, SwAny& out) const;

    alignas(std::string) unsigned char storage_[sizeof(std::string)];
    std::string typeName_;
};

// Same type: compared by value (JSON values by content); different types: equal when both
// have a text form and the texts (precision 6) agree.
bool operator==(const SwAny& a, const SwAny& b);
inline bool operator!=(const SwAny& a, const SwAny& b) {
    return !(a == b);
}
