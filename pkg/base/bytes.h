// Bytes: an immutable, cheaply copied view of a shared byte buffer. Slices share the buffer, so a parsed
// frame and its parts cost one allocation however often they are copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace base {

class Bytes {
 public:
  Bytes() = default;

  // A new buffer holding a copy of `src`.
  static Bytes Copy(std::span<const uint8_t> src) {
    std::span<uint8_t> out;
    Bytes b = Allocate(src.size(), out);
    if (!src.empty()) std::memcpy(out.data(), src.data(), src.size());
    return b;
  }
  // A new buffer of `n` uninitialised bytes; `out` receives the writable view. Write it before sharing.
  static Bytes Allocate(size_t n, std::span<uint8_t>& out) {
    Bytes b;
    if (n == 0) { out = {}; return b; }
    auto buf = std::make_shared_for_overwrite<uint8_t[]>(n);
    out = std::span<uint8_t>(buf.get(), n);
    b.data_ = buf.get();
    b.size_ = n;
    b.buf_ = std::move(buf);
    return b;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: views convert freely
  std::vector<uint8_t> ToVector() const { return {begin(), end()}; }

  // `len` bytes from `offset`, sharing this buffer. The range must lie inside this view.
  Bytes Slice(size_t offset, size_t len) const {
    Bytes b;
    if (len == 0) return b;
    b.buf_ = buf_;
    b.data_ = data_ + offset;
    b.size_ = len;
    return b;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const uint8_t[]> buf_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace base
