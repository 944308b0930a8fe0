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

#include "nfs4_attr.h"
#include "nfs4_transport.h"
#include "plugin_errno.h"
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
    /* A negative count names no entry; it frees nothing rather than trip the check. */
    if (count < 0)
        return;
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
    if (argop == NULL || verifier == NULL || clnt_name == NULL || netid == NULL ||
        univ_addr == NULL)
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

bool_t encode_nfs4_setclientid_confirm(nfs_argop4 *argop, clientid4 clientid,
                                       const verifier4 confirm)
{
    if (argop == NULL || confirm == NULL)
        return FALSE;
    argop->argop = OP_SETCLIENTID_CONFIRM;
    argop->nfs_argop4_u.opsetclientid_confirm.clientid = clientid;
    memcpy(argop->nfs_argop4_u.opsetclientid_confirm.setclientid_confirm, confirm,
           sizeof(verifier4));
    return TRUE;
}

static const uint32_t open_create_mask[3] = NFS4_CREATE_MASK;
static const char open_create_vals[4] = NFS4_CREATE_VALS;
static_assert(NFS4_ATTR_WORD(FATTR4_MODE) == 1, "the mode sits in word 1");

/* The decimal digits of v at the end of out[20]; their count. */
static size_t decimal_digits(char out[20], unsigned long long v)
{
    size_t n = 0;
    do {
        out[19 - n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return n;
}

/* A number in rand()'s range, drawn without reseeding the host's generator. */
static unsigned int fresh_number(void)
{
    return plugin_random32() & 0x7fffffffu;
}

static_assert(NFS4_OWNER_STRING_SIZE > 10, "any 31-bit number fits with its NUL");

/* A fresh open-owner name in owner_string: a decimal number of its own. */
static void make_owner_string(nfs4_session_t *session)
{
    char digits[20];
    size_t n = decimal_digits(digits, fresh_number());

    memset(session->owner_string, 0, sizeof session->owner_string);
    memcpy(session->owner_string, digits + sizeof digits - n, n);
    session->owner_string[NFS4_OWNER_STRING_SIZE - 1] = '\0';
}

bool_t encode_nfs4_open(nfs_argop4 *argop, clientid4 clientid, const char *name, seqid4 seqid,
                        int copy_flags, nfs4_session_t *session)
{
    if (argop == NULL || name == NULL || session == NULL)
        return FALSE;
    argop->argop = OP_OPEN;
    OPEN4args *o = &argop->nfs_argop4_u.opopen;
    o->seqid = seqid;
    o->share_access = OPEN4_SHARE_ACCESS_READ;
    o->share_deny = OPEN4_SHARE_DENY_NONE;
    make_owner_string(session);
    o->owner.clientid = clientid;
    o->owner.owner.owner_len = (u_int)strlen(session->owner_string);
    o->owner.owner.owner_val = session->owner_string;
    o->openhow.opentype = OPEN4_CREATE;
    createhow4 *how = &o->openhow.openflag4_u.how;
    how->mode = (copy_flags & 1) ? GUARDED4 : UNCHECKED4;
    memcpy(session->global_bitmap_val, open_create_mask, sizeof open_create_mask);
    memcpy(session->global_attrlist_val, open_create_vals, sizeof open_create_vals);
    how->createhow4_u.createattrs.attrmask.bitmap4_len = 3;
    how->createhow4_u.createattrs.attrmask.bitmap4_val = session->global_bitmap_val;
    how->createhow4_u.createattrs.attr_vals.attrlist4_len = 4;
    how->createhow4_u.createattrs.attr_vals.attrlist4_val = session->global_attrlist_val;
    o->claim.claim = CLAIM_NULL;
    return encode_nfs4_utf8string(&o->claim.open_claim4_u.file, name);
}

bool_t encode_nfs4_open_confirm(nfs_argop4 *argop, const stateid4 *open_stateid,
                                nfs4_session_t *session)
{
    if (argop == NULL || open_stateid == NULL || session == NULL)
        return FALSE;
    argop->argop = OP_OPEN_CONFIRM;
    argop->nfs_argop4_u.opopen_confirm.open_stateid = *open_stateid;
    argop->nfs_argop4_u.opopen_confirm.seqid = session->cur_seqid++;
    return TRUE;
}

bool_t encode_nfs4_delegreturn(nfs_argop4 *argop, const stateid4 *deleg_stateid)
{
    if (argop == NULL || deleg_stateid == NULL)
        return FALSE;
    argop->argop = OP_DELEGRETURN;
    argop->nfs_argop4_u.opdelegreturn.deleg_stateid = *deleg_stateid;
    return TRUE;
}

bool_t encode_nfs4_close(nfs_argop4 *argop, const stateid4 *open_stateid, seqid4 seqid)
{
    if (argop == NULL || open_stateid == NULL)
        return FALSE;
    argop->argop = OP_CLOSE;
    argop->nfs_argop4_u.opclose.seqid = seqid;
    argop->nfs_argop4_u.opclose.open_stateid = *open_stateid;
    return TRUE;
}

bool_t encode_nfs4_renew(nfs_argop4 *argop, clientid4 clientid)
{
    if (argop == NULL)
        return FALSE;
    argop->argop = OP_RENEW;
    argop->nfs_argop4_u.oprenew.clientid = clientid;
    return TRUE;
}

bool_t encode_nfs4_copy(nfs_argop4 *argop, offset4 src_offset, offset4 dst_offset, length4 count,
                        uint32_t flags, const char *dest_name, netloc4 *servers, u_int nservers)
{
    if (argop == NULL)
        return FALSE;
    argop->argop = OP_COPY;
    COPY4args *c = &argop->nfs_argop4_u.opcopy;
    c->ca_src_offset = src_offset;
    c->ca_dst_offset = dst_offset;
    c->ca_count = count;
    c->ca_flags = flags;
    if (dest_name != NULL && !encode_nfs4_utf8string(&c->ca_destination, dest_name))
        return FALSE;
    if (servers != NULL) {
        c->ca_source_server.ca_source_server_len = nservers;
        c->ca_source_server.ca_source_server_val = servers;
    }
    return TRUE;
}

bool_t encode_netaddr4(netaddr4 *addr, const char *netid, const char *univ_addr)
{
    if (addr == NULL || netid == NULL || univ_addr == NULL)
        return FALSE;
    addr->na_r_netid = const_cast<char *>(netid);
    addr->na_r_addr = const_cast<char *>(univ_addr);
    return TRUE;
}

/* The destination location of a COPY_NOTIFY or COPY_REVOKE; only network addresses are sent. */
static bool_t encode_dest_netloc(netloc4 *loc, netloc_type4 type, const char *netid,
                                 const char *univ_addr)
{
    if (type != NL4_NETADDR)
        return FALSE;
    loc->nl_type = type;
    return encode_netaddr4(&loc->netloc4_u.nl_addr, netid, univ_addr);
}

bool_t encode_nfs4_copynotify(nfs_argop4 *argop, netloc_type4 type, const char *netid,
                              const char *univ_addr)
{
    if (argop == NULL)
        return FALSE;
    argop->argop = OP_COPY_NOTIFY;
    return encode_dest_netloc(&argop->nfs_argop4_u.opcopy_notify.cna_dest_server, type, netid,
                              univ_addr);
}

bool_t encode_nfs4_copyrevoke(nfs_argop4 *argop, netloc_type4 type, const char *netid,
                              const char *univ_addr)
{
    if (argop == NULL)
        return FALSE;
    argop->argop = OP_COPY_REVOKE;
    return encode_dest_netloc(&argop->nfs_argop4_u.opcopy_revoke.cra_dest_server, type, netid,
                              univ_addr);
}

bool_t encode_nfs4_copystatus(nfs_argop4 *argop, const stateid4 *stateid)
{
    if (argop == NULL || stateid == NULL)
        return FALSE;
    argop->argop = OP_COPY_STATUS;
    argop->nfs_argop4_u.opcopy_status.csa_stateid = *stateid;
    return TRUE;
}

bool_t encode_nfs4_copyabort(nfs_argop4 *argop, const stateid4 *stateid)
{
    if (argop == NULL || stateid == NULL)
        return FALSE;
    argop->argop = OP_COPY_ABORT;
    argop->nfs_argop4_u.opcopy_abort.caa_state_id = *stateid;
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

bool_t decode_nfs4_open(const nfs_resop4 *res, stateid4 *open_stateid, stateid4 *deleg_stateid,
                        bool_t *deleg_grant, bool_t *confirm_needed)
{
    if (res == NULL || open_stateid == NULL || deleg_stateid == NULL || deleg_grant == NULL ||
        confirm_needed == NULL || wire_value(res->resop) != OP_OPEN)
        return FALSE;
    memset(open_stateid, 0, sizeof *open_stateid);
    memset(deleg_stateid, 0, sizeof *deleg_stateid);
    *deleg_grant = FALSE;
    *confirm_needed = FALSE;
    if (wire_value(res->nfs_resop4_u.opopen.status) != NFS4_OK)
        return TRUE;
    const OPEN4resok *ok = &res->nfs_resop4_u.opopen.OPEN4res_u.resok4;
    switch (wire_value(ok->delegation.delegation_type)) {
    case OPEN_DELEGATE_NONE:
        break;
    case OPEN_DELEGATE_READ:
        *deleg_grant = TRUE;
        *deleg_stateid = ok->delegation.open_delegation4_u.read.stateid;
        break;
    default:
        memset(deleg_stateid, 0, sizeof *deleg_stateid);
        return FALSE;
    }
    *open_stateid = ok->stateid;
    *confirm_needed = (ok->rflags & OPEN4_RESULT_CONFIRM) != 0;
    return TRUE;
}

bool_t decode_nfs4_open_confirm(const nfs_resop4 *res, stateid4 *confirmed)
{
    if (res == NULL || confirmed == NULL || wire_value(res->resop) != OP_OPEN_CONFIRM)
        return FALSE;
    memset(confirmed, 0, sizeof *confirmed);
    if (wire_value(res->nfs_resop4_u.opopen_confirm.status) == NFS4_OK)
        *confirmed = res->nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
    return TRUE;
}

bool_t decode_nfs4_copy(const nfs_resop4 *res, stateid4 *stateid, length4 *bytes, bool_t *is_sync)
{
    (void)bytes; /* the OK arm carries no count */
    if (res == NULL || stateid == NULL || is_sync == NULL || wire_value(res->resop) != OP_COPY ||
        wire_value(res->nfs_resop4_u.opcopy.cr_status) != NFS4_OK)
        return FALSE;
    const COPY4res *c = &res->nfs_resop4_u.opcopy;
    if (c->COPY4res_u.cr_callback_id.cr_callback_id_len == 0) {
        *is_sync = TRUE;
        return TRUE;
    }
    *is_sync = FALSE;
    *stateid = c->COPY4res_u.cr_callback_id.cr_callback_id_val[0];
    return TRUE;
}

bool_t decode_nfs4_copystatus(const nfs_resop4 *res, length4 *bytes_copied, bool_t *copy_done,
                              nfsstat4 *complete_stat)
{
    if (res == NULL || bytes_copied == NULL || copy_done == NULL || complete_stat == NULL ||
        wire_value(res->resop) != OP_COPY_STATUS ||
        wire_value(res->nfs_resop4_u.opcopy_status.cr_status) != NFS4_OK)
        return FALSE;
    const COPY_STATUS4resok *ok = &res->nfs_resop4_u.opcopy_status.COPY_STATUS4res_u.csr_resok;
    /* An undefined final status would reach the host as some unrelated errno. */
    if (ok->csr_complete.csr_complete_len > 0 &&
        !nfs4_status_defined(wire_value(ok->csr_complete.csr_complete_val[0])))
        return FALSE;
    *bytes_copied = ok->csr_bytes_copied;
    if (ok->csr_complete.csr_complete_len > 0) {
        *copy_done = TRUE;
        *complete_stat = (nfsstat4)wire_value(ok->csr_complete.csr_complete_val[0]);
    }
    return TRUE;
}

bool_t decode_netloc4(netloc4 *target, u_int *done, const netloc4 *src, u_int count)
{
    if (target == NULL || done == NULL || (src == NULL && count > 0))
        return FALSE;
    for (*done = 0; *done < count; (*done)++) {
        const netloc4 *from = &src[*done];
        netloc4 *to = &target[*done];
        to->nl_type = from->nl_type;
        switch (wire_value(from->nl_type)) {
        case NL4_NAME:
            if (!copy_nfs4_utf8string(&to->netloc4_u.nl_name, &from->netloc4_u.nl_name))
                return FALSE;
            break;
        case NL4_URL:
            if (!copy_nfs4_utf8string(&to->netloc4_u.nl_url, &from->netloc4_u.nl_url))
                return FALSE;
            break;
        case NL4_NETADDR: {
            char *netid = plugin_strdup(from->netloc4_u.nl_addr.na_r_netid);
            char *addr = netid != NULL ? plugin_strdup(from->netloc4_u.nl_addr.na_r_addr) : NULL;
            if (addr == NULL) {
                plugin_free(netid);
                return FALSE;
            }
            to->netloc4_u.nl_addr.na_r_netid = netid;
            to->netloc4_u.nl_addr.na_r_addr = addr;
            break;
        }
        default:
            PLUGIN_ASSERT(0);
        }
    }
    return TRUE;
}

bool_t decode_nfs4_copynotify(nfs4_session_t *dest, const nfs_resop4 *resop)
{
    const COPY_NOTIFY4resok *ok;
    u_int count;
    u_int done = 0;

    PLUGIN_ASSERT(resop->resop == OP_COPY_NOTIFY);
    ok = &resop->nfs_resop4_u.opcopy_notify.COPY_NOTIFY4res_u.cnr_resok;
    count = ok->cnr_source_server.cnr_source_server_len;
    netloc_iter_free(dest, (int)dest->netloc_len);
    if (count == 0)
        return TRUE;
    dest->netloc_info = (netloc4 *)plugin_zalloc((size_t)count * sizeof(netloc4));
    if (dest->netloc_info == NULL)
        return FALSE;
    dest->netloc_len = count;
    if (!decode_netloc4(dest->netloc_info, &done, ok->cnr_source_server.cnr_source_server_val,
                        count)) {
        netloc_iter_free(dest, (int)done);
        return FALSE;
    }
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

void nfs4_prepare_retry_compound(nfs4_session_t *session, COMPOUND4args *args, u_int reached)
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
        /* An operation the DELAY came before was never performed and used no number. */
        if (i < reached)
            *seqid = session->cur_seqid++;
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
 * Building path compounds
 * ====================================================================== */

/*
 * Requests of ordinary size are built in place, without a heap copy of the
 * path or a heap operation array; longer ones fall back to the heap.
 */
#define NFS4_INLINE_PATH 256
#define NFS4_INLINE_OPS  10

/* One path-addressed request under construction; never copied (it points into itself). */
typedef struct nfs4_pathreq {
    char *file_path; /* private copy the LOOKUPs point into */
    char *level_ptr[NFS4_MAX_LEVEL];
    int level;
    nfs_argop4 *argarray;
    u_int num_ops;
    u_int own;                           /* index of the first operation after the path */
    char path_buf[NFS4_INLINE_PATH];     /* file_path when the path fits */
    nfs_argop4 ops_buf[NFS4_INLINE_OPS]; /* argarray when the operations fit */
} nfs4_pathreq_t;

/* How the path part of a request is built. */
enum {
    PATH_AT_ROOT = 1,   /* PUTROOTFH whatever the path's first byte */
    PATH_OPEN_LAST = 2, /* the last component is the caller's to open, not looked up */
};

/*
 * Copies and splits path, allocates n_before + level + n_fixed zero-filled
 * entries (one fewer with PATH_OPEN_LAST, which needs a component), and
 * fills, after the caller's n_before entries, the path start (PUTROOTFH,
 * or PUTFH of the current directory for a relative path unless
 * PATH_AT_ROOT) and the LOOKUPs; req->own is the index after them.
 * n_fixed counts the path start. Returns 0, ENOMEM (memory, or 50 or more
 * components), EINVAL (PATH_OPEN_LAST without a component) or EPROTO. req is
 * released by path_compound_release in every case.
 */
static int path_compound_begin(nfs4_session_t *session, const char *path, u_int n_before,
                               u_int n_fixed, int flags, nfs4_pathreq_t *req)
{
    bool_t ok;
    u_int lookups;

    size_t path_len = strlen(path);

    /* Only what is used is cleared: the inline buffers are most of the record. */
    req->file_path = NULL;
    req->level = 0;
    req->argarray = NULL;
    req->num_ops = 0;
    req->own = 0;
    if (path_len < sizeof req->path_buf) {
        memcpy(req->path_buf, path, path_len + 1);
        req->file_path = req->path_buf;
    } else {
        req->file_path = plugin_strdup(path);
    }
    if (req->file_path == NULL)
        return ENOMEM;
    req->level = num_levels(req->file_path, req->level_ptr, NFS4_MAX_LEVEL);
    if (req->level < 0)
        return ENOMEM;
    /* Opening needs a name: the root itself is no file to create. */
    if ((flags & PATH_OPEN_LAST) && req->level == 0)
        return EINVAL;
    lookups = (u_int)req->level - ((flags & PATH_OPEN_LAST) ? 1u : 0u);
    req->num_ops = n_before + lookups + n_fixed;
    req->own = n_before + 1 + lookups;
    if (req->num_ops <= NFS4_INLINE_OPS) {
        req->argarray = req->ops_buf;
        memset(req->ops_buf, 0, req->num_ops * sizeof(nfs_argop4));
    } else
        req->argarray = (nfs_argop4 *)plugin_zalloc(req->num_ops * sizeof(nfs_argop4));
    if (req->argarray == NULL)
        return ENOMEM;
    if ((flags & PATH_AT_ROOT) || path[0] == '/')
        ok = encode_nfs4_putrootfh(&req->argarray[n_before]);
    else
        ok = encode_nfs4_putfh(&req->argarray[n_before], &session->ns_cur_dir->nd_fh);
    for (u_int i = 0; i < lookups; i++)
        ok = ok && encode_nfs4_lookup(&req->argarray[n_before + 1 + i], req->level_ptr[i]);
    return ok ? 0 : EPROTO;
}

/* Frees what the request took from the heap; it may then be begun again. */
static void path_compound_free(nfs4_pathreq_t *req)
{
    if (req->argarray != req->ops_buf)
        plugin_free(req->argarray);
    if (req->file_path != req->path_buf)
        plugin_free(req->file_path);
    req->argarray = NULL;
    req->file_path = NULL;
}

static void path_compound_release(nfs4_pathreq_t *req, COMPOUND4res *res)
{
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)res);
    path_compound_free(req);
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

/* A path-addressed COMPOUND for the length of one operation function. */
typedef struct nfs4_pathcall {
    nfs4_pathreq_t req;
    COMPOUND4args args;
    COMPOUND4res res;
} nfs4_pathcall_t;

/* An empty call that pathcall_end may release, for functions with work before the path. */
static void pathcall_init(nfs4_pathcall_t *pc)
{
    pc->req.file_path = NULL;
    pc->req.argarray = NULL;
    memset(&pc->args, 0, sizeof pc->args);
    memset(&pc->res, 0, sizeof pc->res);
}

/*
 * The prologue: an empty request and reply, and the path part built
 * (path_compound_begin). pathcall_end releases the call in every case.
 */
static int pathcall_begin(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *path,
                          u_int n_before, u_int n_fixed, int flags)
{
    pathcall_init(pc);
    return path_compound_begin(session, path, n_before, n_fixed, flags, &pc->req);
}

/*
 * Tags, sends and checks the request; `built` is false when one of the
 * caller's own operations could not be encoded (EPROTO).
 */
static int pathcall_send(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *tag,
                         bool_t built)
{
    if (!built || !compound_set(&pc->args, tag, 0, pc->req.argarray, pc->req.num_ops))
        return EPROTO;
    return compound_call(session, &pc->args, &pc->res);
}

/* The request's entry i, and the reply's result i (valid after a successful send). */
static nfs_argop4 *pathcall_op(nfs4_pathcall_t *pc, u_int i)
{
    return &pc->req.argarray[i];
}

static const nfs_resop4 *pathcall_result(const nfs4_pathcall_t *pc, u_int i)
{
    return &pc->res.resarray.resarray_val[i];
}

/* The epilogue: the decoded reply, the operations and the path copy. */
static void pathcall_end(nfs4_pathcall_t *pc)
{
    path_compound_release(&pc->req, &pc->res);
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

int nfs4_create_client(nfs4_session_t *nps, const char *rem_ip, rpcprog_t prognum,
                       rpcvers_t version)
{
    struct addrinfo hints;
    struct addrinfo *ai = NULL;
    CLIENT *clnt = NULL;
    AUTH *auth;
    enum clnt_stat status;
    int fd = NFS4_NO_FD;
    int error = 0;
    int rc;

    if (rem_ip == NULL || nps == NULL)
        return EINVAL;

    /* Stream entries only: each address once, in the resolver's order. */
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    rc = getaddrinfo(rem_ip, NULL, &hints, &ai);
    if (rc != 0)
        return rc == EAI_AGAIN ? EAGAIN : EINVAL;

    /* A listener that never accepts must not hold the host's thread. */
    error = nfs4_transport_connect(ai, NFS4_PORT, gPlugin_rpc_timeout_sec, &fd);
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
        error = translate_rpc_error(status);
        goto out;
    }
    /* The null credential the client starts with is the library's shared one. */
    auth = authunix_create_default();
    if (auth == NULL) {
        error = EPROTO;
        goto out;
    }
    clnt->cl_auth = auth;
    nps->ns_clnt = clnt;
    clnt = NULL; /* the session's from here */

out:
    /* The socket is the session's already: nfs4_destroy_client closes it. */
    if (clnt != NULL)
        clnt_destroy(clnt);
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
    char digits[20];
    size_t len = decimal_digits(digits, (unsigned long long)now);
    const char *text = digits + sizeof digits - len;

    memset(verifier, 0, sizeof(verifier4));
    if (len >= 7)
        memcpy(verifier, text + len - 7, 7);
    else
        memcpy(verifier, text, len);
}

/* Text appended into a fixed buffer and cut, NUL-terminated, where it is full. */
typedef struct {
    char *buf;
    size_t size; /* the NUL included */
    size_t len;
} text_buf_t;

static void text_put(text_buf_t *t, const char *s, size_t n)
{
    size_t room = t->size - 1 - t->len;

    if (n > room)
        n = room;
    memcpy(t->buf + t->len, s, n);
    t->len += n;
    t->buf[t->len] = '\0';
}

static void text_str(text_buf_t *t, const char *s)
{
    text_put(t, s, strlen(s));
}

/* As "%x" writes it. */
static void text_hex(text_buf_t *t, unsigned int v)
{
    char digits[8];
    size_t n = 0;

    do {
        digits[sizeof digits - 1 - n++] = "0123456789abcdef"[v & 15u];
        v >>= 4;
    } while (v != 0);
    text_put(t, digits + sizeof digits - n, n);
}

/* Built piece by piece (a format of six conversions costs more than the
 * rest of the name); the pointer as the C library prints it. */
void nfs4_make_clnt_name(nfs4_session_t *session, const char *local_addr, unsigned int rand_num,
                         unsigned int pid)
{
    synclient_session_t *plugin = session->ns_session;
    text_buf_t t = {session->ns_clnt_name, sizeof session->ns_clnt_name, 0};
    char pointer[32];

    snprintf(pointer, sizeof pointer, "%p", (void *)plugin);
    text_str(&t, clnt_name_prefix);
    text_put(&t, "@", 1);
    text_str(&t, local_addr);
    text_put(&t, ",", 1);
    text_hex(&t, rand_num);
    text_put(&t, ",", 1);
    text_hex(&t, pid);
    text_put(&t, ",", 1);
    text_str(&t, pointer);
    text_put(&t, "->", 2);
    text_str(&t, plugin->ps_rem_ip != NULL ? plugin->ps_rem_ip : "");
}

const char *nfs4_callback_netid(const char *local_addr)
{
    return strchr(local_addr, ':') != NULL ? "tcp6" : "tcp";
}

int nfs4_make_univ_address(char **out, const char *addr)
{
    static const char port_zero[] = ".0.0";
    size_t len = strlen(addr);

    *out = (char *)plugin_zalloc(len + sizeof port_zero);
    if (*out == NULL)
        return ENOMEM;
    memcpy(*out, addr, len);
    memcpy(*out + len, port_zero, sizeof port_zero);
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
    time_t now;
    unsigned int rand_num;
    char local_addr[INET6_ADDRSTRLEN];
    char *univ_address = NULL;
    nfs_argop4 op; /* each request is this one operation */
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
    rand_num = fresh_number();

    error = nfs4_local_address(session->ns_clnt, local_addr, sizeof local_addr);
    if (error != 0)
        goto out;
    error = nfs4_make_univ_address(&univ_address, local_addr);
    if (error != 0)
        goto out;
    memset(&op, 0, sizeof op);
    nfs4_make_clnt_name(session, local_addr, rand_num, (unsigned int)getpid());
    nfs4_make_verifier(verifier, (uint64_t)now);
    if (!encode_nfs4_setclientid(&op, verifier, session->ns_clnt_name, session->ns_callback_prog,
                                 nfs4_callback_netid(local_addr), univ_address) ||
        !compound_set(&args, "SETCLIENTID", plugin->ps_minor_version, &op, 1)) {
        error = EPROTO;
        goto out;
    }
    error = compound_call(session, &args, &res);
    if (error != 0)
        goto out;
    /* The confirmation carries the values of this reply, not the session's. */
    if (!decode_nfs4_setclientid(&res.resarray.resarray_val[0], &clientid, confirm)) {
        error = EPROTO;
        goto out;
    }
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    memset(&res, 0, sizeof res);

    memset(&op, 0, sizeof op);
    if (!encode_nfs4_setclientid_confirm(&op, clientid, confirm) ||
        !compound_set(&args, "SETCLIENTID_CONFIRM", plugin->ps_minor_version, &op, 1)) {
        error = EPROTO;
        goto out;
    }
    error = compound_call(session, &args, &res);

out:
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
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
    nfs4_pathcall_t pc;
    int error;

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
    error = pathcall_begin(&pc, session, plugin->ps_rem_mount, 0, 2, PATH_AT_ROOT);
    if (error == 0)
        error =
            pathcall_send(&pc, session, "MOUNT", encode_nfs4_getfh(pathcall_op(&pc, pc.req.own)));
    if (error == 0 && !decode_nfs4_getfh(pathcall_result(&pc, pc.req.own), &mount_dir->nd_fh))
        error = ENOMEM;
    if (error == 0) {
        nfs4_free_dirent(session->ns_mount_dir);
        session->ns_mount_dir = mount_dir;
        mount_dir = NULL;
    }
    nfs4_free_dirent(mount_dir);
    pathcall_end(&pc);
    return error;
}

static const uint32_t statx_mask[3] = NFS4_STATX_MASK;
static_assert(NFS4_ATTR_WORD(FATTR4_SIZE) == 0 && NFS4_ATTR_WORD(FATTR4_SPACE_USED) == 1 &&
                  NFS4_ATTR_WORD(FATTR4_SPACE_RESERVE) == 2,
              "one attribute per mask word, in this order");

int nfs4_statx(nfs4_session_t *session, const char *filename, statx_args_t *statx)
{
    nfs4_pathcall_t pc;
    bitmap4 mask;
    const fattr4 *attrs;
    const char *vals;
    uint64_t reserved;
    int error;

    if (session == NULL || filename == NULL || statx == NULL)
        return EINVAL;
    error = pathcall_begin(&pc, session, filename, 0, 2, 0);
    if (error != 0)
        goto out;
    memcpy(session->global_bitmap_val, statx_mask, sizeof statx_mask);
    mask.bitmap4_len = 3;
    mask.bitmap4_val = session->global_bitmap_val;
    error = pathcall_send(&pc, session, "XSTAT",
                          encode_nfs4_getattr(pathcall_op(&pc, pc.req.own), &mask));
    if (error != 0)
        goto out;

    attrs = decode_nfs4_getattr(pathcall_result(&pc, pc.req.own));
    if (attrs == NULL || attrs->attr_vals.attrlist4_len != NFS4_STATX_VALS_LEN) {
        error = EPROTO;
        goto out;
    }
    vals = attrs->attr_vals.attrlist4_val;
    reserved = decode_charstream_to_inttype(vals + NFS4_STATX_RESERVED_OFF, 4);
    if (reserved > 1) {
        error = EPROTO;
        goto out;
    }
    statx->stx_total_bytes = decode_charstream_to_inttype(vals + NFS4_STATX_SIZE_OFF, 8);
    statx->stx_alloced_bytes = decode_charstream_to_inttype(vals + NFS4_STATX_USED_OFF, 8);
    statx->stx_space_reserved = reserved;

out:
    pathcall_end(&pc);
    return error;
}

static const uint32_t spacereserve_mask[3] = NFS4_RESERVE_MASK;
static const char spacereserve_vals[4] = NFS4_RESERVE_VALS;

int nfs4_spacereserve(nfs4_session_t *session, const char *filename, uint32_t value)
{
    nfs4_pathcall_t pc;
    bitmap4 mask;
    attrlist4 vals;
    int error;

    (void)value; /* the plugin only ever reserves */
    if (session == NULL || filename == NULL)
        return EINVAL;
    error = pathcall_begin(&pc, session, filename, 0, 2, 0);
    if (error == 0) {
        memcpy(session->global_bitmap_val, spacereserve_mask, sizeof spacereserve_mask);
        memcpy(session->global_attrlist_val, spacereserve_vals, sizeof spacereserve_vals);
        mask.bitmap4_len = 3;
        mask.bitmap4_val = session->global_bitmap_val;
        vals.attrlist4_len = 4;
        vals.attrlist4_val = session->global_attrlist_val;
        error = pathcall_send(&pc, session, "SPACE_RESERVE",
                              encode_nfs4_setattr(pathcall_op(&pc, pc.req.own), &mask, &vals));
    }
    pathcall_end(&pc);
    return error;
}

int nfs4_getattr(nfs4_session_t *session, const char *filename, const bitmap4 *bitmap, fattr4 *attr,
                 u_int mask_capacity)
{
    nfs4_pathcall_t pc;
    const fattr4 *attrs;
    u_int mask_len, vals_len;
    int error;

    if (session == NULL || filename == NULL || attr == NULL)
        return EINVAL;
    error = pathcall_begin(&pc, session, filename, 0, 3, 0);
    if (error != 0)
        goto out;
    error = pathcall_send(&pc, session, "GETATTR",
                          encode_nfs4_getfh(pathcall_op(&pc, pc.req.own)) &&
                              encode_nfs4_getattr(pathcall_op(&pc, pc.req.own + 1), bitmap));
    if (error != 0)
        goto out;

    attrs = decode_nfs4_getattr(pathcall_result(&pc, pc.req.own + 1));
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
        memcpy(attr->attrmask.bitmap4_val, attrs->attrmask.bitmap4_val,
               mask_len * sizeof(uint32_t));
    attr->attrmask.bitmap4_len = mask_len;
    if (vals_len > 0)
        memcpy(attr->attr_vals.attrlist4_val, attrs->attr_vals.attrlist4_val, vals_len);
    attr->attr_vals.attrlist4_len = vals_len;

out:
    pathcall_end(&pc);
    return error;
}

/* ======================================================================
 * Clone: notification, destination open, copy, status and abort, fix-up
 * ====================================================================== */

/* n zero-filled operations, or null. */
static nfs_argop4 *alloc_ops(u_int n)
{
    return (nfs_argop4 *)plugin_zalloc((size_t)n * sizeof(nfs_argop4));
}

/* loc's universal address for the numeric text addr: port 0. */
static void dest_loc_set(nfs4_dest_loc_t *loc, const char *netid, const char *addr)
{
    loc->dl_netid = netid;
    snprintf(loc->dl_uaddr, sizeof loc->dl_uaddr, "%s.%u.%u", addr, 0u, 0u);
}

int nfs4_dest_location(nfs4_session_t *dest, nfs4_dest_loc_t *loc)
{
    char addr[NFS4_ADDR_TEXT_SIZE];
    struct in6_addr probe;
    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof peer;
    const char *given;
    size_t len;

    if (loc == NULL || dest == NULL || dest->ns_session == NULL ||
        dest->ns_session->ps_rem_ip == NULL)
        return EINVAL;
    given = dest->ns_session->ps_rem_ip;
    /* A zone names an interface of this host; it means nothing to another appliance. */
    len = strcspn(given, "%");
    if (len < sizeof addr) {
        memcpy(addr, given, len);
        addr[len] = '\0';
        if (inet_pton(AF_INET, addr, &probe) == 1) {
            dest_loc_set(loc, "tcp", addr);
            return 0;
        }
        if (inet_pton(AF_INET6, addr, &probe) == 1) {
            dest_loc_set(loc, "tcp6", addr);
            return 0;
        }
    }
    /* A name: a universal address is numeric, so take the address the session reached. */
    memset(&peer, 0, sizeof peer);
    if (getpeername(dest->ns_cl_fd, (struct sockaddr *)&peer, &peer_len) != 0)
        return errno;
    if (peer.ss_family == AF_INET) {
        if (inet_ntop(AF_INET, &((struct sockaddr_in *)&peer)->sin_addr, addr, sizeof addr) == NULL)
            return errno;
        dest_loc_set(loc, "tcp", addr);
        return 0;
    }
    if (peer.ss_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&peer)->sin6_addr, addr, sizeof addr) ==
            NULL)
            return errno;
        dest_loc_set(loc, "tcp6", addr);
        return 0;
    }
    return EAFNOSUPPORT;
}

