// Counts every heap allocation of the process, by Qt and operator new included. A plain build
// routes malloc, calloc and realloc through here (the executable's definitions take precedence for
// every library); under a sanitizer, which owns those functions, the sanitizer's allocation hook
// counts instead.
#include "alloc_counter.h"

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZELO_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELO_SANITIZER_ALLOCATOR 1
#endif

namespace {
bool counting = false;
long allocations = 0;

inline void note()
{
    if (__atomic_load_n(&counting, __ATOMIC_RELAXED))
        __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
}
}  // namespace

#ifdef ZELO_SANITIZER_ALLOCATOR

// Declared here: not every compiler ships the header that holds it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                                         void (*freeHook)(const volatile void *));

namespace {
void mallocHook(const volatile void *, size_t)
{
    note();
}

void freeHook(const volatile void *) {}

// Installed before main, once: the sanitizers keep a small fixed number of hook slots.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
}  // namespace

#else

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);

void *malloc(size_t size)
{
    note();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    note();
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    note();
    return __libc_realloc(ptr, size);
}
}

#endif

namespace AllocCounter {
void start()
{
#ifdef ZELO_SANITIZER_ALLOCATOR
    (void)hooksInstalled;
#endif
    __atomic_store_n(&allocations, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&counting, true, __ATOMIC_SEQ_CST);
}

long stop()
{
    __atomic_store_n(&counting, false, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&allocations, __ATOMIC_SEQ_CST);
}
}  // namespace AllocCounter
