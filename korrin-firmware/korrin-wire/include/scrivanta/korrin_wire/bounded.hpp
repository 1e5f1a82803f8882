#pragma once

// Inline storage for the texts and sequences whose capacity the wire fixes, so decoding a message
// allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace korrin::wire {

template <std::size_t N>
class BoundedString {
 public:
  static constexpr std::size_t capacity = N;
  BoundedString() = default;
  // Keeps at most N bytes; callers that must refuse longer texts check `fits` first.
  BoundedString(std::string_view text) { assign(text); }                      // NOLINT: implicit from text on purpose
  BoundedString(const char* text) : BoundedString(std::string_view(text)) {}  // NOLINT
  static constexpr bool fits(std::string_view text) { return text.size() <= N; }
  void assign(std::string_view text) {
    len_ = text.size() < N ? text.size() : N;
    for (std::size_t i = 0; i < len_; ++i) bytes_[i] = text[i];
  }
  std::string_view view() const { return {bytes_.data(), len_}; }
  std::size_t size() const { return len_; }
  bool operator==(const BoundedString& o) const { return view() == o.view(); }

 private:
  std::array<char, N> bytes_{};
  std::size_t len_ = 0;
};

template <class T, std::size_t N>
class BoundedVec {
 public:
  static constexpr std::size_t capacity = N;
  BoundedVec() = default;
  BoundedVec(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  // False, and nothing changes, when the vector is full.
  bool push_back(const T& item) {
    if (len_ == N) return false;
    items_[len_++] = item;
    return true;
  }
  void resize(std::size_t n) { len_ = n < N ? n : N; }
  void clear() { len_ = 0; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + len_; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + len_; }
  std::span<const T> view() const { return {items_.data(), len_}; }
  bool operator==(const BoundedVec& o) const {
    if (len_ != o.len_) return false;
    for (std::size_t i = 0; i < len_; ++i) {
      if (!(items_[i] == o.items_[i])) return false;
    }
    return true;
  }

 private:
  std::array<T, N> items_{};
  std::size_t len_ = 0;
};

}  // namespace korrin::wire
