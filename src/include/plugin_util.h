/*
 * What every plugin file shares: the assertion that guards our own
 * invariants, and the allocation, waiting and RPC time-out seams that tests
 * turn (production code never changes them). C-compatible, hidden.
 */
#ifndef PLUGIN_UTIL_H
#define PLUGIN_UTIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the few objects the host may see; everything else stays hidden. */
#define PLUGIN_EXPORT __attribute__((visibility("default")))

/*
 * Prints `assertion "EXPR" failed: file "FILE", line N, function: FUNC` on
 * stderr and aborts. FILE is the path of `file` below src/, without extension.
 */
void plugin_assert_fail(const char *expr, const char *file, unsigned int line, const char *func)
    __attribute__((noreturn));

/* Only for invariants our own code guarantees; never for host or appliance input. */
#define PLUGIN_ASSERT(expr)                                                                        \
    ((expr) ? (void)0 : plugin_assert_fail(#expr, __FILE__, __LINE__, __func__))

/* Zero-filled block of `size` bytes, or NULL. Release with plugin_free. */
void *plugin_zalloc(size_t size);

/* Copy of `s` (not NULL), or NULL when memory is exhausted. */
char *plugin_strdup(const char *s);

/*
 * A fresh 32-bit number from the time of day and a process-wide count, for
 * names and xids that must differ from call to call. Thread-safe; never
 * touches the C library's generator, which belongs to the host.
 */
unsigned int plugin_random32(void);

/* Releases what the helpers above returned; accepts NULL. */
void plugin_free(void *p);

/* Allocations attempted so far, and the 1-based number of the one that fails (0: none). */
extern unsigned long gPlugin_alloc_count;
extern unsigned long gPlugin_alloc_fail_at;

/*
 * Every pause goes through this. The default pauses the full `seconds` on
 * the monotonic clock, whatever signals arrive, and returns 0.
 */
extern unsigned int (*gPlugin_sleep)(unsigned int seconds);

/* Seconds each RPC call may take; the client stubs read it on every call. Default 120. */
extern long gPlugin_rpc_timeout_sec;

#ifdef __cplusplus
}
#endif

#endif /* PLUGIN_UTIL_H */
