/*
 * The host boundary's own declarations: the published descriptor objects,
 * the stored host callbacks, the descriptor's operations, the primitives'
 * helpers and the error translation.
 */
#ifndef SYNC_CLIENT_VM_H
#define SYNC_CLIENT_VM_H

#include "plugin_util.h"
#include "sync_client_int.h"
#include "vixDiskLibNasPlugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The only symbols the host sees. */
extern PLUGIN_EXPORT VixDiskLibNasPlugin vendor_nas_plugin;
extern PLUGIN_EXPORT VixDiskLibNasPlugin *vendor_plugin_array[2];
extern PLUGIN_EXPORT VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint;

/* Successful Inits not yet matched by a Done; unlocked: the host serialises Init and Done. */
extern uint32_t init_called;
/* The host's callbacks from the first successful Init; never cleared. */
extern VixDiskLibGenericLogFunc *plugin_log;
extern VixDiskLibGenericLogFunc *plugin_warn;
extern VixDiskLibGenericLogFunc *plugin_panic;

/* The descriptor's Init: VIX_OK, or VIX_E_INVALID_ARG for a first Init with a null callback.
 * Later Inits only count. */
VixError vendor_plugin_init(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                            VixDiskLibGenericLogFunc *panic);
/* The descriptor's Done: the one that ends the last Init reports every live session (warning
 * each, newest first, then one panic) and releases nothing. A Done at count 0 does nothing. */
void vendor_plugin_done(void);

/* VIX_OK, VIX_E_INVALID_ARG (no record / no local mount) or VIX_E_NOT_SUPPORTED. */
VixError check_configdata_params(const VixDiskLibNasPluginDataStoreParams *nasConfigData);

/* The descriptor's StartSession: VIX_OK with the new ID in *sessionID, or the check's code,
 * VIX_E_OUT_OF_MEMORY or the translated error, with nothing left behind. */
VixError plugin_start_session(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                              const VixDiskLibNasPluginSessionParams *sessionParams,
                              VixDiskLibNasPluginSessionID *sessionID);
/* The descriptor's EndSession: VIX_OK, or VIX_E_INVALID_ARG for an ID of no live session. */
VixError plugin_end_session(VixDiskLibNasPluginSessionID sessionID);
/* The descriptor's SupportStatus: VIX_OK for the three primitives on a live session,
 * VIX_E_INVALID_ARG for an unknown session, VIX_E_NOT_SUPPORTED for another primitive. */
VixError plugin_support_status(VixDiskLibNasPluginSessionID sessionID,
                               VixDiskLibNasPluginPrimitiveID primitiveID);
/* Stores the outcome in execParams->result->status. */
void plugin_execute_primitive(VixDiskLibNasPluginSessionID sessionID,
                              const VixDiskLibNasPluginCommonParams *execParams);

/* One per primitive, on an executable session; each stores its outcome in the result record. */
void plugin_clonefile(synclient_session_t *sc_sess_dst,
                      const VixDiskLibNasPluginCloneFileParams *cloneParams);
void plugin_resvspace(synclient_session_t *sc_sess,
                      const VixDiskLibNasPluginCommonParams *execParams);
void plugin_statx(synclient_session_t *sc_sess, const VixDiskLibNasPluginCommonParams *execParams);
bool_t inter_volume_clone(void);

/* Progress reporters handed to the commands as cb_func; `progress` is the host's record. */
bool_t plugin_report_copy_progress(void *progress, uint64_t bytesCopied,
                                   uint64_t *lastReportedOffset, uint32_t *pollsBelow);
bool_t plugin_report_space_resv_progress(void *progress, uint64_t size_of_file);

/* Host code for a non-zero error number. REQUIRES: errorno != 0. */
VixError plugin_make_vixerror(int errorno);
VixError plugin_map_errno_to_vixerror(int errorno);
VixError plugin_map_nfserror_to_vixerror(int nfserror);
VixError plugin_map_rpcerror_to_vixerror(int rpcerror);

#ifdef __cplusplus
}
#endif

#endif /* SYNC_CLIENT_VM_H */