/*
 * The compound shared by COPY_NOTIFY and COPY_REVOKE: the source path,
 * GETFH and the operation naming the destination at loc, sent on src and
 * checked. Whatever the result, the caller releases pc (pathcall_end).
 */
static int copy_notice_compound(nfs4_session_t *src, const char *filename,
                                const nfs4_dest_loc_t *loc, nfs_opnum4 op, const char *tag,
                                nfs4_pathcall_t *pc)
{
    bool_t ok;
    int error;

    pathcall_init(pc);
    if (loc == NULL)
        return EINVAL;
    error = pathcall_begin(pc, src, filename, 0, 3, 0);
    if (error != 0)
        return error;
    nfs_argop4 *notice = pathcall_op(pc, pc->req.own + 1);
    ok = op == OP_COPY_NOTIFY
             ? encode_nfs4_copynotify(notice, NL4_NETADDR, loc->dl_netid, loc->dl_uaddr)
             : encode_nfs4_copyrevoke(notice, NL4_NETADDR, loc->dl_netid, loc->dl_uaddr);
    return pathcall_send(pc, src, tag, ok && encode_nfs4_getfh(pathcall_op(pc, pc->req.own)));
}

/* Whether pc's reply, whatever became of it here, shows the notice granted. */
static bool_t notice_granted(const nfs4_pathcall_t *pc)
{
    const COMPOUND4res *res = &pc->res;
    const nfs_resop4 *notice;

    if (wire_value(res->status) != NFS4_OK || res->resarray.resarray_len != pc->req.num_ops ||
        res->resarray.resarray_val == NULL)
        return FALSE;
    notice = &res->resarray.resarray_val[pc->req.own + 1];
    return wire_value(notice->resop) == OP_COPY_NOTIFY &&
           wire_value(notice->nfs_resop4_u.opcopy_notify.cnr_status) == NFS4_OK;
}

