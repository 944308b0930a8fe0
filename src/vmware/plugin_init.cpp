/*
 * Registration with the host: the NAS descriptor, the null-terminated array
 * the exported entry point leads to, and Init/Done with the report of
 * sessions still alive at the last Done.
 */
#include <stddef.h>

#include "sync_client_int.h"
#include "sync_client_vm.h"

uint32_t init_called = 0;
VixDiskLibGenericLogFunc *plugin_log = NULL;
VixDiskLibGenericLogFunc *plugin_warn = NULL;
VixDiskLibGenericLogFunc *plugin_panic = NULL;

VixDiskLibNasPlugin vendor_nas_plugin = {
    {
        1,                          /* majorVersion */
        0,                          /* minorVersion */
        VIXDISKLIB_PLUGIN_TYPE_NAS, /* type */
        "vendor_nas_plugin",        /* name */
        vendor_plugin_init,         /* Init */
        vendor_plugin_done,         /* Done */
    },
    plugin_start_session,     /* StartSession */
    plugin_end_session,       /* EndSession */
    plugin_execute_primitive, /* ExecPrimitive */
    plugin_support_status,    /* SupportStatus */
};

VixDiskLibNasPlugin *vendor_plugin_array[2] = {&vendor_nas_plugin, NULL};

/* The host reads the array through its generic header type; the descriptor begins with it. */
VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint =
    reinterpret_cast<VixDiskLibPlugin **>(vendor_plugin_array);

VixError vendor_plugin_init(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                            VixDiskLibGenericLogFunc *panic)
{
    /* Later Inits only count: the first Init's callbacks stay in force. */
    if (init_called != 0) {
        init_called++;
        return VIX_OK;
    }
    if (log == NULL || warn == NULL || panic == NULL)
        return VIX_E_INVALID_ARG;
    init_called = 1;
    plugin_log = log;
    plugin_warn = warn;
    plugin_panic = panic;
    return VIX_OK;
}

void vendor_plugin_done(void)
{
    synclient_session_t *sc_sess;

    /* A Done without a matching Init has nothing to end. */
    if (init_called == 0)
        return;
    if (--init_called != 0)
        return;
    /* Held across the callbacks so that the report is one consistent view of the list. */
    plugin_session_list_lock();
    if (gPlugin_SessionHead != NULL) {
        for (sc_sess = gPlugin_SessionHead; sc_sess != NULL; sc_sess = sc_sess->ps_next)
            vendor_plugin_warn("TevrinNasPlugin::session %p is active.\n", (void *)sc_sess);
        vendor_plugin_panic("TevrinNasPlugin::some sessions are  still active.\n");
    }
    plugin_session_list_unlock();
}
