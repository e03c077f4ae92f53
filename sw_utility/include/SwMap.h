#pragma once
// SwMap: an ordered std::map with insert-or-replace and lookup-with-default.

#include <map>
#include <vector>

template <typename K, typename V>
class SwMap : public std::map<K, V> {
 public:
    using Base = std::map<K, V>;
    using Base::Base;
    SwMap() = default;
    SwMap(const Base& values) : Base(values) {}
    SwMap(Base&& values) noexcept : Base(std::move(values)) {}

    using Base::insert;
    // Inserts the key, or assigns the value to the existing key.
    void insert(const K& key, const V& value) {
        auto it = this->lower_bound(key);
        if (it != this->end() && !(this->key_comp()(key, it->first))) {
            it->second = value;
        } else {
            this->emplace_hint(it, key, value);
        }
    }
    // A copy of the mapped value, or of `fallback` when the key is absent.
    V value(const K& key, const V& fallback = V()) const {
        auto it = this->find(key);
        return it == this->end() ? fallback : it->second;
    }
    bool contains(const K& key) const { return this->find(key) != this->end(); }
    void remove(const K& key) { this->erase(key); }
    bool isEmpty() const { return this->empty(); }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(this->size());
        for (const auto& kv : *this) out.push_back(kv.first);
        return out;
    }
};