int nfs4_copynotify(nfs4_session_t *src, const char *filename, nfs4_session_t *dest,
                    const nfs4_dest_loc_t *loc, nfs_fh4 *src_fh)
{
    nfs4_pathcall_t pc;
    const nfs_resop4 *notice;
    bool_t withdraw;
    int error;

    error = copy_notice_compound(src, filename, loc, OP_COPY_NOTIFY, "COPY_NOTIFY", &pc);
    if (error != 0)
        goto out;
    if (!decode_nfs4_getfh(pathcall_result(&pc, pc.req.own), src_fh)) {
        error = ENOMEM;
        goto out;
    }
    notice = pathcall_result(&pc, pc.req.own + 1);
    if (wire_value(notice->nfs_resop4_u.opcopy_notify.cnr_status) != NFS4_OK) {
        error = EPROTO;
        goto out;
    }
    if (!decode_nfs4_copynotify(dest, notice))
        error = ENOMEM;

out:
    /* Granted, but of no use here (no memory for what the reply gave): no grant may outlive it. */
    withdraw = error != 0 && notice_granted(&pc);
    pathcall_end(&pc);
    if (withdraw)
        (void)nfs4_copyrevoke(src, filename, loc);
    return error;
}

int nfs4_copyrevoke(nfs4_session_t *src, const char *filename, const nfs4_dest_loc_t *loc)
{
    nfs4_pathcall_t pc;
    int error;

    error = copy_notice_compound(src, filename, loc, OP_COPY_REVOKE, "COPY_REVOKE", &pc);
    pathcall_end(&pc);
    return error;
}

