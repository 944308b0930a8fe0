// LD_PRELOAD shim for the allocation-failure sweep: malloc, calloc and
// realloc of every library (ours, libtirpc's, the C library's resolver's)
// fail at the n-th call made on an armed thread while it is inside a
// descriptor call, and every block allocated there is tracked until freed,
// so that a round can count what it left behind. clock_nanosleep() (the
// plugin's pauses) can be made to return at once, so that the shipped
// plugin's one-second polls cost nothing.
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "alloc_shim.h"

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);
using SleepFn = int (*)(clockid_t, int, const struct timespec *, struct timespec *);

MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;
SleepFn real_sleep;

// dlsym itself may calloc before the real functions are known: such early
// blocks come from here and are never freed.
alignas(16) char bootstrap[8192];
size_t bootstrap_used;
bool resolving;

bool InBootstrap(const void *p)
{
    return p >= static_cast<const void *>(bootstrap) &&
           p < static_cast<const void *>(bootstrap + sizeof(bootstrap));
}

void *BootstrapAlloc(size_t size)
{
    size = (size + 15) & ~static_cast<size_t>(15);
    if (size > sizeof(bootstrap) - bootstrap_used)
        return nullptr;
    void *p = bootstrap + bootstrap_used;
    bootstrap_used += size;
    return p;
}

void Resolve()
{
    if (real_free != nullptr || resolving)
        return;
    resolving = true;
    real_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    real_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    real_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    real_sleep = reinterpret_cast<SleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    real_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}

// The arming of one thread. Initial-exec TLS: reading it never allocates.
struct ThreadArm {
    bool armed;
    bool inside;
    bool failed;
    unsigned long count;
    unsigned long fail_at;
    bool trace;
    bool callers;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadArm t_arm;

bool Counted() { return t_arm.armed && t_arm.inside; }

// With ALLOC_SHIM_CALLERS set, the object that asked for each counted
// allocation (to tell the plugin's from the libraries').
void ReportCaller(void *ret)
{
    Dl_info info = {};
    t_arm.inside = false;
    if (dladdr(ret, &info) != 0 && info.dli_fname != nullptr) {
        const char *name = strrchr(info.dli_fname, '/');
        name = name != nullptr ? name + 1 : info.dli_fname;
        if (write(STDERR_FILENO, "alloc_shim caller ", 18) < 0 ||
            write(STDERR_FILENO, name, strlen(name)) < 0 || write(STDERR_FILENO, "\n", 1) < 0) {
        }
    }
    t_arm.inside = true;
}

// True when this allocation is the one to fail.
bool FailNow(void *ret)
{
    if (!Counted())
        return false;
    t_arm.count++;
    if (t_arm.callers)
        ReportCaller(ret);
    if (t_arm.fail_at != 0 && t_arm.count == t_arm.fail_at) {
        t_arm.failed = true;
        if (t_arm.trace) {
            // Where it failed, for a run that is being looked into.
            void *frames[32];
            t_arm.inside = false;
            backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
            t_arm.inside = true;
        }
        return true;
    }
    return false;
}

// Blocks allocated inside descriptor calls and not yet freed: an open
// addressing set of pointers (linear probing, deletion by backward shift),
// under a spin lock since any thread may free them.
constexpr size_t kSlots = size_t(1) << 16;
uintptr_t slots[kSlots];
long tracked;
int lock_word;
bool overflowed;

void Lock()
{
    while (__atomic_exchange_n(&lock_word, 1, __ATOMIC_ACQUIRE) != 0) {
    }
}

void Unlock() { __atomic_store_n(&lock_word, 0, __ATOMIC_RELEASE); }

size_t Home(uintptr_t p)
{
    return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 16) & (kSlots - 1);
}

void Track(void *ptr)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    Lock();
    if (tracked >= static_cast<long>(kSlots / 2)) {
        overflowed = true;
    } else {
        size_t i = Home(p);
        while (slots[i] != 0)
            i = (i + 1) & (kSlots - 1);
        slots[i] = p;
        __atomic_add_fetch(&tracked, 1, __ATOMIC_RELAXED);
    }
    Unlock();
}

