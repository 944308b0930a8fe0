/*
 * NFSv4 client engine: the protocol session records, the COMPOUND engine
 * (path splitting, one builder per operation, one reader per result, one
 * send, the retry policy, the reply check), the connection and client
 * identity, and the mount and attribute operations.
 */
#include "nfs4.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "nfs4_transport.h"
#include "plugin_util.h"

static const char dir_delim[] = "/";

/* Pauses between the tries of a COMPOUND answered with NFS4ERR_DELAY. */
static const unsigned int retry_timeouts[] = {5, 10, 15, 20};
#define NFS4_RETRY_MAX (sizeof retry_timeouts / sizeof retry_timeouts[0])

/* The prefix of every client name. */
static const char clnt_name_prefix[] = "TEVRIN_PLUGIN";

/*
 * The number in an enumeration field that the decoder filled from the wire.
 * The decoder stores any 32-bit value, which C++ may not load as the
 * enumeration type, so such fields are read as the integers they are.
 */
template <typename E> static int32_t wire_value(const E &field)
{
    static_assert(sizeof(E) == sizeof(int32_t), "XDR enumerations are 32-bit");
    int32_t value;
    memcpy(&value, &field, sizeof value);
    return value;
}

/* ======================================================================
 * Protocol session records
 * ====================================================================== */

nfs4_session_t *get_new_nfs4_session(void)
{
    nfs4_session_t *nps = (nfs4_session_t *)plugin_zalloc(sizeof *nps);
    if (nps == NULL)
        return NULL;
    /* All three are attempted before any result is looked at. */
    nps->ns_mount_dir = (nfs4_dirent_t *)plugin_zalloc(sizeof(nfs4_dirent_t));
    nps->ns_cur_dir = (nfs4_dirent_t *)plugin_zalloc(sizeof(nfs4_dirent_t));
    nps->ns_cur_file = (nfs4_dirent_t *)plugin_zalloc(sizeof(nfs4_dirent_t));
    if (nps->ns_mount_dir == NULL || nps->ns_cur_dir == NULL || nps->ns_cur_file == NULL) {
        plugin_free(nps->ns_mount_dir);
        plugin_free(nps->ns_cur_dir);
        plugin_free(nps->ns_cur_file);
        plugin_free(nps);
        return NULL;
    }
    nps->ns_cl_fd = NFS4_NO_FD;
    nps->ns_callback_fd = NFS4_NO_FD;
    return nps;
}

void nfs4_free_dirent(nfs4_dirent_t *dirent)
{
    if (dirent == NULL)
        return;
    plugin_free(dirent->nd_name);
    plugin_free(dirent->nd_fh.nfs_fh4_val);
    plugin_free(dirent);
}

void nfs4_free_session(nfs4_session_t *nps)
{
    if (nps == NULL)
        return;
    nfs4_free_dirent(nps->ns_mount_dir);
    nfs4_free_dirent(nps->ns_cur_dir);
    nfs4_free_dirent(nps->ns_cur_file);
    if (nps->ns_async != NULL)
        free_async(nps);
    nfs4_destroy_client(nps);
    netloc_iter_free(nps, (int)nps->netloc_len);
    plugin_free(nps);
}

nfs4_asyncinfo_t *get_new_async(void)
{
    return (nfs4_asyncinfo_t *)plugin_zalloc(sizeof(nfs4_asyncinfo_t));
}

void insert_async(nfs4_session_t *dest_session, nfs4_asyncinfo_t *async_info)
{
    PLUGIN_ASSERT(dest_session->ns_async == ((void *)0));
    dest_session->ns_async = async_info;
}

void free_async(nfs4_session_t *dest_session)
{
    PLUGIN_ASSERT(dest_session->ns_async != ((void *)0));
    PLUGIN_ASSERT(dest_session->ns_async->na_fh.nfs_fh4_val != ((void *)0));
    plugin_free(dest_session->ns_async->na_fh.nfs_fh4_val);
    plugin_free(dest_session->ns_async);
    dest_session->ns_async = NULL;
}

