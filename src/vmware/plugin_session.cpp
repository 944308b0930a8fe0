/*
 * The host's datastore-session entry points, the parameter check they and
 * the clone share, the primitive entry point with its primitives and the
 * two progress reporters, and the translation of internal
 * error numbers into host result codes.
 */
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "nfs_prot.h"
#include "plugin_errno.h"
#include "plugin_util.h"
#include "sync_client_int.h"
#include "sync_client_vm.h"

/* Supported primitives, indexed by the ID minus VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE. */
static const VixError support_table[3] = {
    VIX_OK, /* CLONEFILE */
    VIX_OK, /* RESVSPACE */
    VIX_OK, /* STATX */
};

/* The errno values with a host code of their own; VIX_E_FAIL is the default, stated once. */
static const struct {
    int err;
    VixError vix;
} errno_table[] = {
    {EPERM, VIX_E_FILE_ACCESS_ERROR},
    {ENOENT, VIX_E_FILE_NOT_FOUND},
    {EINTR, VIX_E_CANCELLED},
    {E2BIG, VIX_E_INVALID_ARG},
    {EBADF, VIX_E_INVALID_ARG},
    {ENOMEM, VIX_E_OUT_OF_MEMORY},
    {EACCES, VIX_E_FILE_ACCESS_ERROR},
    {EFAULT, VIX_E_INVALID_ARG},
    {EBUSY, VIX_E_OBJECT_IS_BUSY},
    {EEXIST, VIX_E_ALREADY_EXISTS},
    {ENODEV, VIX_E_FILE_NOT_FOUND},
    {ENOTDIR, VIX_E_INVALID_ARG},
    {EISDIR, VIX_E_INVALID_ARG},
    {EINVAL, VIX_E_INVALID_ARG},
    {ETXTBSY, VIX_E_OBJECT_IS_BUSY},
    {EFBIG, VIX_E_FILE_TOO_BIG},
    {ENOSPC, VIX_E_DISK_FULL},
    {EROFS, VIX_E_FILE_READ_ONLY},
    {ERANGE, VIX_E_INVALID_ARG},
    {ENAMETOOLONG, VIX_E_INVALID_ARG},
    {ENOSYS, VIX_E_NOT_SUPPORTED},
    {ENOPKG, VIX_E_NOT_SUPPORTED},
    {EOVERFLOW, VIX_E_INVALID_ARG},
    {EBADFD, VIX_E_INVALID_ARG},
    {EDESTADDRREQ, VIX_E_INVALID_ARG},
    {EMSGSIZE, VIX_E_INVALID_ARG},
    {EPROTOTYPE, VIX_E_INVALID_ARG},
    {ENOPROTOOPT, VIX_E_NOT_SUPPORTED},
    {EPROTONOSUPPORT, VIX_E_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, VIX_E_NOT_SUPPORTED},
    {ENOTSUP, VIX_E_NOT_SUPPORTED},
    {EPFNOSUPPORT, VIX_E_NOT_SUPPORTED},
    {EAFNOSUPPORT, VIX_E_NOT_SUPPORTED},
    {ENETDOWN, VIX_E_CANNOT_CONNECT_TO_HOST},
    {ENETUNREACH, VIX_E_CANNOT_CONNECT_TO_HOST},
    {ENETRESET, VIX_E_HOST_CONNECTION_LOST},
    {ECONNABORTED, VIX_E_HOST_CONNECTION_LOST},
    {ECONNRESET, VIX_E_HOST_CONNECTION_LOST},
    {ENOBUFS, VIX_E_OUT_OF_MEMORY},
    {ECONNREFUSED, VIX_E_CANNOT_CONNECT_TO_HOST},
    {EHOSTDOWN, VIX_E_CANNOT_CONNECT_TO_HOST},
    {EHOSTUNREACH, VIX_E_CANNOT_CONNECT_TO_HOST},
    {EALREADY, VIX_E_OPERATION_ALREADY_IN_PROGRESS},
    {EINPROGRESS, VIX_E_OPERATION_ALREADY_IN_PROGRESS},
    {EMEDIUMTYPE, VIX_E_INVALID_ARG},
};

