/*
 * The generic plugin descriptor header the host finds through the exported
 * entry point, with its Init and Done operations. Plain C, host layout.
 */
#ifndef VIXDISKLIBPLUGIN_H
#define VIXDISKLIBPLUGIN_H

#include "vixDiskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum VixDiskLibPluginType {
    VIXDISKLIB_PLUGIN_TYPE_TRANSPORT = 0,
    VIXDISKLIB_PLUGIN_TYPE_NAS = 1,
    VIXDISKLIB_PLUGIN_TYPE_TRANSPORT_NO_UNLOAD = 2
} VixDiskLibPluginType;

/* Called before anything else: the host's log, warning and panic callbacks. */
typedef VixError VixDiskLibPluginInit(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                                      VixDiskLibGenericLogFunc *panic);

/* Matches one successful Init. */
typedef void VixDiskLibPluginDone(void);

typedef struct VixDiskLibPlugin {
    int majorVersion;          /* interface major version */
    int minorVersion;          /* interface minor version */
    VixDiskLibPluginType type; /* kind of plugin */
    const char *name;          /* plugin name */
    VixDiskLibPluginInit *Init;
    VixDiskLibPluginDone *Done;
} VixDiskLibPlugin;

#ifdef __cplusplus
}
#endif

#endif /* VIXDISKLIBPLUGIN_H */
