/*
 * The seams record exported only by the test-hooks build of the plugin, so
 * that tests loading the .so with dlopen can turn the seams of plugin_util.
 */
#ifndef TEST_HOOKS_H
#define TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nas_test_hooks {
    unsigned int (**th_sleep)(unsigned int); /* &gPlugin_sleep */
    long *th_rpc_timeout_sec;                /* &gPlugin_rpc_timeout_sec */
    unsigned long *th_alloc_count;           /* &gPlugin_alloc_count */
    unsigned long *th_alloc_fail_at;         /* &gPlugin_alloc_fail_at */
} nas_test_hooks_t;

extern nas_test_hooks_t nas_test_hooks;

#ifdef __cplusplus
}
#endif

#endif /* TEST_HOOKS_H */
