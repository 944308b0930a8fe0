/*
 * NFSv4 client engine, the compound machinery: path splitting, the path
 * request (path start and LOOKUPs, then the caller's operations), one
 * send, the NFS4ERR_DELAY retry policy with its renumbering, and the
 * reply check that folds results into the session.
 */
#include "nfs4.h"

#include <errno.h>
#include <string.h>

#include "nfs4_engine.h"
#include "plugin_errno.h"
#include "plugin_util.h"

static const char dir_delim[] = "/";

/* Pauses between the tries of a COMPOUND answered with NFS4ERR_DELAY. */
static const unsigned int retry_timeouts[] = {5, 10, 15, 20};
#define NFS4_RETRY_MAX (sizeof retry_timeouts / sizeof retry_timeouts[0])

/* ======================================================================
 * Path splitting, builders and readers
 * ====================================================================== */

int num_levels(char *path, char **pathv, int max_level)
{
    int level = 0;

    /* strsep's split by hand: it runs for every path-addressed call. */
    while (path != NULL) {
        char *token = path;
        char *slash = strchr(path, dir_delim[0]);
        if (slash != NULL) {
            *slash = '\0';
            path = slash + 1;
        } else {
            path = NULL;
        }
        if (token[0] == '\0' || (token[0] == '.' && token[1] == '\0'))
            continue;
        pathv[level++] = token;
        if (level == max_level)
            return -1;
    }
    return level;
}

int translate_rpc_error(enum clnt_stat status)
{
    return plugin_rpc_error((int)status);
}

/* ======================================================================
 * Sending
 * ====================================================================== */

int nfs4_send_compound_once(nfs4_session_t *session, COMPOUND4args *args, COMPOUND4res *res)
{
    enum clnt_stat status;

    if (session == NULL || args == NULL || res == NULL || session->ns_clnt == NULL)
        return EINVAL;
    status = nfsproc4_compound_4(args, res, session->ns_clnt);
    return status == RPC_SUCCESS ? 0 : translate_rpc_error(status);
}

/*
 * Statuses under which an operation does not use up its sequence number
 * (RFC 7530 section 9.1.7); every other one does, NFS4ERR_DELAY included.
 */
static const int32_t seqid_kept_status[] = {
    NFS4ERR_STALE_CLIENTID, NFS4ERR_STALE_STATEID, NFS4ERR_BAD_STATEID,  NFS4ERR_BAD_SEQID,
    NFS4ERR_BADXDR,         NFS4ERR_RESOURCE,      NFS4ERR_NOFILEHANDLE, NFS4ERR_MOVED,
};

/* The operation's sequence number field, or null for an operation that carries none. */
static seqid4 *seqid_field(nfs_argop4 *op)
{
    switch (op->argop) {
    case OP_CLOSE:
        return &op->nfs_argop4_u.opclose.seqid;
    case OP_OPEN:
        return &op->nfs_argop4_u.opopen.seqid;
    case OP_OPEN_CONFIRM:
        return &op->nfs_argop4_u.opopen_confirm.seqid;
    default:
        return NULL;
    }
}

seqid4 nfs4_next_seqid(seqid4 seqid, int32_t op, int32_t status)
{
    if ((op != OP_OPEN && op != OP_OPEN_CONFIRM && op != OP_CLOSE) ||
        status == NFS4_SEQID_UNREACHED)
        return seqid;
    for (size_t i = 0; i < sizeof seqid_kept_status / sizeof seqid_kept_status[0]; i++) {
        if (status == seqid_kept_status[i])
            return seqid;
    }
    return seqid + 1;
}

seqid4 nfs4_seqid_take(nfs4_session_t *session, nfs_opnum4 op)
{
    seqid4 seqid = session->cur_seqid;

    session->cur_seqid = nfs4_next_seqid(seqid, op, NFS4_OK);
    return seqid;
}