// True when `ptr` was tracked (and no longer is).
bool Untrack(void *ptr)
{
    if (__atomic_load_n(&tracked, __ATOMIC_RELAXED) == 0)
        return false;
    bool found = false;
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    Lock();
    size_t i = Home(p);
    while (slots[i] != 0 && slots[i] != p)
        i = (i + 1) & (kSlots - 1);
    if (slots[i] == p) {
        // Backward shift: move later entries of the run into the hole when
        // their home lies at or before it, so probes never stop early.
        size_t hole = i;
        for (size_t j = (i + 1) & (kSlots - 1); slots[j] != 0; j = (j + 1) & (kSlots - 1)) {
            size_t home = Home(slots[j]);
            bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                slots[hole] = slots[j];
                hole = j;
            }
        }
        slots[hole] = 0;
        __atomic_sub_fetch(&tracked, 1, __ATOMIC_RELAXED);
        found = true;
    }
    Unlock();
    return found;
}

bool g_no_sleep;
unsigned long g_sleeps;

}  // namespace

extern "C" {

void *malloc(size_t size)
{
    Resolve();
    if (real_malloc == nullptr)
        return BootstrapAlloc(size);
    if (FailNow(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = real_malloc(size);
    if (p != nullptr && Counted())
        Track(p);
    return p;
}

void *calloc(size_t n, size_t size)
{
    Resolve();
    if (real_calloc == nullptr) {
        if (size != 0 && n > SIZE_MAX / size)
            return nullptr;
        void *p = BootstrapAlloc(n * size);
        if (p != nullptr)
            memset(p, 0, n * size);
        return p;
    }
    if (FailNow(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = real_calloc(n, size);
    if (p != nullptr && Counted())
        Track(p);
    return p;
}

void *realloc(void *old, size_t size)
{
    Resolve();
    if (real_realloc == nullptr)
        return nullptr;
    if (InBootstrap(old)) {
        // A bootstrap block's size is unknown: copy what can lie behind it.
        void *p = malloc(size);
        size_t left = static_cast<size_t>(bootstrap + sizeof(bootstrap) - static_cast<char *>(old));
        if (p != nullptr)
            memcpy(p, old, size < left ? size : left);
        return p;
    }
    // realloc(p, 0) frees: not an allocation that can fail.
    if (old != nullptr && size == 0) {
        Untrack(old);
        return real_realloc(old, 0);
    }
    if (FailNow(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = real_realloc(old, size);
    // A tracked block stays tracked wherever it moves.
    if (p != nullptr && ((old != nullptr && Untrack(old)) || Counted()))
        Track(p);
    return p;
}

void free(void *p)
{
    if (p == nullptr || InBootstrap(p))
        return;
    Resolve();
    Untrack(p);
    real_free(p);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    Resolve();
    if (__atomic_load_n(&g_no_sleep, __ATOMIC_RELAXED)) {
        __atomic_add_fetch(&g_sleeps, 1, __ATOMIC_RELAXED);
        return 0;
    }
    return real_sleep(clock, flags, req, rem);
}

void alloc_shim_arm(unsigned long fail_at)
{
    t_arm = ThreadArm{true,
                      false,
                      false,
                      0,
                      fail_at,
                      getenv("ALLOC_SHIM_BACKTRACE") != nullptr,
                      getenv("ALLOC_SHIM_CALLERS") != nullptr};
}

void alloc_shim_disarm() { t_arm = ThreadArm{}; }

void alloc_shim_enter() { t_arm.inside = true; }

void alloc_shim_leave() { t_arm.inside = false; }

unsigned long alloc_shim_count() { return t_arm.count; }

int alloc_shim_failed() { return t_arm.failed ? 1 : 0; }

long alloc_shim_outstanding()
{
    return overflowed ? -1 : __atomic_load_n(&tracked, __ATOMIC_RELAXED);
}

void alloc_shim_no_sleep(int on) { __atomic_store_n(&g_no_sleep, on != 0, __ATOMIC_RELAXED); }

unsigned long alloc_shim_sleeps() { return __atomic_load_n(&g_sleeps, __ATOMIC_RELAXED); }

}  // extern "C"