void netloc_iter_free(nfs4_session_t *dest, int count)
{
    /* The check keeps its customary text, whose comparisons mix signedness. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wtype-limits"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wtautological-unsigned-zero-compare"
#endif
    PLUGIN_ASSERT((dest->netloc_len >= count) && (dest->netloc_len >= 0));
#pragma GCC diagnostic pop
    for (int i = 0; i < count; i++) {
        netloc4 *nl = &dest->netloc_info[i];
        switch (wire_value(nl->nl_type)) {
        case NL4_NAME:
            plugin_free(nl->netloc4_u.nl_name.utf8string_val);
            break;
        case NL4_URL:
            plugin_free(nl->netloc4_u.nl_url.utf8string_val);
            break;
        case NL4_NETADDR:
            plugin_free(nl->netloc4_u.nl_addr.na_r_netid);
            plugin_free(nl->netloc4_u.nl_addr.na_r_addr);
            break;
        default:
            PLUGIN_ASSERT(0);
        }
    }
    plugin_free(dest->netloc_info);
    dest->netloc_len = 0;
    dest->netloc_info = NULL;
}

/* ======================================================================
 * Path splitting, builders and readers
 * ====================================================================== */

int num_levels(char *path, char **pathv, int max_level)
{
    int level = 0;
    char *token;

    while ((token = strsep(&path, dir_delim)) != NULL) {
        if (token[0] == '\0' || strcmp(token, ".") == 0)
            continue;
        pathv[level++] = token;
        if (level == max_level)
            return -1;
    }
    return level;
}

int translate_rpc_error(enum clnt_stat status)
{
    return (int)status << 16;
}

bool_t encode_nfs4_utf8string(utf8string *target, const char *value)
{
    if (target == NULL || value == NULL)
        return FALSE;
    target->utf8string_len = (u_int)strlen(value);
    /* Borrowed: the request is never released through xdr_free. */
    target->utf8string_val = const_cast<char *>(value);
    return TRUE;
}

bool_t encode_nfs4_void(nfs_argop4 *argop, nfs_opnum4 op)
{
    if (argop == NULL)
        return FALSE;
    argop->argop = op;
    return TRUE;
}

bool_t encode_nfs4_putrootfh(nfs_argop4 *argop)
{
    return encode_nfs4_void(argop, OP_PUTROOTFH);
}

bool_t encode_nfs4_getfh(nfs_argop4 *argop)
{
    return encode_nfs4_void(argop, OP_GETFH);
}

bool_t encode_nfs4_savefh(nfs_argop4 *argop)
{
    return encode_nfs4_void(argop, OP_SAVEFH);
}

bool_t encode_nfs4_putfh(nfs_argop4 *argop, const nfs_fh4 *fh)
{
    if (argop == NULL || fh == NULL)
        return FALSE;
    argop->argop = OP_PUTFH;
    argop->nfs_argop4_u.opputfh.object.nfs_fh4_len = fh->nfs_fh4_len;
    argop->nfs_argop4_u.opputfh.object.nfs_fh4_val = fh->nfs_fh4_val;
    return TRUE;
}

bool_t encode_nfs4_lookup(nfs_argop4 *argop, const char *name)
{
    if (argop == NULL)
        return FALSE;
    argop->argop = OP_LOOKUP;
    return encode_nfs4_utf8string(&argop->nfs_argop4_u.oplookup.objname, name);
}

bool_t encode_nfs4_getattr(nfs_argop4 *argop, const bitmap4 *bitmap)
{
    if (argop == NULL || bitmap == NULL)
        return FALSE;
    argop->argop = OP_GETATTR;
    argop->nfs_argop4_u.opgetattr.attr_request = *bitmap;
    return TRUE;
}

bool_t encode_nfs4_setattr(nfs_argop4 *argop, const bitmap4 *mask, const attrlist4 *vals)
{
    if (argop == NULL || mask == NULL || vals == NULL)
        return FALSE;
    argop->argop = OP_SETATTR;
    SETATTR4args *sa = &argop->nfs_argop4_u.opsetattr;
    memset(&sa->stateid, 0, sizeof sa->stateid);
    sa->obj_attributes.attrmask = *mask;
    sa->obj_attributes.attr_vals = *vals;
    return TRUE;
}

bool_t encode_nfs4_setclientid(nfs_argop4 *argop, const verifier4 verifier, const char *clnt_name,
                               uint32_t cb_program, const char *netid, const char *univ_addr)
{
    if (argop == NULL || verifier == NULL || clnt_name == NULL || netid == NULL || univ_addr == NULL)
        return FALSE;
    argop->argop = OP_SETCLIENTID;
    SETCLIENTID4args *sc = &argop->nfs_argop4_u.opsetclientid;
    memcpy(sc->client.verifier, verifier, sizeof sc->client.verifier);
    sc->client.id.id_len = (u_int)strlen(clnt_name);
    sc->client.id.id_val = const_cast<char *>(clnt_name);
    sc->callback.cb_program = cb_program;
    sc->callback.cb_location.na_r_netid = const_cast<char *>(netid);
    sc->callback.cb_location.na_r_addr = const_cast<char *>(univ_addr);
    sc->callback_ident = cb_program;
    return TRUE;
}

bool_t encode_nfs4_setclientid_confirm(nfs_argop4 *argop, clientid4 clientid, const verifier4 confirm)
{
    if (argop == NULL || confirm == NULL)
        return FALSE;
    argop->argop = OP_SETCLIENTID_CONFIRM;
    argop->nfs_argop4_u.opsetclientid_confirm.clientid = clientid;
    memcpy(argop->nfs_argop4_u.opsetclientid_confirm.setclientid_confirm, confirm, sizeof(verifier4));
    return TRUE;
}

/*
 * A heap copy of a handle's bytes; never null on success, even for an
 * empty handle, so that "handle present" invariants hold whatever the
 * appliance sends.
 */
static char *copy_fh_bytes(const nfs_fh4 *src)
{
    char *bytes = (char *)plugin_zalloc(src->nfs_fh4_len > 0 ? src->nfs_fh4_len : 1);
    if (bytes != NULL && src->nfs_fh4_len > 0)
        memcpy(bytes, src->nfs_fh4_val, src->nfs_fh4_len);
    return bytes;
}

bool_t decode_nfs4_getfh(const nfs_resop4 *res, nfs_fh4 *fh)
{
    if (res == NULL || fh == NULL || wire_value(res->resop) != OP_GETFH ||
        wire_value(res->nfs_resop4_u.opgetfh.status) != NFS4_OK)
        return FALSE;
    const nfs_fh4 *src = &res->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    char *bytes = copy_fh_bytes(src);
    if (bytes == NULL)
        return FALSE;
    fh->nfs_fh4_len = src->nfs_fh4_len;
    fh->nfs_fh4_val = bytes;
    return TRUE;
}

const fattr4 *decode_nfs4_getattr(const nfs_resop4 *res)
{
    if (res == NULL || wire_value(res->resop) != OP_GETATTR ||
        wire_value(res->nfs_resop4_u.opgetattr.status) != NFS4_OK)
        return NULL;
    return &res->nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
}

bool_t decode_nfs4_setclientid(const nfs_resop4 *res, clientid4 *clientid, verifier4 confirm)
{
    if (res == NULL || clientid == NULL || confirm == NULL ||
        wire_value(res->resop) != OP_SETCLIENTID ||
        wire_value(res->nfs_resop4_u.opsetclientid.status) != NFS4_OK)
        return FALSE;
    const SETCLIENTID4resok *ok = &res->nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
    *clientid = ok->clientid;
    memcpy(confirm, ok->setclientid_confirm, sizeof(verifier4));
    return TRUE;
}

bool_t copy_nfs4_utf8string(utf8string *dst, const utf8string *src)
{
    if (dst == NULL || src == NULL || src->utf8string_len == (u_int)-1)
        return FALSE;
    char *bytes = (char *)plugin_zalloc((size_t)src->utf8string_len + 1);
    if (bytes == NULL)
        return FALSE;
    if (src->utf8string_len > 0)
        memcpy(bytes, src->utf8string_val, src->utf8string_len);
    dst->utf8string_len = src->utf8string_len;
    dst->utf8string_val = bytes;
    return TRUE;
}

char *decode_nfs4_utf8string(const utf8string *s)
{
    return s != NULL ? s->utf8string_val : NULL;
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

void nfs4_prepare_retry_compound(nfs4_session_t *session, COMPOUND4args *args)
{
    if (session == NULL || args == NULL)
        return;
    for (u_int i = 0; i < args->argarray.argarray_len; i++) {
        nfs_argop4 *op = &args->argarray.argarray_val[i];
        seqid4 *seqid;
        switch (op->argop) {
        case OP_CLOSE:
            seqid = &op->nfs_argop4_u.opclose.seqid;
            break;
        case OP_OPEN:
            seqid = &op->nfs_argop4_u.opopen.seqid;
            break;
        case OP_OPEN_CONFIRM:
            seqid = &op->nfs_argop4_u.opopen_confirm.seqid;
            break;
        default:
            continue;
        }
        *seqid = session->cur_seqid++;
        return;
    }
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
        gPlugin_sleep(retry_timeouts[retry_count]);
        xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)res);
        memset(res, 0, sizeof *res);
        nfs4_prepare_retry_compound(session, args);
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
    static const int32_t low[] = {
        NFS4ERR_PERM,  NFS4ERR_NOENT, NFS4ERR_IO,    NFS4ERR_NXIO,        NFS4ERR_ACCESS,
        NFS4ERR_EXIST, NFS4ERR_XDEV,  NFS4ERR_NOTDIR, NFS4ERR_ISDIR,      NFS4ERR_INVAL,
        NFS4ERR_FBIG,  NFS4ERR_NOSPC, NFS4ERR_ROFS,  NFS4ERR_MLINK,       NFS4ERR_NAMETOOLONG,
        NFS4ERR_NOTEMPTY, NFS4ERR_DQUOT, NFS4ERR_STALE,
    };
    for (int32_t s : low) {
        if (s == status)
            return true;
    }
    /* The upper block is contiguous but for two numbers never assigned. */
    return status >= NFS4ERR_BADHANDLE && status <= NFS4ERR_DELEG_REVOKED && status != 10002 &&
           status != 10073;
}

