/*
 * The protocol handler for program 400010: session set-up, lazy mount and
 * tear-down of the protocol session, the command table, and the
 * space-reservation and extended-statistics commands.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "nfs4.h"
#include "nfs_util.h"
#include "nps_cmds.h"
#include "plugin_util.h"

uint32_t nps_init_session(synclient_session_t *plugin, void **prot_session)
{
    nfs4_session_t *nps;

    if (prot_session == NULL || plugin == NULL)
        return EINVAL;
    nps = get_new_nfs4_session();
    if (nps == NULL)
        return ENOMEM;
    nps->ns_session = plugin;
    /* From here the datastore session owns it, so a failed connect is stopped by the registry. */
    *prot_session = nps;
    return (uint32_t)nfs4_create_client(nps, plugin->ps_rem_ip, plugin->ps_prognum,
                                        plugin->ps_version);
}

uint32_t nps_mount(void *prot_session)
{
    if (prot_session == NULL)
        return EINVAL;
    return (uint32_t)nfs4_do_mount((nfs4_session_t *)prot_session);
}

/*
 * Releases the entries, any copy record, the socket and the RPC client and
 * any server-location list, then the record; sends nothing. 22 for NULL.
 */
uint32_t nps_stop_session(void *prot_session)
{
    if (prot_session == NULL)
        return EINVAL;
    nfs4_free_session((nfs4_session_t *)prot_session);
    return 0;
}

/* A fresh client identity on nps; the clone command's first step. */
int nps_setupclient(nfs4_session_t *nps)
{
    return nfs4_setupclient(nps);
}

/*
 * *out = a new buffer holding the filer path of the host path `path`, freed
 * by the caller with plugin_free. Returns 0, 22 (no path, or a path outside
 * the local mount point; *out stays NULL) or 12.
 */
static int nps_filer_path(nfs4_session_t *nps, const char *path, char **out)
{
    size_t len;
    char *buf = NULL;
    int error = 0;

    *out = NULL;
    if (path == NULL)
        return EINVAL;
    len = strlen(path);
    /* The size is a 32-bit sum; a length that would wrap it is no host path. */
    if (len > UINT32_MAX / 2)
        return EINVAL;
    buf = (char *)plugin_zalloc(compute_req_space_for_path_transformation(nps, (uint32_t)len));
    if (buf == NULL)
        return ENOMEM;
    error = transform_localpath_to_filerpath(path, buf, nps);
    if (error != 0) {
        plugin_free(buf);
        return error;
    }
    *out = buf;
    return 0;
}

/*
 * Reserves the file's whole space, then reads its statistics whatever the
 * reservation gave, and reports the size once when they were read. Returns
 * the reservation's error number, never the statistics'.
 */
int nps_space_reserve(void *prot_session, void *arg)
{
    nfs4_session_t *nps = (nfs4_session_t *)prot_session;
    spacereserve_args_t *args = (spacereserve_args_t *)arg;
    statx_args_t stats;
    char *filer_path = NULL;
    int error;

    if (args == NULL || nps == NULL)
        return EINVAL;
    error = nps_filer_path(nps, args->path, &filer_path);
    if (error != 0)
        goto out;
    error = nfs4_spacereserve(nps, filer_path, args->value);
    memset(&stats, 0, sizeof(stats));
    if (nfs4_statx(nps, filer_path, &stats) == 0 && args->cb_arg != NULL && args->cb_func != NULL)
        (void)args->cb_func(args->cb_arg, stats.stx_total_bytes);
out:
    plugin_free(filer_path);
    return error;
}

/* Reads size, space used and reservation state into the caller's record; untouched on failure. */
int nps_statx(void *prot_session, void *arg)
{
    nfs4_session_t *nps = (nfs4_session_t *)prot_session;
    statx_args_t *args = (statx_args_t *)arg;
    char *filer_path = NULL;
    int error;

    if (args == NULL || nps == NULL)
        return EINVAL;
    error = nps_filer_path(nps, args->path, &filer_path);
    if (error != 0)
        goto out;
    error = nfs4_statx(nps, filer_path, args);
out:
    plugin_free(filer_path);
    return error;
}

/* Not carried out yet: a clone is answered "not supported". */
int nps_copy(void *prot_session, void *arg)
{
    (void)prot_session;
    (void)arg;
    return ENOSYS;
}

const cmd_entry_t nps_cmd_table[4] = {
    {CMD_COPY, nps_copy},
    {CMD_SPACE_RESERVE, nps_space_reserve},
    {CMD_STATX, nps_statx},
    {CMD_INVALID, NULL},
};
