// Memory for the large read-only tables (densities, stopping): left uninitialised, because each
// is read from its file or computed point by point straight after it is allocated, and placed
// so that the system can back it with 2 MB pages. First touching a table of several megabytes
// in small pages costs one page fault per 4 kB, in a part of the run that no other thread can
// share; in large pages it costs a few. The density tables are also read at scattered places a
// few small pages apart at every step of an ion: large pages spare most of the
// address-translation misses.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// Asks the system to back the whole 2 MB pages of [data, data + bytes) with large pages. Only a
// hint: where the system declines, nothing changes. Given before the memory is first written,
// the pages come large from their first touch; once it is `filled`, what still lies in small
// pages (memory the allocator had used before) is merged into large ones.
void PreferLargePages(void* data, std::size_t bytes, bool filled);

// An allocator that leaves new values uninitialised and starts blocks of 2 MB or more on a 2 MB
// boundary, so that all of such a block can lie in large pages.
template <class T>
struct Uninitialised : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = Uninitialised<U>;
  };
  Uninitialised() = default;
  template <class U>
  Uninitialised(const Uninitialised<U>&) {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargePageBytes) return std::allocator<T>::allocate(n);
    return static_cast<T*>(::operator new (bytes, std::align_val_t{kLargePageBytes}));
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargePageBytes) {
      std::allocator<T>::deallocate(p, n);
    } else {
      ::operator delete (p, bytes, std::align_val_t{kLargePageBytes});
    }
  }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const Uninitialised<U>&) const {
    return true;
  }
};

// A table of n values, uninitialised, backed by large pages where the system allows.
template <class T>
std::vector<T, Uninitialised<T>> LargeTable(std::size_t n) {
  std::vector<T, Uninitialised<T>> table;
  table.reserve(n);
  PreferLargePages(table.data(), n * sizeof(T), false);
  table.resize(n);
  return table;
}