/*
 * One pre-copy compound of fixed shape on the destination: PUTFH of the
 * new file, then the caller's operations (already in ops[1..n-1]).
 * Releases the previous reply first; ops is the caller's.
 */
static int pre_copy_compound(nfs4_session_t *dest, const char *tag, nfs_argop4 *ops, u_int n,
                             const nfs_fh4 *fh, COMPOUND4args *args, COMPOUND4res *res)
{
    if (!encode_nfs4_putfh(&ops[0], fh) || !compound_set(args, tag, 0, ops, n))
        return EPROTO;
    return compound_call(dest, args, res);
}

/* The pre-copy step; NFS4ERR_SHARE_DENIED is the caller's to forgive. */
static int nfs4_do_open(nfs4_session_t *dest, const char *dst_path, int copy_flags)
{
    nfs4_pathcall_t pc;
    COMPOUND4args *args = &pc.args;
    COMPOUND4res *res = &pc.res;
    nfs_argop4 ops[3]; /* PUTFH and at most two more, for steps 1.5 and 2 */
    stateid4 open_stateid, deleg_stateid, open_confirm_stateid;
    bool_t deleg_grant = FALSE, open_confirm_needed = FALSE, built;
    nfs_fh4 open_filehandle = {0, NULL};
    u_int n;
    int error;

    memset(&open_stateid, 0, sizeof open_stateid);
    memset(&deleg_stateid, 0, sizeof deleg_stateid);
    memset(&open_confirm_stateid, 0, sizeof open_confirm_stateid);

    /* PRE_COPY_STEP1: the directories, OPEN of the name, GETFH. */
    error = pathcall_begin(&pc, dest, dst_path, 0, 3, PATH_OPEN_LAST);
    if (error != 0)
        goto out;
    dest->cur_seqid = 0;
    built =
        encode_nfs4_open(pathcall_op(&pc, pc.req.own), dest->clnt_id,
                         pc.req.level_ptr[pc.req.level - 1], dest->cur_seqid, copy_flags, dest) &&
        encode_nfs4_getfh(pathcall_op(&pc, pc.req.own + 1));
    dest->cur_seqid++;
    error = pathcall_send(&pc, dest, "PRE_COPY_STEP1", built);
    if (error != 0)
        goto out;
    if (!decode_nfs4_open(pathcall_result(&pc, pc.req.own), &open_stateid, &deleg_stateid,
                          &deleg_grant, &open_confirm_needed)) {
        error = EPROTO;
        goto out;
    }
    if (!decode_nfs4_getfh(pathcall_result(&pc, pc.req.own + 1), &open_filehandle)) {
        error = ENOMEM;
        goto out;
    }
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)res);
    memset(res, 0, sizeof *res);

    /* PRE_COPY_STEP1.5: the appliance asked to confirm the new open owner. */
    if (open_confirm_needed) {
        memset(ops, 0, sizeof ops);
        if (!encode_nfs4_open_confirm(&ops[1], &open_stateid, dest)) {
            error = EPROTO;
            goto out;
        }
        error = pre_copy_compound(dest, "PRE_COPY_STEP1.5", ops, 2, &open_filehandle, args, res);
        if (error != 0)
            goto out;
        decode_nfs4_open_confirm(&res->resarray.resarray_val[1], &open_confirm_stateid);
        xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)res);
        memset(res, 0, sizeof *res);
    }

    /* PRE_COPY_STEP2: give the delegation back and close. */
    n = deleg_grant ? 3 : 2;
    memset(ops, 0, sizeof ops);
    if ((deleg_grant && !encode_nfs4_delegreturn(&ops[1], &deleg_stateid)) ||
        !encode_nfs4_close(&ops[n - 1], open_confirm_needed ? &open_confirm_stateid : &open_stateid,
                           dest->cur_seqid)) {
        error = EPROTO;
        goto out;
    }
    dest->cur_seqid++;
    error = pre_copy_compound(dest, "PRE_COPY_STEP2", ops, n, &open_filehandle, args, res);
    if (error == 0)
        PLUGIN_ASSERT(open_filehandle.nfs_fh4_val);