/* Folds one result of an accepted reply into the session; 0 or 71. */
static int parse_nfsop_reply(nfs4_session_t *session, const nfs_argop4 *arg, const nfs_resop4 *res)
{
    nfs4_dirent_t *cur = session->ns_cur_file;
    char *name;

    switch (wire_value(res->resop)) {
    case OP_GETFH: {
        if (wire_value(res->nfs_resop4_u.opgetfh.status) != NFS4_OK)
            return EPROTO;
        const nfs_fh4 *fh = &res->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
        char *bytes = copy_fh_bytes(fh);
        if (bytes == NULL)
            return EPROTO;
        plugin_free(cur->nd_fh.nfs_fh4_val);
        cur->nd_fh.nfs_fh4_len = fh->nfs_fh4_len;
        cur->nd_fh.nfs_fh4_val = bytes;
        return 0;
    }
    case OP_LOOKUP: {
        if (wire_value(res->nfs_resop4_u.oplookup.status) != NFS4_OK)
            return 0;
        utf8string copy;
        if (!copy_nfs4_utf8string(&copy, &arg->nfs_argop4_u.oplookup.objname))
            return EPROTO;
        plugin_free(cur->nd_name);
        cur->nd_name = copy.utf8string_val;
        return 0;
    }
    case OP_PUTROOTFH:
        if (wire_value(res->nfs_resop4_u.opputrootfh.status) != NFS4_OK)
            return 0;
        name = plugin_strdup(dir_delim);
        if (name == NULL)
            return EPROTO;
        plugin_free(cur->nd_name);
        cur->nd_name = name;
        return 0;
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
        int e = parse_nfsop_reply(session, &args->argarray.argarray_val[i],
                                  &res->resarray.resarray_val[i]);
        if (e != 0) {
            *error = e;
            return FALSE;
        }
    }
    return TRUE;
}

