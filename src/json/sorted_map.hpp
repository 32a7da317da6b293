#pragma once
// The container of a JSON object's members: one vector kept in ascending byte order
// of names. A prompt's objects are many and small; a tree node per member cost an
// allocation each and scattered the members over the heap.
//
// The interface is what the JSON value type asks of its object container. Inserting
// in the middle shifts the members after it, so building a large object member by
// member is quadratic: the reader gathers an object's members first and hands them
// over sorted (`adopt_sorted`). Like any vector, inserting moves the members:
// references to them do not survive an insertion.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace json::detail {

template <class Key, class T, class IgnoredLess = std::less<>, class IgnoredAllocator = void>
class SortedMap : public std::vector<std::pair<Key, T>> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using key_compare = std::less<>;
  using value_type = std::pair<Key, T>;
  using Container = std::vector<value_type>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;

  SortedMap() noexcept = default;
  template <class It>
  SortedMap(It first, It last) {
    for (; first != last; ++first) insert(value_type(first->first, first->second));
  }
  SortedMap(std::initializer_list<value_type> init) : SortedMap(init.begin(), init.end()) {}

  // Takes members already in ascending order of distinct names.
  void adopt_sorted(Container&& members) noexcept { Container::operator=(std::move(members)); }

  template <class K>
  iterator find(const K& key) {
    auto it = lower(key);
    return it != this->end() && name(it->first) == name(key) ? it : this->end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto it = lower(key);
    return it != this->end() && name(it->first) == name(key) ? it : this->end();
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) == this->end() ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != this->end();
  }

  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    auto it = lower(key);
    if (it != this->end() && name(it->first) == name(key)) return {it, false};
    it = Container::emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type&& v) { return try_emplace(std::move(v.first), std::move(v.second)); }
  std::pair<iterator, bool> insert(const value_type& v) { return try_emplace(v.first, v.second); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(value_type(first->first, first->second));
  }

  template <class K>
  T& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  using Container::erase;
  template <class K, class = std::enable_if_t<!std::is_convertible_v<K, const_iterator>>>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }

 private:
  template <class K>
  static std::string_view name(const K& key) noexcept {
    return std::string_view(key);
  }
  template <class K>
  iterator lower(const K& key) {
    return this->begin() + (std::as_const(*this).lower(key) - this->cbegin());
  }
  template <class K>
  const_iterator lower(const K& key) const {
    return std::lower_bound(this->begin(), this->end(), name(key),
                            [](const value_type& m, std::string_view k) { return name(m.first) < k; });
  }
};

}  // namespace json::detail