out:
    pathcall_end(&pc);
    plugin_free(open_filehandle.nfs_fh4_val);
    return error;
}

int nfs4_pre_copy(nfs4_session_t *dest_session, const char *dst_path, int copy_flags)
{
    int error;

    if (dest_session == NULL || dst_path == NULL)
        return EINVAL;
    error = nfs4_do_open(dest_session, dst_path, copy_flags);
    /* The file exists and was opened; a share conflict on the way does not stop the copy. */
    return error == NFS4ERR_SHARE_DENIED ? 0 : error;
}

int nfs4_copy(nfs4_session_t *dest_session, const char *dst_path, nfs4_session_t *src_session,
              nfs_fh4 *src_fh, int copy_flags)
{
    nfs4_session_t *dest = dest_session;
    nfs4_pathcall_t pc;
    nfs4_asyncinfo_t *async = NULL;
    stateid4 stateid;
    length4 bytes = 0;
    bool_t is_sync = TRUE;
    int error;

    memset(&stateid, 0, sizeof stateid);
    if (dst_path == NULL || dest == NULL || src_fh == NULL || src_session == NULL)
        return EINVAL;

    error = nfs4_pre_copy(dest, dst_path, copy_flags);
    if (error != 0)
        return error;

    /* RENEW, the source as saved handle, the destination as current, COPY, GETFH. */
    error = pathcall_begin(&pc, dest, dst_path, 3, 3, 0);
    if (error != 0)
        goto out;
    error = pathcall_send(&pc, dest, "COPY",
                          encode_nfs4_renew(pathcall_op(&pc, 0), dest->clnt_id) &&
                              encode_nfs4_putfh(pathcall_op(&pc, 1), src_fh) &&
                              encode_nfs4_savefh(pathcall_op(&pc, 2)) &&
                              encode_nfs4_copy(pathcall_op(&pc, pc.req.own), 0, 0, 0,
                                               (copy_flags & 1) ? 5u : 4u, NULL, dest->netloc_info,
                                               dest->netloc_len) &&
                              encode_nfs4_getfh(pathcall_op(&pc, pc.req.own + 1)));
    if (error != 0)
        goto out;
    if (!decode_nfs4_copy(pathcall_result(&pc, pc.req.own), &stateid, &bytes, &is_sync)) {
        error = EPROTO;
        goto out;
    }
    if (is_sync)
        goto out;
    async = get_new_async();
    if (async == NULL) {
        error = ENOMEM;
        goto out;
    }
    async->na_op = OP_COPY;
    async->na_state = ASYNC_IN_PROGRESS;
    if (!decode_nfs4_getfh(pathcall_result(&pc, pc.req.own + 1), &async->na_fh)) {
        plugin_free(async);
        error = ENOMEM;
        goto out;
    }
    async->na_stateid = stateid;
    insert_async(dest, async);

out:
    /* The list was sent (or its request could not be built): it is spent either way. */
    if (pc.req.file_path != NULL)
        netloc_iter_free(dest, (int)dest->netloc_len);
    pathcall_end(&pc);
    return error;
}

