#pragma once
// SwJsonObject: JSON object, an ordered map from key to value in byte-wise key order (every
// generated text lists members in that order, never in insertion order). Its nodes come from
// JsonNodeAllocator (a read's nodes from pieces of that read, others from the heap).

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "SwJsonAllocator.h"
#include "SwJsonValue.h"

class SwJsonObject : public std::map<std::string, SwJsonValue, std::less<std::string>,
                                     JsonNodeAllocator<std::pair<const std::string, SwJsonValue>>> {
 public:
    using Base = std::map<std::string, SwJsonValue, std::less<std::string>,
                          JsonNodeAllocator<std::pair<const std::string, SwJsonValue>>>;
    // The same members in a map with the standard allocator.
    using PlainMap = std::map<std::string, SwJsonValue>;
    using Base::Base;
    SwJsonObject() = default;
    SwJsonObject(const Base& members) : Base(members) {}
    SwJsonObject(Base&& members) noexcept : Base(std::move(members)) {}
    SwJsonObject(const PlainMap& members) : Base(members.begin(), members.end()) {}

    // Non-const lookups insert a Null member when the key is absent (null pointer = "").
    SwJsonValue& operator[](const char* key) { return Base::operator[](key ? key : ""); }
    SwJsonValue& operator[](const std::string& key) { return Base::operator[](key); }
    SwJsonValue& operator[](std::string&& key) { return Base::operator[](std::move(key)); }
    SwJsonValue& operator[](const SwString& key) { return Base::operator[](key); }
    // Const lookups never insert: an absent key gives a shared, never modified Null value.
    const SwJsonValue& operator[](const char* key) const;
    const SwJsonValue& operator[](const std::string& key) const;
    const SwJsonValue& operator[](const SwString& key) const;
    const SwJsonValue& at(const std::string& key) const { return (*this)[key]; }
    SwJsonValue& at(const std::string& key) { return Base::at(key); }

    SwJsonValue value(const char* key, const SwJsonValue& fallback = SwJsonValue()) const;
    SwJsonValue value(const std::string& key, const SwJsonValue& fallback = SwJsonValue()) const;
    bool contains(const char* key) const { return find(key ? key : "") != end(); }
    bool contains(const std::string& key) const { return find(key) != end(); }

    // Sets or replaces a member.
    void insert(const std::string& key, const SwJsonValue& value) { Base::operator[](key) = value; }
    void insert(const std::string& key, SwJsonValue&& value) {
        Base::operator[](key) = std::move(value);
    }
    using Base::insert;
    void remove(const std::string& key) { erase(key); }

    // The one Null value handed out for absent keys.
    static const SwJsonValue& sharedNull();
};
