#pragma once

// Immutable bytes shared by reference count: a received frame is copied out of its pool slot once
// and then handed to the requester, the frame tap and every subscriber without another copy; a
// request's payload is encoded once and shared by its attempts until the writer frames it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace korrin::host {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the vector over: no byte is copied, so an encoded request can travel by value from its
  // encoder through every attempt to the writer.
  SharedBytes(std::vector<std::uint8_t> bytes)  // NOLINT: a vector stands for its bytes on purpose
      : length_(bytes.size()) {
    if (length_ == 0) return;
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = held->data();
    owner_ = std::move(held);
  }
  SharedBytes(std::initializer_list<std::uint8_t> bytes)  // NOLINT: as the vector above
      : SharedBytes(std::vector<std::uint8_t>(bytes)) {}
  // One allocation: the bytes live in the block that counts their references.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    SharedBytes out;
    if (bytes.empty()) return out;
    auto held = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(held.get(), bytes.data(), bytes.size());
    out.data_ = held.get();
    out.owner_ = std::move(held);
    out.length_ = bytes.size();
    return out;
  }

  // A view of part of the same buffer; `offset + length` must lie within this view.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes out = *this;
    out.data_ += offset;
    out.length_ = length;
    return out;
  }

  std::span<const std::uint8_t> span() const {
    if (!owner_) return {};
    return {data_, length_};
  }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT: a view on purpose
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return span()[i]; }
  std::vector<std::uint8_t> to_vector() const { return {span().begin(), span().end()}; }

 private:
  std::shared_ptr<const void> owner_;  // keeps the bytes at `data_` alive
  const std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace korrin::host
