#pragma once
// A global operator new that counts every allocation, for benchmarks that
// report allocations per message. Include it in exactly one source file of a
// benchmark executable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // malloc pairs with free
#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> allocations{0};

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
