/*
 * Plain C against our host headers: loads the shipped library the way the
 * host does and calls through the descriptor. Proves the boundary is C.
 */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "vixDiskLibNasPlugin.h"

#include "plugin_c_test.h"

/* c_drive_plugin loads the library, takes the descriptor from its entry point and calls each
   function in it without ever getting a live session, so all but Init and Done must refuse. The
   first failed CHECK writes its line and condition to the caller's buffer and jumps to the common
   exit, which closes the library. The callbacks only count warnings and panics, and both counts
   must still be zero after Done. c_layout is separate: it records record sizes and offsets as a C
   compiler sees them. */
static int warnings;
static int panics;

static void on_log(const char *fmt, va_list ap)
{
    (void)fmt;
    (void)ap;
}

static void on_warn(const char *fmt, va_list ap)
{
    (void)fmt;
    (void)ap;
    warnings++;
}

static void on_panic(const char *fmt, va_list ap)
{
    (void)fmt;
    (void)ap;
    panics++;
}

/* Usable only where why, whylen and a label out are in scope. The do/while wrapper makes it one
   statement, so it also fits under an if without braces. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            snprintf(why, whylen, "line %d: %s", __LINE__, #cond);                                 \
            goto out;                                                                              \
        }                                                                                          \
    } while (0)

int c_drive_plugin(const char *so_path, char *why, size_t whylen)
{
    /* Stays 0 until the last check has passed, so each jump to out reports failure. */
    int ok = 0;
    void *handle = NULL;
    VixDiskLibPlugin ***entry;
    VixDiskLibPlugin *generic;
    VixDiskLibNasPlugin *nas;
    VixDiskLibNasPluginDataStoreParams ds;
    /* A marker no call here has handed out: it shows whether a failed StartSession writes the ID,
       and later serves as an unknown session. */
    VixDiskLibNasPluginSessionID id = 7;
    VixDiskLibNasPluginProgressRecord progress;
    VixDiskLibNasPluginStatXResult result;
    VixDiskLibNasPluginStatXParams statx;

    /* RTLD_NOW resolves the library's function symbols at load, so a missing one fails here and
       not at some later call. */
    handle = dlopen(so_path, RTLD_NOW | RTLD_LOCAL);
    CHECK(handle != NULL);
    entry = (VixDiskLibPlugin ***)dlsym(handle, "VixDiskLibPlugin_EntryPoint");
    CHECK(entry != NULL && *entry != NULL);
    /* The exported symbol is a pointer to a list of plugin pointers that ends with NULL: slot 0 is
       the plugin and slot 1 must be the end. */
    generic = (*entry)[0];
    CHECK(generic != NULL && (*entry)[1] == NULL);
    CHECK(generic->type == VIXDISKLIB_PLUGIN_TYPE_NAS);
    CHECK(strcmp(generic->name, "vendor_nas_plugin") == 0);
    /* Valid because the generic descriptor sits at the start of the NAS one, and the type was
       checked first. */
    nas = (VixDiskLibNasPlugin *)generic;

    CHECK(generic->Init(on_log, on_warn, NULL) == VIX_E_INVALID_ARG);
    CHECK(generic->Init(on_log, on_warn, on_panic) == VIX_OK);

    memset(&ds, 0, sizeof(ds));
    ds.fsType = "NFS3";
    ds.remoteIP = "127.0.0.1";
    ds.remoteMountPoint = "/vol";
    ds.localMountPoint = "/vmfs/volumes/x";
    /* Everything but the type is filled in, so the answer is about "NFS3". Below, the same type
       without a local mount gives another code, because the mount is checked before the type. */
    CHECK(nas->StartSession(&ds, NULL, &id) == VIX_E_NOT_SUPPORTED);
    ds.localMountPoint = NULL;
    CHECK(nas->StartSession(&ds, NULL, &id) == VIX_E_INVALID_ARG);
    CHECK(nas->StartSession(NULL, NULL, &id) == VIX_E_INVALID_ARG);
    CHECK(id == 7);
    CHECK(nas->EndSession(id) == VIX_E_INVALID_ARG);
    CHECK(nas->SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE) == VIX_E_INVALID_ARG);

    /* A primitive on no session: the outcome lands in the result record, never success. */
    memset(&progress, 0, sizeof(progress));
    /* Points at itself so that the check after ExecPrimitive can tell whether the plugin changed
       the host's field. */
    progress.private = &progress;
    memset(&result, 0, sizeof(result));
    memset(&statx, 0, sizeof(statx));
    statx.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
    statx.common.progressRecord = &progress;
    statx.common.result = &result.common;
    statx.fileName = "/vmfs/volumes/x/disk.vmdk";
    /* Preset to success, so a plugin that returned without writing the result would fail the check
       below. */
    result.common.status = VIX_OK;
    nas->ExecPrimitive(id, &statx.common);
    CHECK(result.common.status != VIX_OK);
    CHECK(progress.private == &progress);

    generic->Done();
    CHECK(warnings == 0 && panics == 0);
    ok = 1;
out:
    /* Also reached when dlopen itself failed, and then there is no handle to close. */
    if (handle != NULL)
        dlclose(handle);
    return ok;
}

void c_layout(struct c_layout_view *v)
{
    v->datastore_size = sizeof(VixDiskLibNasPluginDataStoreParams);
    v->datastore_local_off = offsetof(VixDiskLibNasPluginDataStoreParams, localMountPoint);
    v->progress_size = sizeof(VixDiskLibNasPluginProgressRecord);
    /* `private` is a keyword in C++, where the field is called private_; this offset shows that
       both names mean the same place. */
    v->progress_private_off = offsetof(VixDiskLibNasPluginProgressRecord, private);
    v->progress_callback_off = offsetof(VixDiskLibNasPluginProgressRecord, callback);
    v->common_size = sizeof(VixDiskLibNasPluginCommonParams);
    v->clone_size = sizeof(VixDiskLibNasPluginCloneFileParams);
    v->clone_flags_off = offsetof(VixDiskLibNasPluginCloneFileParams, cloneFlags);
    v->clone_src_ds_off = offsetof(VixDiskLibNasPluginCloneFileParams, srcDataStoreInfo);
    v->statx_result_size = sizeof(VixDiskLibNasPluginStatXResult);
    v->statx_params_size = sizeof(VixDiskLibNasPluginStatXParams);
    v->resv_params_size = sizeof(VixDiskLibNasPluginResvSpaceParams);
    v->plugin_size = sizeof(VixDiskLibPlugin);
    v->nas_size = sizeof(VixDiskLibNasPlugin);
    v->nas_support_off = offsetof(VixDiskLibNasPlugin, SupportStatus);
    v->session_params_size = sizeof(VixDiskLibNasPluginSessionParams);
}
