// Anonymous mappings for the vector table, the input records and the scorer's copy of the rows.
#include "zeroed_array.h"

#include <sys/mman.h>

#include <new>

namespace graph {

void* map_zeroed(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without huge pages, or on kernels that cannot populate ahead, the mapping works
  // the same and its pages fault in one by one as they are first written. Every page will be
  // written, so it is faulted in up front, at once.
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  (void)::madvise(p, bytes, MADV_POPULATE_WRITE);
  return p;
}

void unmap_zeroed(void* data, size_t bytes) {
  if (data) ::munmap(data, bytes);
}

}  // namespace graph