/* ======================================================================
 * Building path compounds
 * ====================================================================== */

/* One path-addressed request under construction. */
typedef struct nfs4_pathreq {
    char *file_path;                    /* private copy the LOOKUPs point into */
    char *level_ptr[NFS4_MAX_LEVEL];
    int level;
    nfs_argop4 *argarray;
    u_int num_ops;
} nfs4_pathreq_t;

enum nfs4_path_start { START_BY_PATH, START_AT_ROOT };

/*
 * Copies and splits path, allocates level + n_fixed zero-filled entries,
 * and fills entry 0 (PUTROOTFH, or PUTFH of the current directory for a
 * relative path unless START_AT_ROOT) and the LOOKUPs. Returns 0, 12
 * (memory, or 50 or more components) or 71. req is released by
 * path_compound_release in every case.
 */
static int path_compound_begin(nfs4_session_t *session, const char *path, u_int n_fixed,
                               enum nfs4_path_start start, nfs4_pathreq_t *req)
{
    bool_t ok;

    memset(req, 0, sizeof *req);
    req->file_path = plugin_strdup(path);
    if (req->file_path == NULL)
        return ENOMEM;
    req->level = num_levels(req->file_path, req->level_ptr, NFS4_MAX_LEVEL);
    if (req->level < 0)
        return ENOMEM;
    req->num_ops = (u_int)req->level + n_fixed;
    req->argarray = (nfs_argop4 *)plugin_zalloc(req->num_ops * sizeof(nfs_argop4));
    if (req->argarray == NULL)
        return ENOMEM;
    if (start == START_AT_ROOT || path[0] == '/')
        ok = encode_nfs4_putrootfh(&req->argarray[0]);
    else
        ok = encode_nfs4_putfh(&req->argarray[0], &session->ns_cur_dir->nd_fh);
    for (int i = 0; i < req->level; i++)
        ok = ok && encode_nfs4_lookup(&req->argarray[1 + i], req->level_ptr[i]);
    return ok ? 0 : EPROTO;
}