/*
 * PUTFH of the attached copy's destination and one operation on its
 * stateid (COPY_STATUS or COPY_ABORT), sent and checked; the caller reads
 * and releases res.
 */
static int async_compound(nfs4_session_t *dest, nfs_opnum4 op, const char *tag, COMPOUND4args *args,
                          COMPOUND4res *res, nfs_argop4 **ops)
{
    nfs4_asyncinfo_t *async = dest->ns_async;
    bool_t ok;

    *ops = alloc_ops(2);
    if (*ops == NULL)
        return ENOMEM;
    ok = op == OP_COPY_STATUS ? encode_nfs4_copystatus(&(*ops)[1], &async->na_stateid)
                              : encode_nfs4_copyabort(&(*ops)[1], &async->na_stateid);
    if (!ok || !encode_nfs4_putfh(&(*ops)[0], &async->na_fh) ||
        !compound_set(args, tag, 0, *ops, 2))
        return EPROTO;
    return compound_call(dest, args, res);
}

int nfs4_copystatus(nfs4_session_t *dest_session, length4 *bytes_copied, bool_t *copy_done,
                    nfsstat4 *csr_complete_stat)
{
    COMPOUND4args args;
    COMPOUND4res res;
    nfs_argop4 *ops = NULL;
    int error;

    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (dest_session == NULL || dest_session->ns_async == NULL || bytes_copied == NULL ||
        copy_done == NULL || csr_complete_stat == NULL)
        return EINVAL;
    error = async_compound(dest_session, OP_COPY_STATUS, "COPY_STATUS", &args, &res, &ops);
    /* A malformed status would have the clone poll for ever, or mislead the host. */
    if (error == 0 && !decode_nfs4_copystatus(&res.resarray.resarray_val[1], bytes_copied,
                                              copy_done, csr_complete_stat))
        error = EPROTO;
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    plugin_free(ops);
    return error;
}

