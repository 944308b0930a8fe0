/*
 * The assertion report and the allocation, waiting and RPC time-out seams.
 * Every allocation the plugin makes itself passes through plugin_zalloc, so
 * a test can make any one of them fail.
 */
#include "plugin_util.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

unsigned long gPlugin_alloc_count = 0;
unsigned long gPlugin_alloc_fail_at = 0;

/*
 * The production pause: to an absolute monotonic deadline, so that a
 * signal the host handles on this thread (EINTR) or a change of the wall
 * clock neither shortens nor stretches it. Always 0, as sleep's "nothing
 * left".
 */
static unsigned int plugin_sleep(unsigned int seconds)
{
    struct timespec deadline;

    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)seconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR)
        continue;
    return 0;
}

unsigned int (*gPlugin_sleep)(unsigned int seconds) = plugin_sleep;
long gPlugin_rpc_timeout_sec = 120;

/* The part of a compiler-given path below src/, without its extension. */
static void source_name(const char *file, const char **start, size_t *len)
{
    const char *s = file;
    const char *p;
    const char *dot;
    const char *slash;

    for (p = strstr(file, "/src/"); p != NULL; p = strstr(p + 1, "/src/"))
        s = p + 5;
    if (s == file && strncmp(file, "src/", 4) == 0)
        s = file + 4;
    dot = strrchr(s, '.');
    slash = strrchr(s, '/');
    if (dot == NULL || (slash != NULL && dot < slash))
        *len = strlen(s);
    else
        *len = (size_t)(dot - s);
    *start = s;
}

void plugin_assert_fail(const char *expr, const char *file, unsigned int line, const char *func)
{
    const char *name;
    size_t len;

    source_name(file, &name, &len);
    fprintf(stderr, "assertion \"%s\" failed: file \"%.*s\", line %u, function: %s\n", expr,
            (int)len, name, line, func);
    fflush(stderr);
    abort();
}

void *plugin_zalloc(size_t size)
{
    /* Atomic: sessions are created from several host threads at once. */
    unsigned long n = __atomic_add_fetch(&gPlugin_alloc_count, 1, __ATOMIC_RELAXED);
    unsigned long fail_at = __atomic_load_n(&gPlugin_alloc_fail_at, __ATOMIC_RELAXED);

    if (fail_at != 0 && n == fail_at)
        return NULL;
    return calloc(1, size != 0 ? size : 1);
}

char *plugin_strdup(const char *s)
{
    size_t len = strlen(s);
    char *copy = (char *)plugin_zalloc(len + 1);

    if (copy != NULL)
        memcpy(copy, s, len);
    return copy;
}

unsigned int plugin_random32(void)
{
    static uint32_t drawn = 0;
    struct timeval tv;
    uint64_t x;

    gettimeofday(&tv, NULL);
    x = ((uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec) ^
        ((uint64_t)__atomic_add_fetch(&drawn, 1, __ATOMIC_RELAXED) * 0x9e3779b97f4a7c15ull);
    /* A 64-bit finaliser, so that neighbouring times and counts share no bits. */
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return (unsigned int)x;
}

void plugin_free(void *p)
{
    free(p);
}