static void path_compound_release(nfs4_pathreq_t *req, COMPOUND4res *res)
{
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)res);
    plugin_free(req->argarray);
    plugin_free(req->file_path);
    req->argarray = NULL;
    req->file_path = NULL;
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

/* Sends with retries and checks the reply; 0 or the error number. */
static int compound_call(nfs4_session_t *session, COMPOUND4args *args, COMPOUND4res *res)
{
    int error;

    error = nfs4_send_compound(session, args, res);
    if (error != 0)
        return error;
    error = 0;
    if (!nfs4_parse_compound_reply(res, args, session, &error)) {
        PLUGIN_ASSERT(error);
        return error;
    }
    return 0;
}

/* ======================================================================
 * Connection and client identity
 * ====================================================================== */

/* Runs the NULL procedure; the RPC status. */
static enum clnt_stat nfs4_call_null(CLIENT *clnt)
{
    char result = 0;

    return nfsproc4_null_4(NULL, &result, clnt);
}

int nfs4_create_client(nfs4_session_t *nps, const char *rem_ip, rpcprog_t prognum, rpcvers_t version)
{
    struct addrinfo *ai = NULL;
    CLIENT *clnt = NULL;
    AUTH *auth;
    enum clnt_stat status;
    int fd = NFS4_NO_FD;
    int error = 0;
    int rc;

    if (rem_ip == NULL || nps == NULL)
        return EINVAL;

    rc = getaddrinfo(rem_ip, NULL, NULL, &ai);
    if (rc != 0)
        return rc == EAI_AGAIN ? EAGAIN : EINVAL;

    /* The port sits at the same place in IPv4 and IPv6 addresses. */
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
        error = EAFNOSUPPORT;
        goto out;
    }
    ((struct sockaddr_in *)ai->ai_addr)->sin_port = htons(NFS4_PORT);

    /* A listener that never accepts must not hold the host's thread. */
    error = nfs4_transport_connect(ai->ai_family, ai->ai_addr, ai->ai_addrlen,
                                   gPlugin_rpc_timeout_sec, &fd);
    if (error != 0)
        goto out;
    nps->ns_cl_fd = fd;

    clnt = nfs4_transport_create(fd, prognum, version);
    if (clnt == NULL) {
        error = EPROTO;
        goto out;
    }
    status = nfs4_call_null(clnt);
    if (status != RPC_SUCCESS) {
        clnt_destroy(clnt);
        error = translate_rpc_error(status);
        goto out;
    }
    /* The null credential the client starts with is the library's shared one. */
    auth = authunix_create_default();
    if (auth == NULL) {
        clnt_destroy(clnt);
        error = EPROTO;
        goto out;
    }
    clnt->cl_auth = auth;
    nps->ns_clnt = clnt;

out:
    freeaddrinfo(ai);
    return error;
}