int nfs4_copyabort(nfs4_session_t *dest_session)
{
    COMPOUND4args args;
    COMPOUND4res res;
    nfs_argop4 *ops = NULL;
    int error;

    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (dest_session == NULL || dest_session->ns_async == NULL)
        return EINVAL;
    error = async_compound(dest_session, OP_COPY_ABORT, "COPY_ABORT", &args, &res, &ops);
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    plugin_free(ops);
    return error;
}

static_assert(NFS4_ATTR_WORD(FATTR4_OWNER) == 1 && NFS4_ATTR_WORD(FATTR4_OWNER_GROUP) == 1,
              "owner and owner group sit in word 1");
/* Longest owner or owner-group value passed on. */
#define FIXPERMS_MAX_NAME 127u

/*
 * Checks that vals is exactly two XDR strings (length, bytes, padding) of
 * at most FIXPERMS_MAX_NAME bytes each: 0, 12 (too long) or 22.
 */
static int fixperms_check_values(const char *vals, u_int len)
{
    u_int off = 0;

    for (int i = 0; i < 2; i++) {
        if (len - off < 4)
            return EINVAL;
        uint64_t n = decode_charstream_to_inttype(vals + off, 4);
        if (n > FIXPERMS_MAX_NAME)
            return ENOMEM;
        off += 4;
        u_int padded = (u_int)((n + 3) & ~3u);
        if (len - off < padded)
            return EINVAL;
        off += padded;
    }
    return off == len ? 0 : EINVAL;
}

