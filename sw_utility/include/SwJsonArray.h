/*
 * Extends a vector of JSON values with checked access and a few convenience names, while the
 * vector's own operations stay available.
 */
#pragma once
// SwJsonArray: JSON array, the values in insertion order.

#include <stdexcept>
#include <vector>

#include "SwJsonValue.h"

class SwJsonArray : public std::vector<SwJsonValue> {
 public:
    using Base = std::vector<SwJsonValue>;
    using Base::Base;
    SwJsonArray() = default;
    SwJsonArray(const Base& values) : Base(values) {}
    SwJsonArray(Base&& values) noexcept : Base(std::move(values)) {}

    void append(const SwJsonValue& value) { push_back(value); }
    void append(SwJsonValue&& value) { push_back(std::move(value)); }
    bool isEmpty() const { return empty(); }
    int count() const { return static_cast<int>(size()); }

    // Bounds-checked access ("Index out of bounds", std::out_of_range).
    const SwJsonValue& at(std::size_t index) const {
        // The index is unsigned, so a negative int passed by a caller wraps to a huge value and
        // throws here too. On an empty array every index throws; operator[] stays unchecked.
        if (index >= size()) throw std::out_of_range("Index out of bounds");
        return Base::operator[](index);
    }
    SwJsonValue& at(std::size_t index) {
        if (index >= size()) throw std::out_of_range("Index out of bounds");
        return Base::operator[](index);
    }
};