void nfs4_destroy_client(nfs4_session_t *nps)
{
    if (nps == NULL)
        return;
    /* The client first: it may still name the descriptor until it is gone. */
    if (nps->ns_clnt != NULL) {
        if (nps->ns_clnt->cl_auth != NULL)
            auth_destroy(nps->ns_clnt->cl_auth);
        clnt_destroy(nps->ns_clnt);
        nps->ns_clnt = NULL;
    }
    if (nps->ns_cl_fd >= 0) {
        close(nps->ns_cl_fd);
        nps->ns_cl_fd = NFS4_NO_FD;
    }
}

void nfs4_make_verifier(verifier4 verifier, uint64_t now)
{
    char text[24];
    int len = snprintf(text, sizeof text, "%llu", (unsigned long long)now);

    memset(verifier, 0, sizeof(verifier4));
    if (len >= 7)
        memcpy(verifier, text + len - 7, 7);
    else if (len > 0)
        memcpy(verifier, text, (size_t)len);
}

void nfs4_make_clnt_name(nfs4_session_t *session, const char *local_addr, unsigned int rand_num,
                         unsigned int pid)
{
    synclient_session_t *plugin = session->ns_session;
    snprintf(session->ns_clnt_name, sizeof session->ns_clnt_name, "%s@%s,%x,%x,%p->%s",
             clnt_name_prefix, local_addr, rand_num, pid, (void *)plugin,
             plugin->ps_rem_ip != NULL ? plugin->ps_rem_ip : "");
}

const char *nfs4_callback_netid(const char *local_addr)
{
    return strchr(local_addr, ':') != NULL ? "tcp6" : "tcp";
}

int nfs4_make_univ_address(char **out, const char *addr)
{
    if (plugin_asprintf(out, "%s.%u.%u", addr, 0u, 0u) < 0) {
        *out = NULL;
        return ENOMEM;
    }
    return 0;
}

/* The local address of the client's socket as text; 0 or an error number. */
static int nfs4_local_address(CLIENT *clnt, char *text, socklen_t text_size)
{
    struct sockaddr_storage local;
    socklen_t local_len = sizeof local;
    const void *addr;
    int fd = -1;

    if (!clnt_control(clnt, CLGET_FD, (char *)&fd))
        return EPROTO;
    memset(&local, 0, sizeof local);
    if (getsockname(fd, (struct sockaddr *)&local, &local_len) != 0)
        return errno;
    if (local.ss_family == AF_INET)
        addr = &((struct sockaddr_in *)&local)->sin_addr;
    else if (local.ss_family == AF_INET6)
        addr = &((struct sockaddr_in6 *)&local)->sin6_addr;
    else
        return EAFNOSUPPORT;
    if (inet_ntop(local.ss_family, addr, text, text_size) == NULL)
        return errno;
    return 0;
}

int nfs4_setupclient(nfs4_session_t *session)
{
    synclient_session_t *plugin;
    struct timeval tv;
    time_t now;
    unsigned int rand_num;
    char local_addr[INET6_ADDRSTRLEN];
    char *univ_address = NULL;
    nfs_argop4 *argarray = NULL;
    COMPOUND4args args;
    COMPOUND4res res;
    verifier4 verifier;
    verifier4 confirm;
    clientid4 clientid = 0;
    int error;

    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (session == NULL || session->ns_clnt == NULL || session->ns_session == NULL)
        return EINVAL;
    plugin = session->ns_session;

    now = time(NULL);
    gettimeofday(&tv, NULL);
    srand((unsigned int)(tv.tv_sec + tv.tv_usec));
    rand_num = (unsigned int)rand();

    error = nfs4_local_address(session->ns_clnt, local_addr, sizeof local_addr);
    if (error != 0)
        goto out;
    error = nfs4_make_univ_address(&univ_address, local_addr);
    if (error != 0)
        goto out;
    argarray = (nfs_argop4 *)plugin_zalloc(sizeof(nfs_argop4));
    if (argarray == NULL) {
        error = ENOMEM;
        goto out;
    }
    nfs4_make_clnt_name(session, local_addr, rand_num, (unsigned int)getpid());
    nfs4_make_verifier(verifier, (uint64_t)now);
    if (!encode_nfs4_setclientid(&argarray[0], verifier, session->ns_clnt_name,
                                 session->ns_callback_prog, nfs4_callback_netid(local_addr),
                                 univ_address) ||
        !compound_set(&args, "SETCLIENTID", plugin->ps_minor_version, argarray, 1)) {
        error = EPROTO;
        goto out;
    }
    error = compound_call(session, &args, &res);
    if (error != 0)
        goto out;
    plugin_free(argarray);
    argarray = NULL;
    /* The confirmation carries the values of this reply, not the session's. */
    if (!decode_nfs4_setclientid(&res.resarray.resarray_val[0], &clientid, confirm)) {
        error = EPROTO;
        goto out;
    }
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    memset(&res, 0, sizeof res);

    argarray = (nfs_argop4 *)plugin_zalloc(sizeof(nfs_argop4));
    if (argarray == NULL) {
        error = ENOMEM;
        goto out;
    }
    if (!encode_nfs4_setclientid_confirm(&argarray[0], clientid, confirm) ||
        !compound_set(&args, "SETCLIENTID_CONFIRM", plugin->ps_minor_version, argarray, 1)) {
        error = EPROTO;
        goto out;
    }
    error = compound_call(session, &args, &res);

out:
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    plugin_free(argarray);
    plugin_free(univ_address);
    return error;
}

