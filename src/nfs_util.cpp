/*
 * Path handling shared by the registry and the protocol handler: the normal
 * form of an export path (begins and ends with "/").
 */
#include <string.h>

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
