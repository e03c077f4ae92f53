/*
 * Wraps std::vector so that its length can never pass a compile-time limit. Operations that can
 * add elements pass the resulting length through one private check and then forward to the base
 * vector, which does the storage work. Reads, iteration and removal are re-exported unchanged,
 * since they cannot lengthen the sequence. Inheritance is protected, so outside code cannot
 * convert to the plain vector and reach its unchecked growth. A new growing operation must make
 * the same check before it changes any element.
 */
#ifndef ROSIDL_RUNTIME_CPP__BOUNDED_VECTOR_HPP_
#define ROSIDL_RUNTIME_CPP__BOUNDED_VECTOR_HPP_

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace rosidl_runtime_cpp {

/// A std::vector that refuses to grow beyond UpperBound elements (bounded sequences "T[<=N]").
/// Every operation that would exceed the bound throws std::length_error and leaves the vector
/// unchanged.
template <typename Tp, std::size_t UpperBound, typename Alloc = std::allocator<Tp>>
class BoundedVector : protected std::vector<Tp, Alloc> {
  using Base = std::vector<Tp, Alloc>;

 public:
  using typename Base::allocator_type;
  using typename Base::const_iterator;
  using typename Base::const_pointer;
  using typename Base::const_reference;
  using typename Base::const_reverse_iterator;
  using typename Base::difference_type;
  using typename Base::iterator;
  using typename Base::pointer;
  using typename Base::reference;
  using typename Base::reverse_iterator;
  using typename Base::size_type;
  using typename Base::value_type;

  BoundedVector() = default;
  explicit BoundedVector(const allocator_type& a) : Base(a) {}
  // The check runs inside the base initialiser, so an excessive count throws before any storage is
  // allocated.
  explicit BoundedVector(size_type n, const allocator_type& a = allocator_type())
      : Base(check_(n), a) {}
  BoundedVector(size_type n, const value_type& value, const allocator_type& a = allocator_type())
      : Base(check_(n), value, a) {}
  BoundedVector(std::initializer_list<value_type> l, const allocator_type& a = allocator_type())
      : Base(a) {
    check_(l.size());
    Base::assign(l);
  }
  // The unnamed template parameter removes this overload for non-iterators. Without it, two int
  // arguments such as (3, 7) would match here exactly instead of reaching the count-and-value
  // constructor.
  template <typename InputIterator,
            typename = typename std::iterator_traits<InputIterator>::value_type>
  BoundedVector(InputIterator first, InputIterator last, const allocator_type& a = allocator_type())
      : Base(first, last, a) {
    // The range is copied before it is measured, which also suits single-pass iterators. A throw
    // here destroys the finished base, so no oversized object survives.
    check_(Base::size());
  }

  BoundedVector& operator=(std::initializer_list<value_type> l) {
    check_(l.size());
    Base::operator=(l);
    return *this;
  }

  void assign(size_type n, const value_type& val) { Base::assign(check_(n), val); }
  template <typename InputIterator>
  void assign(InputIterator first, InputIterator last) {
    // Copying into a temporary gives the length without consuming the range twice, and a throw
    // leaves the current elements untouched. After the swap, the temporary frees the old storage.
    Base tmp(first, last);
    check_(tmp.size());
    Base::swap(tmp);
  }
  void assign(std::initializer_list<value_type> l) {
    check_(l.size());
    Base::assign(l);
  }

  using Base::begin;
  using Base::capacity;
  using Base::cbegin;
  using Base::cend;
  using Base::crbegin;
  using Base::crend;
  using Base::empty;
  using Base::end;
  using Base::rbegin;
  using Base::rend;
  using Base::size;
  using Base::operator[];
  using Base::at;
  using Base::back;
  using Base::clear;
  using Base::data;
  using Base::erase;
  using Base::front;
  using Base::get_allocator;
  using Base::pop_back;

  // The smaller limit wins, as the base vector's own maximum may lie below UpperBound for large
  // elements.
  size_type max_size() const noexcept {
    return UpperBound < Base::max_size() ? UpperBound : Base::max_size();
  }

  void resize(size_type n) { Base::resize(check_(n)); }
  void resize(size_type n, const value_type& x) { Base::resize(check_(n), x); }
  // Capacity is held to the bound too, so reserving too much throws even though no element is
  // added.
  void reserve(size_type n) { Base::reserve(check_(n)); }
  void shrink_to_fit() { Base::shrink_to_fit(); }

  // With UpperBound 3 and three elements, check_(4) throws before the base is touched.
  void push_back(const value_type& x) {
    check_(size() + 1);
    Base::push_back(x);
  }
  void push_back(value_type&& x) {
    check_(size() + 1);
    Base::push_back(std::move(x));
  }
  template <typename... Args>
  reference emplace_back(Args&&... args) {
    check_(size() + 1);
    return Base::emplace_back(std::forward<Args>(args)...);
  }
  template <typename... Args>
  iterator emplace(const_iterator position, Args&&... args) {
    check_(size() + 1);
    return Base::emplace(position, std::forward<Args>(args)...);
  }
  iterator insert(const_iterator position, const value_type& x) {
    check_(size() + 1);
    return Base::insert(position, x);
  }
  iterator insert(const_iterator position, value_type&& x) {
    check_(size() + 1);
    return Base::insert(position, std::move(x));
  }
  // The whole block is checked at once: with UpperBound 3 and two elements, inserting two tests 4
  // and adds neither.
  iterator insert(const_iterator position, size_type n, const value_type& x) {
    check_(size() + n);
    return Base::insert(position, n, x);
  }
  iterator insert(const_iterator position, std::initializer_list<value_type> l) {
    check_(size() + l.size());
    return Base::insert(position, l);
  }

  // Both operands share one UpperBound, so exchanging contents needs no check.
  void swap(BoundedVector& x) noexcept { Base::swap(x); }

  friend bool operator==(const BoundedVector& a, const BoundedVector& b) {
    // The casts select std::vector's comparison; without them this operator would call itself.
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  friend bool operator!=(const BoundedVector& a, const BoundedVector& b) { return !(a == b); }
  friend bool operator<(const BoundedVector& a, const BoundedVector& b) {
    return static_cast<const Base&>(a) < static_cast<const Base&>(b);
  }
  friend bool operator>(const BoundedVector& a, const BoundedVector& b) { return b < a; }
  friend bool operator<=(const BoundedVector& a, const BoundedVector& b) { return !(b < a); }
  friend bool operator>=(const BoundedVector& a, const BoundedVector& b) { return !(a < b); }

 private:
  // Returns its argument so that it can sit inside a call or base initialiser. A length equal to
  // UpperBound passes.
  static size_type check_(size_type n) {
    if (n > UpperBound) {
      throw std::length_error("bounded sequence exceeds its upper bound");
    }
    return n;
  }
};

// Lets an unqualified swap(a, b) find the member version through argument-dependent lookup.
template <typename Tp, std::size_t UpperBound, typename Alloc>
inline void swap(BoundedVector<Tp, UpperBound, Alloc>& a, BoundedVector<Tp, UpperBound, Alloc>& b) {
  a.swap(b);
}

}  // namespace rosidl_runtime_cpp

#endif  // ROSIDL_RUNTIME_CPP__BOUNDED_VECTOR_HPP_