/* ======================================================================
 * Export mount and attribute operations
 * ====================================================================== */

int nfs4_do_mount(nfs4_session_t *session)
{
    synclient_session_t *plugin;
    nfs4_dirent_t *mount_dir = NULL;
    nfs4_pathreq_t req;
    COMPOUND4args args;
    COMPOUND4res res;
    int error;

    memset(&req, 0, sizeof req);
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (session == NULL)
        return EINVAL;
    plugin = session->ns_session;
    PLUGIN_ASSERT(plugin);
    if (plugin->ps_rem_mount == NULL)
        return EPROTO;

    mount_dir = (nfs4_dirent_t *)plugin_zalloc(sizeof *mount_dir);
    if (mount_dir == NULL)
        return ENOMEM;
    /* The export is always resolved from the root, whatever its first byte. */
    error = path_compound_begin(session, plugin->ps_rem_mount, 2, START_AT_ROOT, &req);
    if (error != 0)
        goto out;
    if (!encode_nfs4_getfh(&req.argarray[req.level + 1]) ||
        !compound_set(&args, "MOUNT", 0, req.argarray, req.num_ops)) {
        error = EPROTO;
        goto out;
    }
    error = compound_call(session, &args, &res);
    if (error != 0)
        goto out;
    if (!decode_nfs4_getfh(&res.resarray.resarray_val[req.level + 1], &mount_dir->nd_fh)) {
        error = ENOMEM;
        goto out;
    }
    nfs4_free_dirent(session->ns_mount_dir);
    session->ns_mount_dir = mount_dir;
    mount_dir = NULL;

out:
    nfs4_free_dirent(mount_dir);
    path_compound_release(&req, &res);
    return error;
}

/* Size, space used and space reservation, read by position. */
static const uint32_t statx_mask[3] = {0x10, 0x2000, 0x2000};
#define STATX_VALS_LEN 20

int nfs4_statx(nfs4_session_t *session, const char *filename, statx_args_t *statx)
{
    nfs4_pathreq_t req;
    COMPOUND4args args;
    COMPOUND4res res;
    bitmap4 mask;
    const fattr4 *attrs;
    const char *vals;
    uint64_t reserved;
    int error;

    memset(&req, 0, sizeof req);
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (session == NULL || filename == NULL || statx == NULL)
        return EINVAL;

    error = path_compound_begin(session, filename, 2, START_BY_PATH, &req);
    if (error != 0)
        goto out;
    memcpy(session->global_bitmap_val, statx_mask, sizeof statx_mask);
    mask.bitmap4_len = 3;
    mask.bitmap4_val = session->global_bitmap_val;
    if (!encode_nfs4_getattr(&req.argarray[req.level + 1], &mask) ||
        !compound_set(&args, "XSTAT", 0, req.argarray, req.num_ops)) {
        error = EPROTO;
        goto out;
    }
    error = compound_call(session, &args, &res);
    if (error != 0)
        goto out;

    attrs = decode_nfs4_getattr(&res.resarray.resarray_val[req.level + 1]);
    if (attrs == NULL || attrs->attr_vals.attrlist4_len != STATX_VALS_LEN) {
        error = EPROTO;
        goto out;
    }
    vals = attrs->attr_vals.attrlist4_val;
    reserved = decode_charstream_to_inttype(vals + 16, 4);
    if (reserved > 1) {
        error = EPROTO;
        goto out;
    }
    statx->stx_total_bytes = decode_charstream_to_inttype(vals, 8);
    statx->stx_alloced_bytes = decode_charstream_to_inttype(vals + 8, 8);
    statx->stx_space_reserved = reserved;

out:
    path_compound_release(&req, &res);
    return error;
}

