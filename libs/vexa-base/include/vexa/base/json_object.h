#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

// The object type of vexa::json::Json: members in the order they were added (the written files and
// the replies keep that order), with an ordered index by key beside the list once an object holds
// more than a few members. Finding, adding and the parser's duplicate-free build then cost
// O(log n) per key instead of a scan of the list, so an object with many keys is read in
// O(n log n). The index is a tree, not a hash, so no choice of keys makes it slow.
// Thread-compatible; const use builds nothing, so several threads may read one object at once.
namespace vexa::json {

// The member list of nlohmann's ordered_map, with the same interface, which basic_json uses.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class ObjectMap : public std::vector<std::pair<const Key, T>, Allocator> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  // Below this many members a scan is as quick as the index and costs no memory.
  static constexpr size_type kIndexFrom = 16;

  ObjectMap() noexcept(noexcept(Container())) : Container{} {}
  explicit ObjectMap(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  ObjectMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  ObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(init.begin(), init.end());
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (const size_type at = position(key); at != npos) return {this->begin() + at, false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(value));
    added();
    return {std::prev(this->end()), true};
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](K&& key) const {
    return at(key);
  }

  template <class K>
  T& at(const K& key) {
    const size_type found = position(key);
    if (found == npos) throw std::out_of_range("key not found");
    return Container::operator[](found).second;
  }
  template <class K>
  const T& at(const K& key) const {
    const size_type found = position(key);
    if (found == npos) throw std::out_of_range("key not found");
    return Container::operator[](found).second;
  }

  template <class K>
  size_type count(const K& key) const {
    return position(key) == npos ? 0 : 1;
  }
  template <class K>
  iterator find(const K& key) {
    const size_type found = position(key);
    return found == npos ? this->end() : this->begin() + found;
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_type found = position(key);
    return found == npos ? this->end() : this->begin() + found;
  }

  template <class K>
    requires(!std::is_convertible_v<K, const_iterator>)
  size_type erase(const K& key) {
    const size_type found = position(key);
    if (found == npos) return 0;
    erase(this->begin() + found);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // The keys are const, so the members after the gap are rebuilt in place, one step forward.
    for (auto it = first; std::next(it, removed) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(this->size() - static_cast<size_type>(removed));
    reindex();
    return this->begin() + offset;
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (const size_type at = position(value.first); at != npos) return {this->begin() + at, false};
    Container::push_back(value);
    added();
    return {std::prev(this->end()), true};
  }
  template <class InputIt>
    requires std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  void clear() noexcept {
    Container::clear();
    index_.clear();
  }
  void swap(ObjectMap& other) noexcept {
    Container::swap(other);
    index_.swap(other.index_);
  }

  // The list's own ways of adding and removing would leave the index behind.
  void push_back(const value_type&) = delete;
  void emplace_back() = delete;
  void pop_back() = delete;
  void resize(size_type) = delete;
  void assign(size_type, const value_type&) = delete;

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);

  template <class K>
  size_type position(const K& key) const {
    if (this->size() >= kIndexFrom) {
      const auto found = index_.find(key);
      return found == index_.end() ? npos : found->second;
    }
    for (size_type i = 0; i < this->size(); ++i) {
      if (key_compare{}(Container::operator[](i).first, key)) return i;
    }
    return npos;
  }

  // After one member was appended.
  void added() {
    const size_type size = this->size();
    if (size == kIndexFrom) {
      reindex();
    } else if (size > kIndexFrom) {
      index_.emplace(this->back().first, size - 1);
    }
  }

  void reindex() {
    index_.clear();
    if (this->size() < kIndexFrom) return;
    for (size_type i = 0; i < this->size(); ++i) index_.emplace(Container::operator[](i).first, i);
  }

  std::map<Key, size_type, std::less<>> index_;  // key to place in the list, from kIndexFrom members
};

}  // namespace vexa::json