void nfs4_prepare_retry_compound(nfs4_session_t *session, COMPOUND4args *args, u_int reached)
{
    if (session == NULL || args == NULL)
        return;
    for (u_int i = 0; i < args->argarray.argarray_len; i++) {
        nfs_argop4 *op = &args->argarray.argarray_val[i];
        seqid4 *seqid = seqid_field(op);
        if (seqid == NULL)
            continue;
        /*
         * A DELAY reply ends with the operation that was delayed: the
         * operations before it were performed, those after it never reached.
         */
        int32_t status = i + 1 < reached    ? NFS4_OK
                         : i + 1 == reached ? NFS4ERR_DELAY
                                            : NFS4_SEQID_UNREACHED;
        if (nfs4_next_seqid(*seqid, op->argop, status) != *seqid)
            *seqid = nfs4_seqid_take(session, op->argop);
        return;
    }
}

void nfs4_pause(nfs4_session_t *session, unsigned int seconds)
{
    gPlugin_sleep(seconds);
    if (session != NULL)
        session->ns_paused_sec += seconds;
}

int nfs4_send_compound(nfs4_session_t *session, COMPOUND4args *args, COMPOUND4res *res)
{
    if (session == NULL || args == NULL || res == NULL)
        return EINVAL;
    for (uint32_t retry_count = 0;; retry_count++) {
        int error = nfs4_send_compound_once(session, args, res);
        if (error != 0)
            return error;
        if (retry_count >= NFS4_RETRY_MAX || wire_value(res->status) != NFS4ERR_DELAY)
            return 0;
        nfs4_pause(session, retry_timeouts[retry_count]);
        u_int reached = res->resarray.resarray_len;
        xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)res);
        memset(res, 0, sizeof *res);
        nfs4_prepare_retry_compound(session, args, reached);
    }
}

/* ======================================================================
 * The reply check
 * ====================================================================== */

/* Operation numbers a result may carry: the unions' 3 to 63, and ILLEGAL. */
static bool nfs4_opnum_known(int32_t op)
{
    return (op >= OP_ACCESS && op <= OP_COPY_STATUS) || op == OP_ILLEGAL;
}

/*
 * A COMPOUND status the appliance may send: a defined nfsstat4 error.
 * Anything else is malformed, gaps included: an undefined 4 or 12 would
 * otherwise reach the host as EINTR or ENOMEM.
 */
static bool nfs4_status_known(int32_t status)
{
    return plugin_nfs4_error_defined(status);
}

bool_t nfs4_status_defined(int32_t status)
{
    return status == NFS4_OK || nfs4_status_known(status);
}

/*
 * Replaces an entry's name with len bytes of name; the old buffer is
 * reused when it is long enough, so that a session looking up files of
 * one directory does not allocate for each. 0 or EPROTO.
 */
static int set_entry_name(nfs4_dirent_t *cur, const char *name, size_t len)
{
    if (cur->nd_name == NULL || strlen(cur->nd_name) < len) {
        char *fresh = (char *)plugin_zalloc(len + 1);
        if (fresh == NULL)
            return EPROTO;
        plugin_free(cur->nd_name);
        cur->nd_name = fresh;
    }
    memcpy(cur->nd_name, name, len);
    cur->nd_name[len] = '\0';
    return 0;
}

/* Replaces an entry's handle, reusing its buffer for a handle of the same length. 0 or EPROTO. */
static int set_entry_fh(nfs4_dirent_t *cur, const nfs_fh4 *fh)
{
    if (cur->nd_fh.nfs_fh4_val == NULL || cur->nd_fh.nfs_fh4_len != fh->nfs_fh4_len) {
        char *bytes = copy_fh_bytes(fh);
        if (bytes == NULL)
            return EPROTO;
        plugin_free(cur->nd_fh.nfs_fh4_val);
        cur->nd_fh.nfs_fh4_len = fh->nfs_fh4_len;
        cur->nd_fh.nfs_fh4_val = bytes;
        return 0;
    }
    if (fh->nfs_fh4_len > 0)
        memcpy(cur->nd_fh.nfs_fh4_val, fh->nfs_fh4_val, fh->nfs_fh4_len);
    return 0;
}