/* Only the space-reservation attribute, always set to true. */
static const uint32_t spacereserve_mask[3] = {0, 0, 0x2000};
static const char spacereserve_vals[4] = {0, 0, 0, 1};

int nfs4_spacereserve(nfs4_session_t *session, const char *filename, uint32_t value)
{
    nfs4_pathreq_t req;
    COMPOUND4args args;
    COMPOUND4res res;
    bitmap4 mask;
    attrlist4 vals;
    int error;

    (void)value; /* the plugin only ever reserves */
    memset(&req, 0, sizeof req);
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (session == NULL || filename == NULL)
        return EINVAL;

    error = path_compound_begin(session, filename, 2, START_BY_PATH, &req);
    if (error != 0)
        goto out;
    memcpy(session->global_bitmap_val, spacereserve_mask, sizeof spacereserve_mask);
    memcpy(session->global_attrlist_val, spacereserve_vals, sizeof spacereserve_vals);
    mask.bitmap4_len = 3;
    mask.bitmap4_val = session->global_bitmap_val;
    vals.attrlist4_len = 4;
    vals.attrlist4_val = session->global_attrlist_val;
    if (!encode_nfs4_setattr(&req.argarray[req.level + 1], &mask, &vals) ||
        !compound_set(&args, "SPACE_RESERVE", 0, req.argarray, req.num_ops)) {
        error = EPROTO;
        goto out;
    }
    error = compound_call(session, &args, &res);

out:
    path_compound_release(&req, &res);
    return error;
}

int nfs4_getattr(nfs4_session_t *session, const char *filename, const bitmap4 *bitmap, fattr4 *attr,
                 u_int mask_capacity)
{
    nfs4_pathreq_t req;
    COMPOUND4args args;
    COMPOUND4res res;
    const fattr4 *attrs;
    u_int mask_len, vals_len;
    int error;

    memset(&req, 0, sizeof req);
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (session == NULL || filename == NULL || attr == NULL)
        return EINVAL;

    error = path_compound_begin(session, filename, 3, START_BY_PATH, &req);
    if (error != 0)
        goto out;
    if (!encode_nfs4_getfh(&req.argarray[req.level + 1]) ||
        !encode_nfs4_getattr(&req.argarray[req.level + 2], bitmap) ||
        !compound_set(&args, "GETATTR", 0, req.argarray, req.num_ops)) {
        error = EPROTO;
        goto out;
    }
    error = compound_call(session, &args, &res);
    if (error != 0)
        goto out;

    attrs = decode_nfs4_getattr(&res.resarray.resarray_val[req.level + 2]);
    if (attrs == NULL) {
        error = EPROTO;
        goto out;
    }
    /* Both lengths are checked before anything is copied. */
    mask_len = attrs->attrmask.bitmap4_len;
    vals_len = attrs->attr_vals.attrlist4_len;
    if (mask_len > mask_capacity || vals_len > NFS4_GETATTR_MAXVALS) {
        error = ENOMEM;
        goto out;
    }
    if ((mask_len > 0 && attr->attrmask.bitmap4_val == NULL) ||
        (vals_len > 0 && attr->attr_vals.attrlist4_val == NULL)) {
        error = EINVAL;
        goto out;
    }
    if (mask_len > 0)
        memcpy(attr->attrmask.bitmap4_val, attrs->attrmask.bitmap4_val, mask_len * sizeof(uint32_t));
    attr->attrmask.bitmap4_len = mask_len;
    if (vals_len > 0)
        memcpy(attr->attr_vals.attrlist4_val, attrs->attr_vals.attrlist4_val, vals_len);
    attr->attr_vals.attrlist4_len = vals_len;

out:
    path_compound_release(&req, &res);
    return error;
}