int nfs4_fixperms(nfs4_session_t *src, const char *src_filename, nfs4_session_t *dest,
                  const char *dest_filename)
{
    uint32_t val_array[2] = {0, NFS4_OWNERS_MASK_WORD1};
    uint32_t val_array_res[3] = {0, 0, 0};
    char attr_val_res[NFS4_GETATTR_MAXVALS];
    bitmap4 getattr_bitmap;
    fattr4 attr;
    attrlist4 vals;
    nfs4_pathcall_t pc;
    int error;

    if (src_filename == NULL || src == NULL || dest_filename == NULL || dest == NULL)
        return EINVAL;
    pathcall_init(&pc);
    memset(attr_val_res, 0, sizeof attr_val_res);

    getattr_bitmap.bitmap4_len = 2;
    getattr_bitmap.bitmap4_val = val_array;
    memset(&attr, 0, sizeof attr);
    attr.attrmask.bitmap4_val = val_array_res;
    attr.attr_vals.attrlist4_val = attr_val_res;
    error = nfs4_getattr(src, src_filename, &getattr_bitmap, &attr, 3);
    if (error != 0)
        goto out;
    /* Both attributes and nothing else: anything more would be sent on unexamined. */
    if (attr.attrmask.bitmap4_len != 2 || val_array_res[0] != 0 ||
        val_array_res[1] != NFS4_OWNERS_MASK_WORD1) {
        error = EINVAL;
        goto out;
    }
    error = fixperms_check_values(attr_val_res, attr.attr_vals.attrlist4_len);
    if (error != 0)
        goto out;

    error = pathcall_begin(&pc, dest, dest_filename, 0, 2, 0);
    if (error != 0)
        goto out;
    vals.attrlist4_len = attr.attr_vals.attrlist4_len;
    vals.attrlist4_val = attr_val_res;
    error =
        pathcall_send(&pc, dest, "SETATTR",
                      encode_nfs4_setattr(pathcall_op(&pc, pc.req.own), &getattr_bitmap, &vals));

out:
    pathcall_end(&pc);
    return error;
}