/* clnt_stat 5..21, indexed by the status - 5; every other status is VIX_E_FAIL. */
#define RPC_TABLE_FIRST 5
static const VixError rpc_table[17] = {
    VIX_E_HOST_CONNECTION_LOST,           /* 5 RPC_TIMEDOUT */
    VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* 6 RPC_VERSMISMATCH */
    VIX_E_AUTHENTICATION_FAIL,            /* 7 RPC_AUTHERROR */
    VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* 8 RPC_PROGUNAVAIL */
    VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* 9 RPC_PROGVERSMISMATCH */
    VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* 10 RPC_PROCUNAVAIL */
    VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* 11 RPC_CANTDECODEARGS */
    VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* 12 RPC_SYSTEMERROR */
    VIX_E_HOST_NOT_CONNECTED,             /* 13 RPC_UNKNOWNHOST */
    VIX_E_FAIL,                           /* 14 RPC_RPCBFAILURE */
    VIX_E_FAIL,                           /* 15 RPC_PROGNOTREGISTERED */
    VIX_E_FAIL,                           /* 16 RPC_FAILED */
    VIX_E_NOT_SUPPORTED,                  /* 17 RPC_UNKNOWNPROTO */
    VIX_E_FAIL,                           /* 18 RPC_INTR */
    VIX_E_HOST_NOT_CONNECTED,             /* 19 RPC_UNKNOWNADDR */
    VIX_E_FAIL,                           /* 20 RPC_TLIERROR */
    VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* 21 RPC_NOBROADCAST */
};

/* The NFSv4 statuses with a code of their own; every other one is VIX_E_FAIL. */
static const struct {
    int status;
    VixError vix;
} nfs_table[] = {
    {NFS4ERR_NOTSUPP, VIX_E_NOT_SUPPORTED},
    {NFS4ERR_ATTRNOTSUPP, VIX_E_NOT_SUPPORTED},
    {NFS4ERR_DELAY, VIX_E_OBJECT_IS_BUSY},
    {NFS4ERR_RESOURCE, VIX_E_OBJECT_IS_BUSY},
};

#define ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))

VixError plugin_map_errno_to_vixerror(int errorno)
{
    size_t i;

    for (i = 0; i < ARRAY_LEN(errno_table); i++) {
        if (errno_table[i].err == errorno)
            return errno_table[i].vix;
    }
    return VIX_E_FAIL;
}

VixError plugin_map_rpcerror_to_vixerror(int rpcerror)
{
    if (rpcerror < RPC_TABLE_FIRST || (size_t)(rpcerror - RPC_TABLE_FIRST) >= ARRAY_LEN(rpc_table))
        return VIX_E_FAIL;
    return rpc_table[rpcerror - RPC_TABLE_FIRST];
}

VixError plugin_map_nfserror_to_vixerror(int nfserror)
{
    size_t i;

    for (i = 0; i < ARRAY_LEN(nfs_table); i++) {
        if (nfs_table[i].status == nfserror)
            return nfs_table[i].vix;
    }
    return VIX_E_FAIL;
}

VixError plugin_make_vixerror(int errorno)
{
    PLUGIN_ASSERT(errorno != 0);
    switch (plugin_error_class(errorno)) {
    case PLUGIN_ERROR_ERRNO:
        return plugin_map_errno_to_vixerror(errorno);
    case PLUGIN_ERROR_RPC:
        return plugin_map_rpcerror_to_vixerror(plugin_rpc_error_status(errorno));
    case PLUGIN_ERROR_NFS4:
        break;
    }
    if (errorno > NFS_PROT_HIGHEST_KNOWN_STATUS)
        return VIX_E_FAIL;
    return plugin_map_nfserror_to_vixerror(errorno);
}

