/*
 * Between the plain-C descriptor test and its GoogleTest driver: the C
 * side's results and its view of the host records' layout.
 */
#ifndef PLUGIN_C_TEST_H
#define PLUGIN_C_TEST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct c_layout_view {
    size_t datastore_size, datastore_local_off;
    size_t progress_size, progress_private_off, progress_callback_off;
    size_t common_size, clone_size, clone_flags_off, clone_src_ds_off;
    size_t statx_result_size, statx_params_size, resv_params_size;
    size_t plugin_size, nas_size, nas_support_off, session_params_size;
};

/* 1 when every check passed; otherwise 0 with the failed check in `why`. */
int c_drive_plugin(const char *so_path, char *why, size_t whylen);
void c_layout(struct c_layout_view *v);

#ifdef __cplusplus
}
#endif

#endif /* PLUGIN_C_TEST_H */
