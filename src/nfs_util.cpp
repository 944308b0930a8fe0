/*
 * Path handling shared by the registry and the protocol handler: the normal
 * form of an export path (begins and ends with "/"), and the translation of
 * host paths under the local mount point into paths on the appliance.
 */
#include <errno.h>
#include <string.h>

#include "nfs4.h"
#include "nfs_util.h"
#include "plugin_util.h"
#include "sync_client_int.h"

char *standardize_remotepath(char *remote_path)
{
    size_t n;
    int lead;
    int trail;
    char *out = NULL;
    char *p;

    PLUGIN_ASSERT(remote_path);
    n = strlen(remote_path);
    if (n == 1 && remote_path[0] == '/')
        return remote_path;
    /* An empty path is refused by init_sync_session before it gets here; it would become "/". */
    lead = (n == 0 || remote_path[0] != '/');
    trail = (n > 0 && remote_path[n - 1] != '/');
    if (!lead && !trail)
        return remote_path;
    out = (char *)plugin_zalloc(n + 1 + (size_t)lead + (size_t)trail);
    if (out == NULL)
        goto out;
    p = out;
    if (lead)
        *p++ = '/';
    memcpy(p, remote_path, n);
    p += n;
    if (trail)
        *p = '/';
out:
    plugin_free(remote_path);
    return out;
}

/* ---- Host paths to appliance paths ------------------------------------- */

uint32_t compute_req_space_for_path_transformation(struct nfs4_session *nps,
                                                   uint32_t len_of_local_file_path)
{
    size_t m;
    size_t r;

    PLUGIN_ASSERT(nps);
    PLUGIN_ASSERT(nps->ns_session);
    m = strlen(nps->ns_session->ps_local_mount);
    r = strlen(nps->ns_session->ps_rem_mount);
    if (m <= r)
        return len_of_local_file_path + (uint32_t)r + 3;
    return len_of_local_file_path + 3;
}

int transform_localpath_to_filerpath(const char *local_path, char *filer_path,
                                     struct nfs4_session *nps)
{
    const char *local_mount;
    const char *rem_mount;
    size_t m;
    size_t r;

    PLUGIN_ASSERT(local_path);
    PLUGIN_ASSERT(filer_path);
    PLUGIN_ASSERT(nps);
    PLUGIN_ASSERT(nps->ns_session);
    PLUGIN_ASSERT(nps->ns_session->ps_rem_mount[0] == '/');
    local_mount = nps->ns_session->ps_local_mount;
    rem_mount = nps->ns_session->ps_rem_mount;
    m = strlen(local_mount);
    r = strlen(rem_mount);
    if (strncmp(local_path, local_mount, m) != 0)
        return EINVAL;
    /* A byte prefix is not enough: /vmfs/volumes/ds10/x is no file of /vmfs/volumes/ds1. */
    if (m > 0 && local_mount[m - 1] != '/' && local_path[m] != '\0' && local_path[m] != '/')
        return EINVAL;
    memcpy(filer_path, rem_mount, r);
    if (rem_mount[r - 1] != '/')
        filer_path[r++] = '/';
    strcpy(filer_path + r, local_path + m);
    return 0;
}
