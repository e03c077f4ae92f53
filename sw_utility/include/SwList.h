#pragma once
// SwList: a std::vector with the few additions the system uses.

#include <cstdint>
#include <stdexcept>
#include <vector>

template <typename T>
class SwList : public std::vector<T> {
 public:
    using Base = std::vector<T>;
    using Base::Base;
    SwList() = default;
    SwList(const Base& values) : Base(values) {}
    SwList(Base&& values) noexcept : Base(std::move(values)) {}

    void append(const T& value) { this->push_back(value); }
    void append(T&& value) { this->push_back(std::move(value)); }
    bool isEmpty() const { return this->empty(); }
    int count() const { return static_cast<int>(this->size()); }
    bool contains(const T& value) const {
        for (const T& v : *this)
            if (v == value) return true;
        return false;
    }

    // Throws std::out_of_range("Index out of range") and leaves the list unchanged when the
    // index is at or past the end; later elements move down by one.
    void removeAt(std::uint64_t index) {
        if (index >= this->size()) throw std::out_of_range("Index out of range");
        this->erase(this->begin() + static_cast<typename Base::difference_type>(index));
    }
};
