// SwAny storage, typed readers, the process-wide registry and the built-in conversions.

#include "SwAny.h"

#include "SwFlagSet.h"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "sw_numeric.h"

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

namespace {

// What a type name designates for the in-place paths.
enum class Kind {
    // The order of the enumerators is part of the logic: isScalar tests the range Bool to Double
    // and isIntegral the range Char to ULongLong, so a new scalar kind has to go inside the range
    // it belongs to.
    None,
    Bool,
    Char,
    SChar,
    UChar,
    Short,
    UShort,
    Int,
    UInt,
    Long,
    ULong,
    LongLong,
    ULongLong,
    Float,
    Double,
    StdString,
    Bytes,
    // Any other named type. Its value is reached through the pointer word in storage_ and the
    // functions registered under its name.
    Other
};

const std::string& stdStringName() {
    return SwAny::typeNameOf<std::string>();
}
const std::string& bytesName() {
    return SwAny::typeNameOf<std::vector<unsigned char>>();
}
const std::string& swStringName() {
    return SwAny::typeNameOf<SwString>();
}

// The single letters are the codes the Itanium C++ ABI gives the built-in types, such as 'i' for
// int and 'm' for unsigned long. This works only as long as typeNameOf yields those codes; a
// scalar under another name would land in Other and be looked up in the registry instead of being
// read in place.
Kind kindOf(const std::string& name) {
    if (name.empty()) return Kind::None;
    if (name.size() == 1) {
        switch (name[0]) {
            case 'b':
                return Kind::Bool;
            case 'c':
                return Kind::Char;
            case 'a':
                return Kind::SChar;
            case 'h':
                return Kind::UChar;
            case 's':
                return Kind::Short;
            case 't':
                return Kind::UShort;
            case 'i':
                return Kind::Int;
            case 'j':
                return Kind::UInt;
            case 'l':
                return Kind::Long;
            case 'm':
                return Kind::ULong;
            case 'x':
                return Kind::LongLong;
            case 'y':
                return Kind::ULongLong;
            case 'f':
                return Kind::Float;
            case 'd':
                return Kind::Double;
            default:
                return Kind::Other;
        }
    }
    if (name == stdStringName()) return Kind::StdString;
    if (name == bytesName()) return Kind::Bytes;
    return Kind::Other;
}

bool isScalar(Kind k) {
    return k >= Kind::Bool && k <= Kind::Double;
}
bool isIntegral(Kind k) {
    return k >= Kind::Char && k <= Kind::ULongLong;
}
// Plain char is signed on some platforms and unsigned on others, so its answer comes from the
// compiler; the other kinds are fixed.
bool isSignedIntegral(Kind k) {
    return k == Kind::Char ? std::is_signed_v<char>
                           : (k == Kind::SChar || k == Kind::Short || k == Kind::Int ||
                              k == Kind::Long || k == Kind::LongLong);
}

// Reads the object living in the raw storage bytes. Nothing is checked here: the caller must have
// established from the type name that a T is really there, as any other T is undefined behaviour.
// std::launder is needed because the object was created in the buffer by placement new.
template <typename T>
const T& at(const unsigned char* storage) {
    return *std::launder(reinterpret_cast<const T*>(storage));
}

// Integral scalar as a signed value (unsigned 64-bit values above the range saturate).
long long signedOf(Kind k, const unsigned char* s) {
    switch (k) {
        case Kind::Char:
            return at<char>(s);
        case Kind::SChar:
            return at<signed char>(s);
        case Kind::UChar:
            return at<unsigned char>(s);
        case Kind::Short:
            return at<short>(s);
        case Kind::UShort:
            return at<unsigned short>(s);
        case Kind::Int:
            return at<int>(s);
        case Kind::UInt:
            return at<unsigned int>(s);
        case Kind::Long:
            return at<long>(s);
        case Kind::LongLong:
            return at<long long>(s);
        // The 64-bit unsigned kinds can hold more than LLONG_MAX, and a plain cast would turn such
        // values negative: 9223372036854775808 reads as 9223372036854775807 instead.
        case Kind::ULong: {
            const unsigned long v = at<unsigned long>(s);
            return v > static_cast<unsigned long>(LLONG_MAX) ? LLONG_MAX
                                                             : static_cast<long long>(v);
        }
        case Kind::ULongLong: {
            const unsigned long long v = at<unsigned long long>(s);
            return v > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                                  : static_cast<long long>(v);
        }
        // Kinds that are not integral, Bool included, read as 0, so callers test isIntegral or
        // handle those kinds first.
        default:
            return 0;
    }
}

// The two 64-bit unsigned kinds are read directly, because signedOf would cut them at LLONG_MAX.
// The rest fit a signed value and go through signedOf, with negatives clamped: an int of -5 gives
// 0.
unsigned long long unsignedOf(Kind k, const unsigned char* s) {
    if (k == Kind::ULong) return at<unsigned long>(s);
    if (k == Kind::ULongLong) return at<unsigned long long>(s);
    const long long v = signedOf(k, s);
    return v < 0 ? 0 : static_cast<unsigned long long>(v);
}

// Chooses the reader that keeps the full range of the kind. Character kinds come out as their
// number, so a held 'A' gives "65" where the character set is ASCII.
std::string decimalOf(Kind k, const unsigned char* s) {
    if (k == Kind::ULong || k == Kind::ULongLong) return std::to_string(unsignedOf(k, s));
    return std::to_string(signedOf(k, s));
}

// printf "%.<precision>g" as a classic-locale stream writes it.
std::string formatG(double v, int precision) {
    std::ostringstream os;
    // With the classic locale the point stays '.' and no thousands separators appear, whatever
    // global locale the process has set.
    os.imbue(std::locale::classic());
    // With no fixed or scientific flag set, the precision counts significant digits: at 6,
    // 1234567.0 becomes "1.23457e+06" and 0.5 stays "0.5".
    os.precision(precision);
    os << v;
    return os.str();
}

// Gives 3 for 2.5 and -3 for -2.5; NaN gives 0 and values out of range saturate.
long long roundHalfAway(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // The bounds are 2^63 and -2^63, both exact as doubles, while LLONG_MAX is not. Casting a
    // double outside the range is undefined, so the test must come before the cast; -2^63 itself
    // fits, hence the strict comparison below.
    if (r >= 9223372036854775808.0) return LLONG_MAX;
    if (r < -9223372036854775808.0) return LLONG_MIN;
    return static_cast<long long>(r);
}

std::string trimmedCopy(const std::string& s) {
    return SwString(s).trimmed();
}

// strtoll/strtoull with base 0 over the whole text; false when no digit is read or out of range.
bool readSigned(const std::string& text, long long& out) {
    const char* b = text.c_str();
    char* e = nullptr;
    // strtoll sets errno on a range error but never resets it, so an old ERANGE would make a good
    // number look out of range.
    errno = 0;
    const long long v = std::strtoll(b, &e, 0);
    // Base 0 honours prefixes, so "0x1F" reads as 31 and "010" as 8. Only the start has to be a
    // number: "12abc" reads as 12, while "abc" leaves e at b and fails. On failure `out` keeps its
    // value.
    if (e == b || errno == ERANGE) return false;
    out = v;
    return true;
}

// strtoull accepts a minus sign and negates in unsigned arithmetic, so "-1" would read as the
// largest value. The callers here therefore trim the text and answer 0 for a leading '-' before
// they call this.
bool readUnsigned(const std::string& text, unsigned long long& out) {
    const char* b = text.c_str();
    char* e = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(b, &e, 0);
    if (e == b || errno == ERANGE) return false;
    out = v;
    return true;
}

void writeLine(const std::string& line) {
    std::cerr << line << std::endl;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry: one instance per process, never destroyed (values are still cleared during exit).

namespace {
// The function tables are keyed by type name. The rules list, for each source type, the target
// names it can become; the converters hold the functions themselves, keyed by the pair of source
// and target.
struct RegistryTables {
    std::unordered_map<std::string, SwAny::MoveFromFn> moveFrom;
    std::unordered_map<std::string, SwAny::ClearFn> clear;
    std::unordered_map<std::string, SwAny::CopyFromFn> copyFrom;
    std::unordered_map<std::string, SwAny::DataFn> data;
    std::unordered_map<std::string, SwAny::FromVoidPtrFn> fromVoidPtr;
    SwAny::ConversionRules rules;
    SwAny::Converters converters;
};

// The tables are built at first use, so they are available even to values created during static
// initialization. The construction is thread-safe, but no lock here guards later access to the
// maps through the references the getters hand out.
RegistryTables& tables() {
    static RegistryTables* t = new RegistryTables();
    return *t;
}
}  // namespace

std::unordered_map<std::string, SwAny::MoveFromFn>& SwAny::getDynamicMoveFromMap() {
    return tables().moveFrom;
}
std::unordered_map<std::string, SwAny::ClearFn>& SwAny::getDynamicClearMap() {
    return tables().clear;
}
std::unordered_map<std::string, SwAny::CopyFromFn>& SwAny::getDynamicCopyFromMap() {
    return tables().copyFrom;
}
std::unordered_map<std::string, SwAny::DataFn>& SwAny::getDynamicDataMap() {
    return tables().data;
}
std::unordered_map<std::string, SwAny::FromVoidPtrFn>& SwAny::getDynamicFromVoidPtrMap() {
    return tables().fromVoidPtr;
}
SwAny::ConversionRules& SwAny::getConversionRules() {
    return tables().rules;
}
SwAny::Converters& SwAny::getConverters() {
    return tables().converters;
}

// The function-local static makes the first caller run the set-up while other threads wait for it.
// Nothing run by registerAllType may default-construct a SwAny: that would enter this
// initialization again while it is still running, which is undefined.
void SwAny::ensureRegistryInitialized() {
    static const bool initialized = registerAllTypeOnce();
    (void)initialized;
}

namespace {
// Constant-initialized, so it already holds 0 if a SwAny is built during static initialization in
// another source file.
std::atomic<int> setUpRuns{0};
}  // namespace

// Reads 0 before the set-up and 1 after it, provided registerAllType is entered only through
// registerAllTypeOnce.
int SwAny::registrySetUpCount() {
    return setUpRuns.load();
}

bool SwAny::registerAllTypeOnce() {
    static const bool oneCheck = registerAllType();
    return oneCheck;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

SwAny::SwAny() {
    // An empty value is an empty type name together with a null pointer word. The life-cycle
    // methods return to this state, so the storage never holds leftover bytes that could be taken
    // for an owned pointer.
    new (storage_) void*(nullptr);
    ensureRegistryInitialized();
}

// Once the delegated constructor has finished, the object counts as constructed: if copyFrom
// throws, the destructor still runs and needs the valid empty state set up here.
SwAny::SwAny(const SwAny& other) : SwAny() {
    copyFrom(other);
}

// moveFrom_ expects an empty target, which holds here: the type name starts out empty and the
// pointer word is null.
SwAny::SwAny(SwAny&& other) noexcept {
    new (storage_) void*(nullptr);
    moveFrom_(other);
}

SwAny& SwAny::operator=(const SwAny& other) {
    // Without this test a self-assignment would clear the source before copying from it. For
    // distinct objects the old content is gone before the copy starts, so a copy that throws does
    // not bring it back.
    if (this != &other) {
        clear();
        copyFrom(other);
    }
    return *this;
}

SwAny& SwAny::operator=(SwAny&& other) noexcept {
    if (this != &other) {
        clear();
        moveFrom_(other);
    }
    return *this;
}

SwAny::~SwAny() {
    clear();
}

// Delegating to the default constructor first gives store an empty value to fill and a registry
// that is already set up. The three constructors below rely on the same order.
SwAny::SwAny(const SwJsonValue& value) : SwAny() {
    store(value);
}
SwAny::SwAny(const SwJsonObject& object) : SwAny() {
    store(object);
}
SwAny::SwAny(const SwJsonArray& array) : SwAny() {
    store(array);
}
SwAny::SwAny(const SwJsonDocument& document) : SwAny() {
    store(document);
}

// The target must be empty, since its storage is overwritten without destroying anything. The
// registered move functions are not consulted: the kind alone decides how the content travels.
void SwAny::moveFrom_(SwAny& other) noexcept {
    const Kind k = kindOf(other.typeName_);
    // A string must be moved by its own constructor. Implementations that keep short text inside
    // the object may point into that object, so copied bytes would still refer to the source's
    // storage.
    if (k == Kind::StdString) {
        new (storage_)
            std::string(std::move(*std::launder(reinterpret_cast<std::string*>(other.storage_))));
    } else if (k == Kind::Bytes) {
        using Bytes = std::vector<unsigned char>;
        new (storage_) Bytes(std::move(*std::launder(reinterpret_cast<Bytes*>(other.storage_))));
    } else {
        // Scalars are plain bytes; heap types move by handing over the owning pointer.
        std::memcpy(storage_, other.storage_, sizeof storage_);
        // The target's name is empty, so the swap hands over the type name without allocating,
        // which suits noexcept. Name and pointer word must both leave the source; otherwise two
        // values would release the same object.
        other.typeName_.swap(typeName_);
        other.typeName_.clear();
        new (other.storage_) void*(nullptr);
        return;
    }
    typeName_ = std::move(other.typeName_);
    other.clear();
}

// Releases the content by way of the registered clear function if there is one, else by running
// the destructor of a string or byte vector held in place. Scalars need no release. Calling it on
// an empty value is harmless, so the destructor may follow an explicit clear.
void SwAny::clear() {
    if (!typeName_.empty()) {
        auto& clearMap = getDynamicClearMap();
        auto it = clearMap.empty() ? clearMap.end() : clearMap.find(typeName_);
        if (it != clearMap.end()) {
            it->second(*this);
        } else {
            const Kind k = kindOf(typeName_);
            if (k == Kind::StdString) {
                std::launder(reinterpret_cast<std::string*>(storage_))->~basic_string();
            } else if (k == Kind::Bytes) {
                using Bytes = std::vector<unsigned char>;
                std::launder(reinterpret_cast<Bytes*>(storage_))->~Bytes();
            }
        }
    }
    // Restores the empty state after the content is gone. The name has to be emptied last, because
    // everything above uses it to find out what to destroy.
    new (storage_) void*(nullptr);
    typeName_.clear();
}

void SwAny::copyFrom(const SwAny& other) {
    // Clearing first would destroy the source when both are the same object.
    if (this == &other) return;
    if (!typeName_.empty()) clear();
    if (other.typeName_.empty()) return;
    const Kind k = kindOf(other.typeName_);
    // Scalars lie directly in the storage, so copying the whole buffer is enough whatever their
    // size.
    if (isScalar(k)) {
        std::memcpy(storage_, other.storage_, sizeof storage_);
    } else if (k == Kind::StdString) {
        new (storage_) std::string(at<std::string>(other.storage_));
    } else if (k == Kind::Bytes) {
        new (storage_) std::vector<unsigned char>(at<std::vector<unsigned char>>(other.storage_));
    } else {
        auto& copyMap = getDynamicCopyFromMap();
        auto it = copyMap.find(other.typeName_);
        if (it != copyMap.end()) {
            // Returns without reaching the assignment at the end, so a registered copy function
            // has to set the type name of the target as well as its storage.
            it->second(*this, other);
            return;
        }
        // No copy operation registered: the object can only be shared, not copied.
        ptrWord() = other.ptrWord();
    }
    // The name is set only after the content exists. If copying a string or byte vector throws,
    // the target still calls itself empty and clear will not destroy an object that was never
    // built.
    typeName_ = other.typeName_;
}

// Scalars, strings and byte vectors live in the value itself, so the result points into this
// object and must not be used after it is cleared, moved from or destroyed. Other types answer
// through their registered function; an empty value or an unregistered type gives null.
void* SwAny::data() const {
    const Kind k = kindOf(typeName_);
    if (k == Kind::None) return nullptr;
    if (k != Kind::Other) return const_cast<unsigned char*>(storage_);
    auto& dataMap = getDynamicDataMap();
    auto it = dataMap.find(typeName_);
    return it == dataMap.end() ? nullptr : it->second(*this);
}

// ---------------------------------------------------------------------------------------------
// Conversions and typed readers

bool SwAny::canConvert(const std::string& target) const {
    // A type always converts to itself, with no rule needed. Beyond that only the rules are
    // consulted, while convert looks in the converters, so the two tables have to agree for a true
    // answer here to mean that convert succeeds.
    if (typeName_ == target) return true;
    const auto& rules = getConversionRules();
    auto it = rules.find(typeName_);
    if (it == rules.end()) return false;
    for (const auto& t : it->second)
        if (t == target) return true;
    return false;
}

SwAny SwAny::convert(const std::string& target) const {
    if (typeName_ == target) return *this;
    const auto& converters = getConverters();
    auto it = converters.find(std::make_pair(typeName_, target));
    // A converter stored as an empty function counts as missing. The result is then an empty SwAny
    // and one line on stderr, which is why the typed readers ask canConvert first.
    if (it != converters.end() && it->second) return it->second(*this);
    writeLine("No conversion rule registered from " + typeName_ + " to " + target);
    return SwAny();
}

// False means that no rule exists; `out` is then untouched and nothing is written. True says only
// that a conversion ran: a SwString "abc" converted to int still returns true, with the value 0.
bool SwAny::convertedRead_(const std::string& target, SwAny& out) const {
    if (!canConvert(target)) return false;
    out = convert(target);
    return true;
}

SwString SwAny::toString(int precision) const {
    const Kind k = kindOf(typeName_);
    // The precision matters for held floating-point values only and counts significant digits:
    // 3.14159 at precision 3 gives "3.14".
    if (k == Kind::Double) return SwString(formatG(at<double>(storage_), precision));
    if (k == Kind::Float) return SwString(formatG(at<float>(storage_), precision));
    if (typeName_ == swStringName()) return get<SwString>();
    // These integer kinds have no built-in conversion to SwString and are written directly. The
    // remaining ones, such as int and long, have one and go through the registry below, as do bool
    // and std::string.
    if (k == Kind::Char || k == Kind::SChar || k == Kind::UChar || k == Kind::Short ||
        k == Kind::UShort || k == Kind::LongLong || k == Kind::ULongLong) {
        return SwString(decimalOf(k, storage_));
    }
    SwAny converted;
    if (convertedRead_(swStringName(), converted)) return converted.get<SwString>();
    return SwString();
}

int SwAny::toInt(bool* ok) const {
    const Kind k = kindOf(typeName_);
    if (isIntegral(k) && k != Kind::UInt) {
        // Clamping is not reported as a failure: an unsigned long of 4294967296 gives INT_MAX with
        // ok true.
        if (ok) *ok = true;
        if (k == Kind::ULong || k == Kind::ULongLong) {
            const unsigned long long v = unsignedOf(k, storage_);
            return v > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(v);
        }
        const long long v = signedOf(k, storage_);
        // A long long of 3000000000 gives 2147483647 and one of -3000000000 gives -2147483648
        // where int has 32 bits. The comparison is made in long long, before anything is narrowed.
        return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
    if (typeName_ == swStringName()) {
        // Text that does not read as a number is a failure, not a 0 that looks valid.
        return get<SwString>().toInt(ok);
    }
    SwAny converted;
    if (convertedRead_(typeNameOf<int>(), converted)) {
        if (ok) *ok = true;
        return converted.get<int>();
    }
    if (ok) *ok = false;
    return 0;
}

std::int64_t SwAny::toInt64(bool* ok) const {
    const Kind k = kindOf(typeName_);
    // Success is assumed first and only the failing paths reset it. Saturated values, and NaN read
    // as 0, therefore count as successful reads.
    if (ok) *ok = true;
    if (isIntegral(k)) return signedOf(k, storage_);
    if (k == Kind::Double) return roundHalfAway(at<double>(storage_));
    if (k == Kind::Float) return roundHalfAway(at<float>(storage_));
    if (k == Kind::Bool) return at<bool>(storage_) ? 1 : 0;
    const bool isSw = typeName_ == swStringName();
    if (isSw || k == Kind::StdString) {
        const std::string& text = isSw ? get<SwString>() : at<std::string>(storage_);
        long long v = 0;
        // Text is read here rather than through the registered SwString-to-long conversion,
        // because that one returns 0 for unreadable text and the caller could not tell it from a
        // real 0.
        if (readSigned(text, v)) return v;
        if (ok) *ok = false;
        return 0;
    }
    SwAny converted;
    if (convertedRead_(typeNameOf<long>(), converted)) return converted.get<long>();
    if (ok) *ok = false;
    return 0;
}

std::uint64_t SwAny::toUInt64(bool* ok) const {
    const Kind k = kindOf(typeName_);
    if (ok) *ok = true;
    if (isIntegral(k)) return unsignedOf(k, storage_);
    if (k == Kind::Double || k == Kind::Float) {
        const double d = k == Kind::Double ? at<double>(storage_) : at<float>(storage_);
        // Written as a negated test so that NaN, for which every ordering comparison is false,
        // gives 0 together with zero and the negatives.
        if (!(d > 0)) return 0;
        const double r = std::round(d);
        // The bound is 2^64, the first value that does not fit; UINT64_MAX has no exact double.
        // Without the test the cast would be undefined for large values.
        if (r >= 18446744073709551616.0) return UINT64_MAX;
        return static_cast<std::uint64_t>(r);
    }
    if (k == Kind::Bool) return at<bool>(storage_) ? 1 : 0;
    const bool isSw = typeName_ == swStringName();
    if (isSw || k == Kind::StdString) {
        // Trimming comes before the sign test, so " -5" is recognized as negative and gives 0,
        // with ok left true, in line with the clamping of negative integers.
        const std::string text = trimmedCopy(isSw ? get<SwString>() : at<std::string>(storage_));
        if (!text.empty() && text[0] == '-') return 0;
        unsigned long long v = 0;
        if (readUnsigned(text, v)) return v;
        if (ok) *ok = false;
        return 0;
    }
    SwAny converted;
    if (convertedRead_(typeNameOf<unsigned long>(), converted))
        return converted.get<unsigned long>();
    if (ok) *ok = false;
    return 0;
}

bool SwAny::toBool() const {
    const Kind k = kindOf(typeName_);
    if (k == Kind::Bool) return at<bool>(storage_);
    // unsignedOf turns negatives into 0, so a held -1 counts as true only through the second test.
    if (isIntegral(k)) return unsignedOf(k, storage_) != 0 || signedOf(k, storage_) != 0;
    // Values no larger than the machine epsilon count as zero: 1e-17 is false and 1e-10 is true.
    // NaN fails the comparison and is false.
    if (k == Kind::Double) return std::fabs(at<double>(storage_)) > DBL_EPSILON;
    if (k == Kind::Float) return std::fabs(at<float>(storage_)) > FLT_EPSILON;
    const bool isSw = typeName_ == swStringName();
    if (isSw || k == Kind::StdString) {
        const SwString t =
            SwString(isSw ? get<SwString>() : at<std::string>(storage_)).trimmed().toLower();
        // Case and surrounding white space are ignored, so " Yes " is true, and any other text,
        // "2" included, is false. This is more lenient than the registered SwString-to-bool
        // conversion, which accepts exactly "true".
        return t == "true" || t == "1" || t == "yes" || t == "on";
    }
    SwAny converted;
    if (convertedRead_(typeNameOf<bool>(), converted)) return converted.get<bool>();
    return false;
}

double SwAny::toDouble() const {
    const Kind k = kindOf(typeName_);
    if (k == Kind::None) return 0.0;
    if (k == Kind::Double) return at<double>(storage_);
    if (k == Kind::Float) return at<float>(storage_);
    if (k == Kind::Bool) return at<bool>(storage_) ? 1.0 : 0.0;
    if (isIntegral(k)) {
        // The reader is picked by signedness so that unsigned values above LLONG_MAX are not
        // saturated first. Integers beyond 2^53 may still be rounded, as a double cannot hold them
        // all.
        return isSignedIntegral(k) ? static_cast<double>(signedOf(k, storage_))
                                   : static_cast<double>(unsignedOf(k, storage_));
    }
    if (typeName_ == swStringName()) {
        double d = 0;
        if (get<SwString>().parseNumericDouble(d)) return d;
        writeLine("Invalid double conversion in SwString: " + get<SwString>());
    } else if (k == Kind::StdString) {
        const std::string& text = at<std::string>(storage_);
        char* end = nullptr;
        errno = 0;
        const double d = sw_detail::strtodC(text.c_str(), &end);
        // Requires that something was read and that errno shows no range error; whatever follows
        // the number is not examined. On failure control passes to the registry, and without a
        // rule for the type the result is 0.0.
        if (end != text.c_str() && errno != ERANGE) return d;
    }
    SwAny converted;
    if (convertedRead_(typeNameOf<double>(), converted)) return converted.get<double>();
    return 0.0;
}

float SwAny::toFloat() const {
    const Kind k = kindOf(typeName_);
    if (k == Kind::Float) return at<float>(storage_);
    // Numbers convert directly: a held double or integer must not read as 0.
    if (k == Kind::Double) return static_cast<float>(at<double>(storage_));
    if (isIntegral(k)) {
        return isSignedIntegral(k) ? static_cast<float>(signedOf(k, storage_))
                                   : static_cast<float>(unsignedOf(k, storage_));
    }
    // A SwString arrives here and is parsed by its registered conversion, which writes a line to
    // stderr and gives 0 when the text is no number.
    SwAny converted;
    if (convertedRead_(typeNameOf<float>(), converted)) return converted.get<float>();
    return 0.0f;
}

SwJsonObject SwAny::toJsonObject() const {
    const std::string& target = typeNameOf<SwJsonObject>();
    if (typeName_ == target) return get<SwJsonObject>();
    // Asking first keeps a missing rule silent: convert would write a line to stderr and return an
    // empty value, from which no object could be read.
    if (!canConvert(target)) return SwJsonObject();
    return convert(target).get<SwJsonObject>();
}

// Tells whether values of the named type can go to text and back. The kinds accepted at once need
// no lookup; unsigned int is left to the rules, where both directions are registered. SwJsonObject
// has a built-in rule to text but none back, so the built-in rules alone give false.
bool SwAny::isSerializable(const std::string& name) {
    const Kind k = kindOf(name);
    if (name == swStringName() || (k != Kind::None && k != Kind::Other && k != Kind::UInt)) {
        return true;
    }
    const auto& rules = getConversionRules();
    // The same search as in canConvert, but for a type known only by name, with no value at hand.
    auto lists = [&](const std::string& from, const std::string& to) {
        auto it = rules.find(from);
        if (it == rules.end()) return false;
        for (const auto& t : it->second)
            if (t == to) return true;
        return false;
    };
    const bool toText = lists(name, swStringName()) || lists(name, stdStringName());
    // Either string type will do in each direction, and the two directions need not use the same
    // one.
    const bool fromText = lists(swStringName(), name) || lists(stdStringName(), name);
    return toText && fromText;
}

bool operator==(const SwAny& a, const SwAny& b) {
    // Two empty values are equal, and an empty one never equals a filled one, not even one that
    // holds an empty text.
    if (a.isEmpty()) return b.isEmpty();
    if (b.isEmpty()) return false;
    if (a.typeName() == b.typeName()) {
        const std::string& n = a.typeName();
        const Kind k = kindOf(n);
        if (k == Kind::Bool) return a.get<bool>() == b.get<bool>();
        if (isIntegral(k)) {
            // The unsigned 64-bit kinds need the unsigned reader: toInt64 saturates, so 2^63 and
            // 2^64-1 would both read as LLONG_MAX and compare equal.
            return k == Kind::ULong || k == Kind::ULongLong ? a.toUInt64() == b.toUInt64()
                                                            : a.toInt64() == b.toInt64();
        }
        if (k == Kind::Float) return a.get<float>() == b.get<float>();
        if (k == Kind::Double) return a.get<double>() == b.get<double>();
        if (k == Kind::StdString) return a.get<std::string>() == b.get<std::string>();
        if (k == Kind::Bytes)
            return a.get<std::vector<unsigned char>>() == b.get<std::vector<unsigned char>>();
        if (n == swStringName()) return a.get<SwString>() == b.get<SwString>();
        if (n == SwAny::typeNameOf<SwJsonValue>())
            return a.get<SwJsonValue>() == b.get<SwJsonValue>();
        if (n == SwAny::typeNameOf<SwJsonObject>()) {
            // Wrapping the objects in SwJsonValue brings in its deep comparison of content, at the
            // price of copying both sides.
            return SwJsonValue(a.get<SwJsonObject>()) == SwJsonValue(b.get<SwJsonObject>());
        }
        if (n == SwAny::typeNameOf<SwJsonArray>()) {
            return SwJsonValue(a.get<SwJsonArray>()) == SwJsonValue(b.get<SwJsonArray>());
        }
        if (n == SwAny::typeNameOf<SwJsonDocument>())
            return a.get<SwJsonDocument>() == b.get<SwJsonDocument>();
    }
    // Reached by values of different types and by types with no comparison above, such as string
    // lists. They are equal when their texts match, with 6 significant digits for floating point:
    // int 1 equals double 1.0 and also 1.0000001, both written "1", although those two doubles
    // differ from each other. Bool true gives "true" and so does not equal int 1.
    if (SwAny::isSerializable(a.typeName()) && SwAny::isSerializable(b.typeName())) {
        return a.toString(6) == b.toString(6);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Built-in meta-types and conversions

namespace {

std::string compactJson(const SwJsonValue& v) {
    SwString out;
    SwJsonDocument().generateJson(v, out, false, 0, SwString());
    // The function returns the base class std::string, not SwString. Under the C++17 rules a plain
    // return would copy the text in that case, so the move is spelled out.
    return std::move(out);
}

SwString jsonValueText(const SwJsonValue& v) {
    switch (v.type()) {
        case SwJsonValue::Object:
        case SwJsonValue::Array:
            return SwString(compactJson(v));
        case SwJsonValue::Bool:
            return SwString(v.boolValue() ? "true" : "false");
        case SwJsonValue::Integer:
            return SwString(std::to_string(v.intValue()));
        case SwJsonValue::Double:
            // Limited to 6 significant digits: 0.1234567 becomes "0.123457".
            return SwString(formatG(v.doubleValue(), 6));
        case SwJsonValue::String:
            // A string is quoted and escaped so that the result is JSON text, unlike
            // SwJsonValue::toString, which gives the bare text.
            return SwString("\"" + SwJsonValue::escapeString(v.stringValue()) + "\"");
        default:
            return SwString("null");
    }
}

SwList<unsigned char> hexToBytes(const SwString& text) {
    const SwString t = text.trimmed();
    SwList<unsigned char> out;
    // Comparing i + 1 with the size avoids size() - 1, which would wrap around for empty text. A
    // last unpaired digit is dropped: "0AFF1" gives the bytes 0x0A and 0xFF. A pair without a
    // leading hex digit, such as "zz", gives 0.
    for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
        const char pair[3] = {t[i], t[i + 1], '\0'};
        out.push_back(static_cast<unsigned char>(std::strtoul(pair, nullptr, 16) & 0xFF));
    }
    return out;
}

// Writes two upper-case digits per byte, high half first, so the bytes 0x0A and 0xFF become
// "0AFF", which hexToBytes reads back unchanged.
SwString bytesToHex(const SwList<unsigned char>& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    SwString out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace

// The result exists only to initialize the static in registerAllTypeOnce. Types that kindOf
// recognizes, such as std::string and std::vector<unsigned char>, are not registered as
// meta-types, because the life-cycle code handles them in place.
bool SwAny::registerAllType() {
    // Counted, not announced: a line on every process's standard error read as an alarm.
    setUpRuns.fetch_add(1);

    registerMetaType<SwString>();
    registerMetaType<SwJsonValue>();
    registerMetaType<SwJsonObject>();
    registerMetaType<SwJsonArray>();
    registerMetaType<SwJsonDocument>();
    registerMetaType<std::vector<std::string>>();
    registerMetaType<SwList<unsigned char>>();
    registerMetaType<SwFlagSet<DrawTextFormat>>();
    registerMetaType<SwFlagSet<WindowFlag>>();
    registerMetaType<SwFlagSet<EntryType>>();
    // Results of the text-to-pointer conversion are heap cells holding the pointer; registering
    // them lets such values be read and released like any other.
    registerMetaType<const char*>();

    // 1-5: texts and raw bytes.
    registerConversion<const char*, SwString>([](const char* const& p) { return SwString(p); });
    registerConversion<std::string, SwString>([](const std::string& s) { return SwString(s); });
    registerConversion<SwString, std::string>([](const SwString& s) { return std::string(s); });
    registerConversion<SwString, const char*>([](const SwString& s) -> const char* {
        // The pointer must outlive the converted text, so it refers to a buffer kept per thread.
        // The next conversion of this kind on the same thread overwrites that buffer: only the
        // latest pointer may be used, and it should be copied if it is needed for longer.
        thread_local std::string buffer;
        buffer = s;
        return buffer.c_str();
    });
    // Takes the bytes of the text as they are, while the conversion to SwList<unsigned char>
    // decodes hexadecimal: "41" becomes two bytes here and the single byte 0x41 there.
    registerConversion<SwString, std::vector<unsigned char>>(
        [](const SwString& s) { return std::vector<unsigned char>(s.begin(), s.end()); });
    // 6-8: JSON to text.
    registerConversion<SwJsonObject, SwString>(
        [](const SwJsonObject& o) { return SwString(compactJson(SwJsonValue(o))); });
    registerConversion<SwJsonArray, SwString>(
        [](const SwJsonArray& a) { return SwString(compactJson(SwJsonValue(a))); });
    registerConversion<SwJsonValue, SwString>(
        [](const SwJsonValue& v) { return jsonValueText(v); });
    // 9-10: byte list as hexadecimal text.
    registerConversion<SwString, SwList<unsigned char>>(
        [](const SwString& s) { return hexToBytes(s); });
    registerConversion<SwList<unsigned char>, SwString>(
        [](const SwList<unsigned char>& b) { return bytesToHex(b); });
    // 11-18: integers.
    registerConversion<SwString, int>([](const SwString& s) { return s.toInt(); });
    registerConversion<int, SwString>([](const int& v) { return SwString(std::to_string(v)); });
    registerConversion<SwString, unsigned int>([](const SwString& s) -> unsigned int {
        const SwString t = s.trimmed();
        // Negative text gives 0, the same result as text that does not read at all; the minus sign
        // has to be caught here because strtoull would accept it.
        if (t.startsWith("-")) return 0;
        unsigned long long v = 0;
        return readUnsigned(t, v) ? static_cast<unsigned int>(v & 0xFFFFFFFFu) : 0u;
    });
    registerConversion<unsigned int, SwString>(
        [](const unsigned int& v) { return SwString(std::to_string(v)); });
    registerConversion<SwString, long>([](const SwString& s) -> long {
        long long v = 0;
        return readSigned(s, v) ? static_cast<long>(v) : 0L;
    });
    registerConversion<long, SwString>([](const long& v) { return SwString(std::to_string(v)); });
    registerConversion<SwString, unsigned long>([](const SwString& s) -> unsigned long {
        const SwString t = s.trimmed();
        if (t.startsWith("-")) return 0;
        unsigned long long v = 0;
        return readUnsigned(t, v) ? static_cast<unsigned long>(v) : 0UL;
    });
    registerConversion<unsigned long, SwString>(
        [](const unsigned long& v) { return SwString(std::to_string(v)); });
    // 19-22: floating point.
    registerConversion<SwString, float>([](const SwString& s) -> float {
        double d = 0;
        if (s.parseNumericDouble(d)) return static_cast<float>(d);
        writeLine("Invalid float conversion in SwString: " + s);
        return 0.0f;
    });
    // Ten significant digits are enough to tell any two floats apart, but they also show the
    // binary rounding: 0.1f becomes "0.1000000015". SwAny::toString does not come this way for a
    // held float; it uses the precision it is given.
    registerConversion<float, SwString>([](const float& v) { return SwString(formatG(v, 10)); });
    registerConversion<SwString, double>([](const SwString& s) -> double {
        double d = 0;
        if (s.parseNumericDouble(d)) return d;
        writeLine("Invalid double conversion in SwString: " + s);
        return 0.0;
    });
    // Fifteen digits hide the binary rounding, so 0.1 + 0.2 is written as "0.3"; the text may
    // therefore read back as a slightly different double.
    registerConversion<double, SwString>([](const double& v) { return SwString(formatG(v, 15)); });
    // 23-24: booleans.
    registerConversion<SwString, bool>([](const SwString& s) { return s == "true"; });
    registerConversion<bool, SwString>(
        [](const bool& v) { return SwString(v ? "true" : "false"); });
    // 25-26: string lists as comma-separated text.
    registerConversion<SwString, std::vector<std::string>>([](const SwString& s) {
        std::vector<std::string> out;
        // Each piece is trimmed, so "a, b" gives "a" and "b". An empty piece in the middle is
        // kept: "a,,b" gives three entries.
        for (const SwString& piece : s.split(',')) out.push_back(piece.trimmed());
        return out;
    });
    registerConversion<std::vector<std::string>, SwString>(
        [](const std::vector<std::string>& list) {
            SwString out;
            for (std::size_t i = 0; i < list.size(); ++i) {
                // The comma goes before every entry except the first. Entries are joined as they
                // are, without quoting, so one that contains a comma reads back as several: "a,b"
                // and "c" become "a,b,c", which splits into three.
                if (i) out.push_back(',');
                out.append(list[i]);
            }
            return out;
        });
    return true;
}