VixError check_configdata_params(const VixDiskLibNasPluginDataStoreParams *nasConfigData)
{
    if (nasConfigData == NULL || nasConfigData->localMountPoint == NULL)
        return VIX_E_INVALID_ARG;
    if (nasConfigData->fsType == NULL ||
        (strcmp(nasConfigData->fsType, "NFS") != 0 && strcmp(nasConfigData->fsType, "NFS41") != 0))
        return VIX_E_NOT_SUPPORTED;
    if (nasConfigData->remoteIP == NULL || nasConfigData->remoteMountPoint == NULL)
        return VIX_E_NOT_SUPPORTED;
    return VIX_OK;
}

VixError plugin_start_session(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                              const VixDiskLibNasPluginSessionParams *sessionParams,
                              VixDiskLibNasPluginSessionID *sessionID)
{
    synclient_session_t *sc_sess = NULL;
    uint64_t timeout;
    VixError vix;
    int rc;

    vix = check_configdata_params(nasConfigData);
    if (vix != VIX_OK)
        return vix;
    /* The host always passes one; refuse rather than write through nothing. */
    if (sessionID == NULL)
        return VIX_E_INVALID_ARG;
    sc_sess = get_new_sync_session();
    if (sc_sess == NULL)
        return VIX_E_OUT_OF_MEMORY;
    timeout = sessionParams != NULL ? sessionParams->timeoutMS : 0;
    rc = init_sync_session(sc_sess, timeout, PLUGIN_NPS_PROGRAM, PLUGIN_NPS_VERSION,
                           PLUGIN_NPS_MINOR_VERSION, nasConfigData->localMountPoint,
                           nasConfigData->remoteMountPoint, nasConfigData->remoteIP);
    if (rc != 0) {
        free_sync_session(sc_sess);
        return plugin_make_vixerror(rc);
    }
    *sessionID = sc_sess->ps_sess_id;
    return VIX_OK;
}

VixError plugin_end_session(VixDiskLibNasPluginSessionID sessionID)
{
    synclient_session_t *sc_sess = get_sync_session(sessionID);

    if (sc_sess == NULL)
        return VIX_E_INVALID_ARG;
    free_sync_session(sc_sess);
    return VIX_OK;
}

VixError plugin_support_status(VixDiskLibNasPluginSessionID sessionID,
                               VixDiskLibNasPluginPrimitiveID primitiveID)
{
    uint32_t index;

    if (get_sync_session(sessionID) == NULL)
        return VIX_E_INVALID_ARG;
    index = (uint32_t)primitiveID - (uint32_t)VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
    if (index > 2)
        return VIX_E_NOT_SUPPORTED;
    return support_table[index];
}

/* The host code of a command's error number. */
static VixError command_status(int rc)
{
    return rc == 0 ? VIX_OK : plugin_make_vixerror(rc);
}

/*
 * Resolves the session, makes it executable (mounting the export the first
 * time, before the primitive ID is looked at) and runs the primitive; the
 * outcome goes to execParams->result->status.
 */
void plugin_execute_primitive(VixDiskLibNasPluginSessionID sessionID,
                              const VixDiskLibNasPluginCommonParams *execParams)
{
    synclient_session_t *sc_sess;
    int rc;

    /* The host always passes both; there is nowhere to put an answer otherwise. */
    if (execParams == NULL || execParams->result == NULL)
        return;
    sc_sess = get_sync_session(sessionID);
    if (sc_sess == NULL) {
        execParams->result->status = VIX_E_INVALID_ARG;
        return;
    }
    rc = session_can_exec(sc_sess);
    if (rc != 0) {
        execParams->result->status = plugin_make_vixerror(rc);
        return;
    }
    switch (execParams->primitiveID) {
    case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE:
        plugin_clonefile(sc_sess, (const VixDiskLibNasPluginCloneFileParams *)execParams);
        break;
    case VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE:
        plugin_resvspace(sc_sess, execParams);
        break;
    case VIXDISKLIB_NASPLUGIN_PRIM_STATX:
        plugin_statx(sc_sess, execParams);
        break;
    default:
        execParams->result->status = VIX_E_NOT_SUPPORTED;
        break;
    }
}

