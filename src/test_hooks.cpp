/*
 * The seams record of the test-hooks build: addresses of the process-wide
 * seams, so that a test holding only the .so can turn them.
 */
#include "test_hooks.h"
#include "plugin_util.h"

PLUGIN_EXPORT nas_test_hooks_t nas_test_hooks = {
    &gPlugin_sleep,
    &gPlugin_rpc_timeout_sec,
    &gPlugin_alloc_count,
    &gPlugin_alloc_fail_at,
};
