/*
 * The protocol handler for program 400010: session set-up, lazy mount and
 * tear-down of the protocol session, the command table, and the clone,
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
 * any server-location list, then the record; sends nothing. EINVAL for NULL.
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

/* A filer path: in place when it fits (the common case), else on the heap. */
#define NPS_INLINE_PATH 256
typedef struct nps_path {
    char *path; /* the filer path, or null */
    char inline_buf[NPS_INLINE_PATH];
} nps_path_t;

static void nps_path_free(nps_path_t *fp)
{
    if (fp->path != fp->inline_buf)
        plugin_free(fp->path);
    fp->path = NULL;
}

/*
 * fp->path = the filer path of the host path `path`; release with
 * nps_path_free. Returns 0, EINVAL (no path, or a path outside the local
 * mount point; fp->path stays null) or ENOMEM.
 */
static int nps_filer_path(nfs4_session_t *nps, const char *path, nps_path_t *fp)
{
    size_t len;
    uint32_t need;
    int error = 0;

    fp->path = NULL;
    if (path == NULL)
        return EINVAL;
    len = strlen(path);
    /* The size is a 32-bit sum; a length that would wrap it is no host path. */
    if (len > UINT32_MAX / 2)
        return EINVAL;
    need = compute_req_space_for_path_transformation(nps, (uint32_t)len);
    if (need <= sizeof fp->inline_buf) {
        memset(fp->inline_buf, 0, need);
        fp->path = fp->inline_buf;
    } else {
        fp->path = (char *)plugin_zalloc(need);
    }
    if (fp->path == NULL)
        return ENOMEM;
    error = transform_localpath_to_filerpath(path, fp->path, nps);
    if (error != 0)
        nps_path_free(fp);
    return error;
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
    nps_path_t filer;
    int error;

    if (args == NULL || nps == NULL)
        return EINVAL;
    error = nps_filer_path(nps, args->path, &filer);
    if (error != 0)
        return error;
    error = nfs4_spacereserve(nps, filer.path, args->value);
    memset(&stats, 0, sizeof(stats));
    if (nfs4_statx(nps, filer.path, &stats) == 0 && args->cb_arg != NULL && args->cb_func != NULL)
        (void)args->cb_func(args->cb_arg, stats.stx_total_bytes);
    nps_path_free(&filer);
    return error;
}

/* Reads size, space used and reservation state into the caller's record; untouched on failure. */
int nps_statx(void *prot_session, void *arg)
{
    nfs4_session_t *nps = (nfs4_session_t *)prot_session;
    statx_args_t *args = (statx_args_t *)arg;
    nps_path_t filer;
    int error;

    if (args == NULL || nps == NULL)
        return EINVAL;
    error = nps_filer_path(nps, args->path, &filer);
    if (error != 0)
        return error;
    error = nfs4_statx(nps, filer.path, args);
    nps_path_free(&filer);
    return error;
}

/*
 * True when the filer path names something below its export: a component
 * after the export path. Without one it names the datastore itself, which
 * a clone must neither read as a file nor create in the export's parent.
 */
static bool_t names_file_in_export(nfs4_session_t *nps, const char *filer_path)
{
    const char *p = filer_path + strlen(nps->ns_session->ps_rem_mount);

    while (*p != '\0') {
        size_t n = strcspn(p, "/");
        if (n > 0 && !(n == 1 && p[0] == '.'))
            return TRUE;
        p += n;
        if (*p == '/')
            p++;
    }
    return FALSE;
}

/* The filer path of a clone's file: nps_filer_path, refusing the datastore itself with EINVAL. */
static int nps_clone_path(nfs4_session_t *nps, const char *path, nps_path_t *fp)
{
    int error = nps_filer_path(nps, path, fp);

    if (error == 0 && !names_file_in_export(nps, fp->path)) {
        nps_path_free(fp);
        error = EINVAL;
    }
    return error;
}

/* What the stall bound knows of a background copy. */
typedef struct nps_copy_watch {
    uint64_t cw_highest; /* the highest count relied on */
    uint32_t cw_below;   /* polls in a row below it */
    uint64_t cw_since;   /* dest's ns_paused_sec when the count last rose */
} nps_copy_watch_t;

/*
 * Takes one poll's count; true once NPS_COPY_STALL_SEC of pauses have
 * passed (paused: dest's ns_paused_sec now) since the count last rose. A
 * count that stays below for COPY_REBASE_POLLS polls is taken as the truth,
 * as the reporter takes it, but is no progress: the bound runs on.
 */
