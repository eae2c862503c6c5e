// Preloaded into the server by tst_orderly_stop. A thread that has used the crypto library frees
// its share of it slowly once its work is done (each CRYPTO_free waits 20 ms first), as a thread
// does now and then on a busy machine. Should the library's own clean-up start while such a thread
// is still ending, the two would free the same memory: this library then says so and aborts, every
// time, where the real clash aborts now and then.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

thread_local bool usedCrypto = false;
thread_local bool threadEnding = false;
constexpr long slowFreeMs = 20;
// Threads that used the library, between the end of their work and the end of their own clean-up.
std::atomic<int> endingThreads{0};
pthread_key_t endKey;
pthread_once_t endKeyOnce = PTHREAD_ONCE_INIT;

void pauseMs(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0) {
    }
}

// Made once a thread ends, after the library made its own keys: its destructor runs after the
// library's, at the very end of the thread's clean-up.
void makeEndKey()
{
    ::pthread_key_create(&endKey, [](void *) { endingThreads.fetch_sub(1); });
}

struct SStart
{
    void *(*routine)(void *);
    void *arg;
};

void *startThread(void *p)
{
    const SStart start = *static_cast<SStart *>(p);
    delete static_cast<SStart *>(p);
    void *result = start.routine(start.arg);
    // What follows is the thread's own clean-up: thread-local destructors and thread-specific data.
    if (usedCrypto) {
        ::pthread_once(&endKeyOnce, makeEndKey);
        endingThreads.fetch_add(1);
        ::pthread_setspecific(endKey, &endKey);
    }
    threadEnding = true;
    return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    auto *start = new SStart{routine, arg};
    const int rc = real(thread, attr, startThread, start);
    if (rc != 0)
        delete start;
    return rc;
}

extern "C" void CRYPTO_free(void *ptr, const char *file, int line)
{
    using Free = void (*)(void *, const char *, int);
    static const auto real = reinterpret_cast<Free>(::dlsym(RTLD_NEXT, "CRYPTO_free"));
    usedCrypto = true;
    if (threadEnding && ptr)
        pauseMs(slowFreeMs);
    real(ptr, file, line);
}

extern "C" void OPENSSL_cleanup(void)
{
    static const auto real = reinterpret_cast<void (*)()>(::dlsym(RTLD_NEXT, "OPENSSL_cleanup"));
    if (const int ending = endingThreads.load()) {
        std::fprintf(stderr, "The crypto library's clean-up began while %d threads that used it were still ending\n",
                     ending);
        std::abort();
    }
    real();
}
