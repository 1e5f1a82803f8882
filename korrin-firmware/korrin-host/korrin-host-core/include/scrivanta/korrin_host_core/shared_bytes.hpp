#pragma once

// Immutable bytes shared by reference count: a received frame is copied out of its pool slot once
// and then handed to the requester, the frame tap and every subscriber without another copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korrin::host {

class SharedBytes {
 public:
  SharedBytes() = default;
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    SharedBytes out;
    out.buffer_ = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    out.length_ = bytes.size();
    return out;
  }

  // A view of part of the same buffer; `offset + length` must lie within this view.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes out = *this;
    out.offset_ += offset;
    out.length_ = length;
    return out;
  }

  std::span<const std::uint8_t> span() const {
    if (!buffer_) return {};
    return {buffer_->data() + offset_, length_};
  }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT: a view on purpose
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return span()[i]; }
  std::vector<std::uint8_t> to_vector() const { return {span().begin(), span().end()}; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

}  // namespace korrin::host