bool_t inter_volume_clone(void)
{
    return FALSE;
}

/*
 * Opens and mounts the temporary session of a clone's source datastore,
 * with the destination's time-out and protocol. Returns VIX_OK with *out
 * set (listed like any session), or the host code of the failure, with
 * nothing left.
 */
static VixError open_source_session(const synclient_session_t *dst,
                                    const VixDiskLibNasPluginDataStoreParams *info,
                                    synclient_session_t **out)
{
    synclient_session_t *src;
    int rc;

    *out = NULL;
    /* Whatever the check objects to, the host gave no usable source datastore. */
    if (check_configdata_params(info) != VIX_OK)
        return VIX_E_INVALID_ARG;
    src = get_new_sync_session();
    if (src == NULL)
        return VIX_E_OUT_OF_MEMORY;
    rc = init_sync_session(src, dst->ps_timeout_ms, dst->ps_prognum, dst->ps_version,
                           dst->ps_minor_version, info->localMountPoint, info->remoteMountPoint,
                           info->remoteIP);
    if (rc == 0)
        rc = session_can_exec(src);
    if (rc != 0) {
        free_sync_session(src);
        return plugin_make_vixerror(rc);
    }
    *out = src;
    return VIX_OK;
}

/*
 * The clone: the flags in their order (a source datastore with LAZY is not
 * supported; its parameters must pass the datastore check; DRYRUN stops
 * after the sessions are proven), then the clone command on the
 * destination session. SKIPZEROES is never looked at. The temporary
 * source session is gone when this returns.
 */
void plugin_clonefile(synclient_session_t *sc_sess_dst,
                      const VixDiskLibNasPluginCloneFileParams *cloneParams)
{
    VixDiskLibNasPluginResultCommon *result = cloneParams->common.result;
    uint32_t flags = (uint32_t)cloneParams->cloneFlags;
    synclient_session_t *src = NULL;
    copy_args_t args;
    VixError vix;
    int rc;

    if (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID) {
        if (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY) {
            result->status = VIX_E_NOT_SUPPORTED;
            return;
        }
        vix = open_source_session(sc_sess_dst, cloneParams->srcDataStoreInfo, &src);
        if (vix != VIX_OK) {
            result->status = vix;
            return;
        }
    } else if ((flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY) && inter_volume_clone()) {
        result->status = VIX_E_NOT_SUPPORTED;
        return;
    }

    if (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN) {
        vix = VIX_OK;
    } else if (cloneParams->srcFileName == NULL || cloneParams->dstFileName == NULL) {
        vix = VIX_E_INVALID_ARG;
    } else {
        memset(&args, 0, sizeof(args));
        args.plugin_src = src;
        args.src_path = cloneParams->srcFileName;
        args.dst_path = cloneParams->dstFileName;
        args.copy_flags = (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED) ? 1 : 0;
        args.cb_arg = cloneParams->common.progressRecord;
        args.cb_func = plugin_report_copy_progress;
        rc = cmd_exec(sc_sess_dst, CMD_COPY, &args);
        vix = command_status(rc);
    }
    if (src != NULL)
        free_sync_session(src);
    result->status = vix;
}

/*
 * Reports when strictly more than updateBytes were copied since the last
 * report, with the difference; the host's answer (zero: cancel) is passed
 * back. A count below the last report is no progress to tell of (the
 * unsigned difference would claim some 16 EiB); when it stays below for
 * COPY_REBASE_POLLS polls in a row, the last report was the glitch (one
 * impossible count would otherwise silence every later report, and with
 * them the host's cancel): the position becomes the count, unreported.
 */
