/*
 * Enumerators convert implicitly into one-flag sets, sets combine through the bitwise operators,
 * and toInt hands back the plain word.
 */
#pragma once
// SwFlagSet: a set of flags of an enumeration held in one 32-bit word.

#include <cstdint>

template <typename E>
class SwFlagSet {
 public:
    constexpr SwFlagSet() noexcept = default;
    constexpr SwFlagSet(E flag) noexcept : bits_(static_cast<std::uint32_t>(flag)) {}
    // Explicit because OR-ing two plain enumerators yields an integer, which must be wrapped by
    // name: DrawTextAlignLeft | DrawTextWordWrap gives 0x1001.
    constexpr explicit SwFlagSet(std::uint32_t bits) noexcept : bits_(bits) {}

    constexpr std::uint32_t toInt() const noexcept { return bits_; }
    constexpr bool testFlag(E flag) const noexcept {
        const std::uint32_t f = static_cast<std::uint32_t>(flag);
        // A zero flag such as WindowNoFlag matches only the empty set; the mask test alone would
        // accept it for every set. A flag of several bits needs all of them: bits_ 0x1 tested
        // against 0x3 gives false.
        return f == 0 ? bits_ == 0 : (bits_ & f) == f;
    }
    SwFlagSet& setFlag(E flag, bool on = true) noexcept {
        const std::uint32_t f = static_cast<std::uint32_t>(flag);
        // Switching off clears every bit of the flag and leaves the others: 0x5 without 0x4
        // becomes 0x1.
        bits_ = on ? (bits_ | f) : (bits_ & ~f);
        return *this;
    }
    constexpr SwFlagSet operator|(SwFlagSet other) const noexcept {
        return SwFlagSet(bits_ | other.bits_);
    }
    constexpr SwFlagSet operator&(SwFlagSet other) const noexcept {
        return SwFlagSet(bits_ & other.bits_);
    }
    SwFlagSet& operator|=(SwFlagSet other) noexcept {
        bits_ |= other.bits_;
        return *this;
    }
    SwFlagSet& operator&=(SwFlagSet other) noexcept {
        bits_ &= other.bits_;
        return *this;
    }
    constexpr bool operator==(SwFlagSet other) const noexcept { return bits_ == other.bits_; }
    constexpr bool operator!=(SwFlagSet other) const noexcept { return bits_ != other.bits_; }

 private:
    std::uint32_t bits_ = 0;
};

// The three flag enumerations registered as variant meta-types.
enum DrawTextFormat : std::uint32_t {
    DrawTextAlignLeft = 0x1,
    DrawTextAlignRight = 0x2,
    DrawTextAlignHCenter = 0x4,
    DrawTextAlignTop = 0x20,
    DrawTextAlignBottom = 0x40,
    DrawTextAlignVCenter = 0x80,
    DrawTextWordWrap = 0x1000,
};

enum WindowFlag : std::uint32_t {
    WindowNoFlag = 0x0,
    WindowFrameless = 0x1,
    WindowStaysOnTop = 0x2,
};

enum EntryType : std::uint32_t {
    EntryFiles = 0x1,
    EntryDirectories = 0x2,
    EntryHidden = 0x4,
};
