// Anonymous mappings for the vector table and the scorer's copy of the selected rows.
#include "zeroed_floats.h"

#include <sys/mman.h>

#include <new>

namespace graph {

ZeroedFloats::ZeroedFloats(size_t count) : size_(count) {
  if (count == 0) return;
  void* p = ::mmap(nullptr, count * sizeof(float), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without huge pages the mapping works the same, just slower to fault in.
  (void)::madvise(p, count * sizeof(float), MADV_HUGEPAGE);
  data_ = static_cast<float*>(p);
}

ZeroedFloats::~ZeroedFloats() {
  if (data_) ::munmap(data_, size_ * sizeof(float));
}

ZeroedFloats& ZeroedFloats::operator=(ZeroedFloats&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_ * sizeof(float));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace graph
