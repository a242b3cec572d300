#pragma once
// Counting replacements of the global operator new and delete, for tests and benchmarks that
// check that some code allocates nothing (or nothing large).
//
// Include this header in exactly ONE translation unit of a binary (a test file is one binary
// here): it defines the replacement operators, which must exist once per program.
//
// API (namespace allocation_counter):
//   std::size_t allocationCount();    operator new calls since the program started
//   std::size_t allocatedBytes();     bytes requested by those calls
//   class Scope;                      counts what happens during its lifetime:
//       Scope s;  ...code...;  s.count(), s.bytes(), s.largest()
//   largest() is the largest single request made while the scope was alive. Scopes may be
//   nested for count() and bytes(); largest() of an outer scope does not include requests made
//   before an inner scope began (each Scope restarts the running maximum).
// All counters are process-wide atomics: allocations of every thread are counted.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_counter {
namespace detail {

inline std::atomic<std::size_t>& count()
{
    static std::atomic<std::size_t> value{0};
    return value;
}

inline std::atomic<std::size_t>& bytes()
{
    static std::atomic<std::size_t> value{0};
    return value;
}

inline std::atomic<std::size_t>& largest()
{
    static std::atomic<std::size_t> value{0};
    return value;
}

inline void record(std::size_t size)
{
    count().fetch_add(1, std::memory_order_relaxed);
    bytes().fetch_add(size, std::memory_order_relaxed);
    std::size_t seen = largest().load(std::memory_order_relaxed);
    while (size > seen && !largest().compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

inline void* allocate(std::size_t size)
{
    record(size);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

inline void* allocateAligned(std::size_t size, std::size_t alignment)
{
    record(size);
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace detail

inline std::size_t allocationCount() { return detail::count().load(std::memory_order_relaxed); }
inline std::size_t allocatedBytes() { return detail::bytes().load(std::memory_order_relaxed); }

class Scope {
public:
    Scope() : startCount(allocationCount()), startBytes(allocatedBytes())
    {
        detail::largest().store(0, std::memory_order_relaxed);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Allocations made since the scope began.
    std::size_t count() const { return allocationCount() - startCount; }
    // Bytes requested since the scope began.
    std::size_t bytes() const { return allocatedBytes() - startBytes; }
    // The largest single request since the scope began.
    std::size_t largest() const { return detail::largest().load(std::memory_order_relaxed); }

private:
    std::size_t startCount;
    std::size_t startBytes;
};

}  // namespace allocation_counter

void* operator new(std::size_t size) { return allocation_counter::detail::allocate(size); }
void* operator new[](std::size_t size) { return allocation_counter::detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocation_counter::detail::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocation_counter::detail::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t al)
{
    return allocation_counter::detail::allocateAligned(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al)
{
    return allocation_counter::detail::allocateAligned(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    try {
        return allocation_counter::detail::allocateAligned(size, static_cast<std::size_t>(al));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    try {
        return allocation_counter::detail::allocateAligned(size, static_cast<std::size_t>(al));
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