static bool_t nps_copy_stalled(nps_copy_watch_t *w, uint64_t count, uint64_t paused)
{
    if (count > w->cw_highest) {
        w->cw_highest = count;
        w->cw_below = 0;
        w->cw_since = paused;
    } else if (count == w->cw_highest) {
        w->cw_below = 0;
    } else if (++w->cw_below >= COPY_REBASE_POLLS) {
        w->cw_highest = count;
        w->cw_below = 0;
    }
    return paused - w->cw_since >= NPS_COPY_STALL_SEC;
}

/*
 * The clone: a fresh client identity on dest, COPY_NOTIFY on the source
 * session, COPY on dest, polling of a background copy once a second with
 * progress reports and cancellation, COPY_REVOKE on every path after a
 * granted notice (naming the destination as the notice did), and the owner
 * fix-up after a successful copy only.
 * Returns 0, EINVAL, ENOMEM, EINTR (cancelled by the host), ETIMEDOUT (the
 * background copy stalled: aborted), the final status of a copy that ended
 * in failure, or the first failing step's error; the results of
 * COPY_REVOKE, COPY_ABORT and the fix-up never reach the caller.
 */
int nps_copy(void *prot_session, void *arg)
{
    nfs4_session_t *dest = (nfs4_session_t *)prot_session;
    copy_args_t *args = (copy_args_t *)arg;
    nfs4_session_t *src;
    nfs_fh4 src_fh = {0, NULL};
    nps_path_t src_filer, dst_filer;
    nfs4_dest_loc_t dest_loc;
    nps_copy_watch_t watch = {0, 0, 0};
    length4 bytes_copied = 0;
    bool_t copy_done = FALSE;
    nfsstat4 complete_stat = NFS4_OK;
    int error;

    src_filer.path = NULL;
    dst_filer.path = NULL;
    if (args == NULL || dest == NULL)
        return EINVAL;
    dest->last_report_offset = 0;
    dest->last_report_below = 0;
    src = args->plugin_src != NULL ? (nfs4_session_t *)args->plugin_src->ps_prot_session : dest;
    if (src == NULL)
        return EINVAL;

    error = nps_setupclient(dest);
    if (error != 0)
        return error;
    error = nps_clone_path(src, args->src_path, &src_filer);
    if (error != 0)
        goto out;
    error = nps_clone_path(dest, args->dst_path, &dst_filer);
    if (error != 0)
        goto out;
    PLUGIN_ASSERT(dest->ns_async == ((void *)0));

    /* Now, while dest's connection is known to be up: the revoke needs it whatever befalls it. */
    error = nfs4_dest_location(dest, &dest_loc);
    if (error != 0)
        goto out;
    error = nfs4_copynotify(src, src_filer.path, dest, &dest_loc, &src_fh);
    if (error != 0)
        goto out; /* nothing was granted, so nothing is revoked */
    error = nfs4_copy(dest, dst_filer.path, src, &src_fh, args->copy_flags);
    plugin_free(src_fh.nfs_fh4_val);
    src_fh.nfs_fh4_val = NULL;

    /* A background copy: poll once a second until it ends, fails, stalls or is cancelled. */
    watch.cw_since = dest->ns_paused_sec;
    while (error == 0 && dest->ns_async != NULL && !copy_done) {
        nfs4_pause(dest, 1);
        error = nfs4_copystatus(dest, &bytes_copied, &copy_done, &complete_stat);
        if (error != 0)
            break; /* the copy may run on: no abort without a working status */
        if (copy_done && complete_stat != NFS4_OK) {
            error = (int)complete_stat;
            break;
        }
        if (args->cb_arg != NULL && args->cb_func != NULL &&
            !args->cb_func(args->cb_arg, bytes_copied, &dest->last_report_offset,
                           &dest->last_report_below)) {
            (void)nfs4_copyabort(dest);
            error = EINTR;
            break;
        }
        if (!copy_done && nps_copy_stalled(&watch, bytes_copied, dest->ns_paused_sec)) {
            (void)nfs4_copyabort(dest);
            error = ETIMEDOUT;
            break;
        }
    }
    (void)nfs4_copyrevoke(src, src_filer.path, &dest_loc);
    if (dest->ns_async != NULL)
        free_async(dest);
    if (error == 0)
        (void)nfs4_fixperms(src, src_filer.path, dest, dst_filer.path);

out:
    plugin_free(src_fh.nfs_fh4_val);
    nps_path_free(&src_filer);
    nps_path_free(&dst_filer);
    return error;
}

const cmd_entry_t nps_cmd_table[4] = {
    {CMD_COPY, nps_copy},
    {CMD_SPACE_RESERVE, nps_space_reserve},
    {CMD_STATX, nps_statx},
    {CMD_INVALID, NULL},
};