/*
 * Folds one result of an accepted reply into the session; 0 or EPROTO. Names
 * are not folded here: only the last one of a reply can stay, so
 * fold_last_name() sets it once.
 */
static int parse_nfsop_reply(nfs4_session_t *session, const nfs_resop4 *res)
{
    switch (wire_value(res->resop)) {
    case OP_GETFH:
        if (wire_value(res->nfs_resop4_u.opgetfh.status) != NFS4_OK)
            return EPROTO;
        return set_entry_fh(session->ns_cur_file,
                            &res->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object);
    case OP_SETCLIENTID:
        if (!decode_nfs4_setclientid(res, &session->clnt_id, session->clnt_verifier))
            return EPROTO;
        return 0;
    case OP_SETCLIENTID_CONFIRM:
        return wire_value(res->nfs_resop4_u.opsetclientid_confirm.status) == NFS4_OK ? 0 : EPROTO;
    default:
        return 0;
    }
}

/*
 * The current file's name after a reply: that of its last successful
 * LOOKUP (the name the request looked up) or PUTROOTFH ("/"). 0 or EPROTO.
 */
static int fold_last_name(nfs4_session_t *session, const COMPOUND4args *args,
                          const COMPOUND4res *res)
{
    for (u_int i = res->resarray.resarray_len; i-- > 0;) {
        const nfs_resop4 *r = &res->resarray.resarray_val[i];
        int32_t op = wire_value(r->resop);
        if (op == OP_LOOKUP && wire_value(r->nfs_resop4_u.oplookup.status) == NFS4_OK) {
            const utf8string *name = &args->argarray.argarray_val[i].nfs_argop4_u.oplookup.objname;
            return set_entry_name(session->ns_cur_file, name->utf8string_val, name->utf8string_len);
        }
        if (op == OP_PUTROOTFH && wire_value(r->nfs_resop4_u.opputrootfh.status) == NFS4_OK)
            return set_entry_name(session->ns_cur_file, dir_delim, strlen(dir_delim));
    }
    return 0;
}

bool_t nfs4_parse_compound_reply(COMPOUND4res *res, COMPOUND4args *args, nfs4_session_t *session,
                                 int *error)
{
    if (error == NULL)
        return FALSE;
    if (res == NULL || args == NULL || session == NULL) {
        *error = EINVAL;
        return FALSE;
    }

    /*
     * Shape first, so that a malformed reply is never taken for a server
     * status. A failed COMPOUND repeats the operations up to the failing
     * one; a successful one repeats them all.
     */
    int32_t status = wire_value(res->status);
    u_int nres = res->resarray.resarray_len;
    u_int nargs = args->argarray.argarray_len;
    if (nres > nargs || (status == NFS4_OK && nres != nargs) ||
        (nres > 0 && res->resarray.resarray_val == NULL)) {
        *error = EPROTO;
        return FALSE;
    }
    for (u_int i = 0; i < nres; i++) {
        int32_t op = wire_value(res->resarray.resarray_val[i].resop);
        if (op != args->argarray.argarray_val[i].argop || !nfs4_opnum_known(op)) {
            *error = EPROTO;
            return FALSE;
        }
    }

    if (status != NFS4_OK) {
        *error = nfs4_status_known(status) ? (int)status : EPROTO;
        return FALSE;
    }

    for (u_int i = 0; i < nres; i++) {
        int e = parse_nfsop_reply(session, &res->resarray.resarray_val[i]);
        if (e != 0) {
            *error = e;
            return FALSE;
        }
    }
    int e = fold_last_name(session, args, res);
    if (e != 0) {
        *error = e;
        return FALSE;
    }
    return TRUE;
}

/* ======================================================================
 * Building compounds by appending, finding results by operation
 * ====================================================================== */

void oplist_init(nfs4_oplist_t *list, nfs_argop4 *ops, u_int cap, bool_t may_grow)
{
    list->ops = ops;
    list->len = 0;
    list->cap = cap;
    list->may_grow = may_grow;
    list->owned = FALSE;
    list->error = 0;
}

