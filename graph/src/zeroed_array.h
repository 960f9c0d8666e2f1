// A large zero-filled array in its own anonymous mapping, on huge pages where possible: the kernel
// hands the pages over already zeroed, and a few large pages fault in far faster than many small
// ones. For trivially copyable elements. Move-only; one owner.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace graph {

// Maps bytes of zeroed memory, faulted in up front (throws std::bad_alloc); unmaps them.
void* map_zeroed(size_t bytes);
void unmap_zeroed(void* data, size_t bytes);

template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t count)
      : data_(static_cast<T*>(map_zeroed(count * sizeof(T)))), size_(count) {}
  ~ZeroedArray() { unmap_zeroed(data_, size_ * sizeof(T)); }
  ZeroedArray(ZeroedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    if (this != &other) {
      unmap_zeroed(data_, size_ * sizeof(T));
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace graph