bool_t plugin_report_copy_progress(void *progress, uint64_t bytesCopied,
                                   uint64_t *lastReportedOffset, uint32_t *pollsBelow)
{
    VixDiskLibNasPluginProgressRecord *rec = (VixDiskLibNasPluginProgressRecord *)progress;
    uint64_t delta;

    if (rec == NULL || lastReportedOffset == NULL || pollsBelow == NULL || rec->updateBytes == 0 ||
        rec->callback == NULL)
        return TRUE;
    if (bytesCopied < *lastReportedOffset) {
        if (++*pollsBelow >= COPY_REBASE_POLLS) {
            *lastReportedOffset = bytesCopied;
            *pollsBelow = 0;
        }
        return TRUE;
    }
    *pollsBelow = 0;
    delta = bytesCopied - *lastReportedOffset;
    if (delta <= rec->updateBytes)
        return TRUE;
    rec->progressBytes = delta;
    *lastReportedOffset = bytesCopied;
    return rec->callback(rec) != 0;
}

void plugin_resvspace(synclient_session_t *sc_sess,
                      const VixDiskLibNasPluginCommonParams *execParams)
{
    const VixDiskLibNasPluginResvSpaceParams *params =
        (const VixDiskLibNasPluginResvSpaceParams *)execParams;
    spacereserve_args_t args;
    int rc;

    if (params->fileName == NULL) {
        execParams->result->status = VIX_E_INVALID_ARG;
        return;
    }
    memset(&args, 0, sizeof(args));
    args.path = params->fileName;
    args.value = 1;
    args.cb_arg = execParams->progressRecord;
    args.cb_func = plugin_report_space_resv_progress;
    rc = cmd_exec(sc_sess, CMD_SPACE_RESERVE, &args);
    execParams->result->status = command_status(rc);
}

void plugin_statx(synclient_session_t *sc_sess, const VixDiskLibNasPluginCommonParams *execParams)
{
    const VixDiskLibNasPluginStatXParams *params =
        (const VixDiskLibNasPluginStatXParams *)execParams;
    /* result points at the common head of the host's STATX result record. */
    VixDiskLibNasPluginStatXResult *out = (VixDiskLibNasPluginStatXResult *)execParams->result;
    statx_args_t args;
    uint64_t total;
    uint64_t alloced;
    int rc;

    if (params->fileName == NULL) {
        out->common.status = VIX_E_INVALID_ARG;
        return;
    }
    memset(&args, 0, sizeof(args));
    args.path = params->fileName;
    rc = cmd_exec(sc_sess, CMD_STATX, &args);
    if (rc != 0) {
        out->common.status = plugin_make_vixerror(rc);
        return;
    }
    out->common.status = VIX_OK;
    total = args.stx_total_bytes;
    alloced = args.stx_alloced_bytes;
    out->totalBytes = total;
    if (args.stx_space_reserved != 0) {
        out->allocedBytes = total;
        out->uniqueBytes = total;
        return;
    }
    /* Without a reservation the allocation is shown below the size; an empty file shows 0. */
    if (alloced < total)
        out->allocedBytes = alloced;
    else if (total > 4096)
        out->allocedBytes = total - 4096;
    else if (total > 0)
        out->allocedBytes = total - 1;
    else
        out->allocedBytes = 0;
    out->uniqueBytes = alloced;
}

/* Reports the file's size once after a reservation; the answer is passed back, not acted on. */
bool_t plugin_report_space_resv_progress(void *progress, uint64_t size_of_file)
{
    VixDiskLibNasPluginProgressRecord *rec = (VixDiskLibNasPluginProgressRecord *)progress;

    if (rec == NULL || rec->callback == NULL)
        return TRUE;
    rec->progressBytes = size_of_file;
    return rec->callback(rec) != 0;
}