nfs_argop4 *oplist_grow(nfs4_oplist_t *list)
{
    nfs_argop4 *heap;

    if (!list->may_grow || list->owned) {
        list->error = EPROTO;
        return NULL;
    }
    heap = (nfs_argop4 *)plugin_zalloc(NFS4_MAX_OPS * sizeof(nfs_argop4));
    if (heap == NULL) {
        list->error = ENOMEM;
        return NULL;
    }
    memcpy(heap, list->ops, list->len * sizeof(nfs_argop4));
    list->ops = heap;
    list->cap = NFS4_MAX_OPS;
    list->owned = TRUE;
    return &heap[list->len];
}

void oplist_free(nfs4_oplist_t *list)
{
    if (list->owned)
        plugin_free(list->ops);
    list->ops = NULL;
    list->owned = FALSE;
}

/* Tag, minor version and operations of a request; false if the tag is missing. */
static bool_t compound_set(COMPOUND4args *args, const char *tag, uint32_t minorversion,
                           nfs_argop4 *argarray, u_int num_ops)
{
    if (!encode_nfs4_utf8string(&args->tag, tag))
        return FALSE;
    args->minorversion = minorversion;
    args->argarray.argarray_len = num_ops;
    args->argarray.argarray_val = argarray;
    return TRUE;
}

int compound_send(nfs4_session_t *session, const char *tag, uint32_t minorversion,
                  const nfs4_oplist_t *ops, COMPOUND4args *args, COMPOUND4res *res)
{
    int error;

    if (ops->error != 0)
        return ops->error;
    if (!compound_set(args, tag, minorversion, ops->ops, ops->len))
        return EPROTO;
    error = nfs4_send_compound(session, args, res);
    if (error != 0)
        return error;
    if (!nfs4_parse_compound_reply(res, args, session, &error)) {
        PLUGIN_ASSERT(error);
        return error;
    }
    return 0;
}

void pathcall_init(nfs4_pathcall_t *pc)
{
    /* Only what is used is cleared: the inline buffers are most of the record. */
    pc->file_path = NULL;
    pc->level = 0;
    oplist_init(&pc->ops, pc->ops_buf, NFS4_INLINE_OPS, TRUE);
    memset(&pc->args, 0, sizeof pc->args);
    memset(&pc->res, 0, sizeof pc->res);
}

int pathcall_path(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *path, int flags)
{
    size_t path_len = strlen(path);
    int lookups;

    if (path_len < sizeof pc->path_buf) {
        memcpy(pc->path_buf, path, path_len + 1);
        pc->file_path = pc->path_buf;
    } else {
        pc->file_path = plugin_strdup(path);
    }
    if (pc->file_path == NULL)
        return ENOMEM;
    pc->level = num_levels(pc->file_path, pc->level_ptr, NFS4_MAX_LEVEL);
    if (pc->level < 0)
        return ENOMEM;
    /* Opening needs a name: the root itself is no file to create. */
    if ((flags & PATH_OPEN_LAST) && pc->level == 0)
        return EINVAL;
    lookups = pc->level - ((flags & PATH_OPEN_LAST) ? 1 : 0);
    if ((flags & PATH_AT_ROOT) || path[0] == '/')
        pathcall_add(pc, encode_nfs4_putrootfh(pathcall_slot(pc)));
    else
        pathcall_add(pc, encode_nfs4_putfh(pathcall_slot(pc), &session->ns_cur_dir->nd_fh));
    for (int i = 0; i < lookups; i++)
        pathcall_add(pc, encode_nfs4_lookup(pathcall_slot(pc), pc->level_ptr[i]));
    return pc->ops.error;
}

int pathcall_begin(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *path, int flags)
{
    pathcall_init(pc);
    return pathcall_path(pc, session, path, flags);
}

void pathcall_end(nfs4_pathcall_t *pc)
{
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&pc->res);
    oplist_free(&pc->ops);
    if (pc->file_path != pc->path_buf)
        plugin_free(pc->file_path);
    pc->file_path = NULL;
}
