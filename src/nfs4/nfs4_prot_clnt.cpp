/*
 * Client stubs of the appliance's RPC program, used in place of rpcgen's
 * (whose time-out is fixed at 25 seconds): each call takes its time-out from
 * the RPC time-out seam. Also the big-endian reader of attribute values.
 */
#include "nfs4_prot_clnt.h"

#include <endian.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "plugin_util.h"

/* xdr_void takes no arguments, and casting it to xdrproc_t trips
 * -Wcast-function-type; this wrapper has exactly the xdrproc_t type. (The
 * generated routines take (XDR *, record *), which the cast accepts.) */
static bool_t xdr_void_proc(XDR *xdrs, ...)
{
    (void)xdrs;
    return xdr_void();
}

/* Read on every call, so a test that turns the seam affects the next call. */
static struct timeval call_timeout(void)
{
    struct timeval TIMEOUT;
    TIMEOUT.tv_sec = (time_t)gPlugin_rpc_timeout_sec;
    TIMEOUT.tv_usec = 0;
    return TIMEOUT;
}

enum clnt_stat nfsproc4_null_4(void *argp, void *clnt_res, CLIENT *clnt)
{
    (void)argp;
    if (clnt == NULL)
        return RPC_FAILED;
    return clnt_call(clnt, NFSPROC4_NULL, xdr_void_proc, NULL, xdr_void_proc, clnt_res,
                     call_timeout());
}

/* Writes a counted opaque (length, bytes, zero padding) at buf; returns the word after it. */
static int32_t *put_opaque(int32_t *buf, const char *val, u_int len)
{
    u_int padded = (len + 3u) & ~3u;
    IXDR_PUT_U_INT32(buf, len);
    char *bytes = (char *)buf;
    if (len != 0)
        memcpy(bytes, val, len);
    memset(bytes + len, 0, padded - len);
    return (int32_t *)(bytes + padded);
}

static u_int opaque_size(u_int len)
{
    return 4 + ((len + 3u) & ~3u);
}

/* Writes a bitmap4 at buf; returns the word after it. */
static int32_t *put_bitmap(int32_t *buf, const bitmap4 *m)
{
    IXDR_PUT_U_INT32(buf, m->bitmap4_len);
    for (u_int i = 0; i < m->bitmap4_len; i++)
        IXDR_PUT_U_INT32(buf, m->bitmap4_val[i]);
    return buf;
}

static int32_t *put_u64(int32_t *buf, uint64_t v)
{
    IXDR_PUT_U_INT32(buf, (uint32_t)(v >> 32));
    IXDR_PUT_U_INT32(buf, (uint32_t)v);
    return buf;
}

/* A fixed-size opaque whose size is a multiple of four (verifier4, stateid4's other). */
static int32_t *put_fixed(int32_t *buf, const char *bytes, u_int size)
{
    memcpy(buf, bytes, size);
    return buf + size / 4;
}

static int32_t *put_stateid(int32_t *buf, const stateid4 *s)
{
    IXDR_PUT_U_INT32(buf, s->seqid);
    return put_fixed(buf, s->other, NFS4_OTHER_SIZE);
}

static int32_t *put_string(int32_t *buf, const char *s)
{
    return put_opaque(buf, s, (u_int)strlen(s));
}

/* The size of a counted opaque of at most `max` bytes into *size; FALSE over it. */
static bool_t add_opaque(size_t *size, u_int len, u_int max)
{
    *size += opaque_size(len);
    return len <= max;
}

static bool_t add_string(size_t *size, const char *s)
{
    return s != NULL && add_opaque(size, (u_int)strnlen(s, NFS4_RECORD_MAX + 1), NFS4_RECORD_MAX);
}

static bool_t add_bitmap(size_t *size, const bitmap4 *m)
{
    *size += 4 + 4 * (size_t)m->bitmap4_len;
    return m->bitmap4_len <= NFS4_ARRAY_MAX && (m->bitmap4_len == 0 || m->bitmap4_val != NULL);
}

/* A location of the three kinds the codec knows. */
static bool_t add_netloc(size_t *size, const netloc4 *l)
{
    *size += 4;
    switch (l->nl_type) {
    case NL4_NAME:
        return add_opaque(size, l->netloc4_u.nl_name.utf8string_len, NFS4_RECORD_MAX);
    case NL4_URL:
        return add_opaque(size, l->netloc4_u.nl_url.utf8string_len, NFS4_RECORD_MAX);
    case NL4_NETADDR:
        return add_string(size, l->netloc4_u.nl_addr.na_r_netid) &&
               add_string(size, l->netloc4_u.nl_addr.na_r_addr);
    default:
        return FALSE;
    }
}

static int32_t *put_netloc(int32_t *buf, const netloc4 *l)
{
    IXDR_PUT_ENUM(buf, l->nl_type);
    if (l->nl_type == NL4_NAME)
        return put_opaque(buf, l->netloc4_u.nl_name.utf8string_val,
                          l->netloc4_u.nl_name.utf8string_len);
    if (l->nl_type == NL4_URL)
        return put_opaque(buf, l->netloc4_u.nl_url.utf8string_val,
                          l->netloc4_u.nl_url.utf8string_len);
    buf = put_string(buf, l->netloc4_u.nl_addr.na_r_netid);
    return put_string(buf, l->netloc4_u.nl_addr.na_r_addr);
}

/* OPEN as the clone sends it: CLAIM_NULL, no create or an UNCHECKED4, GUARDED4
 * or EXCLUSIVE4 create. */
static bool_t add_open(size_t *size, const OPEN4args *o)
{
    const createhow4 *how = &o->openhow.openflag4_u.how;
    *size += 12 + 8 + 4 + 4;
    if (!add_opaque(size, o->owner.owner.owner_len, NFS4_OPAQUE_LIMIT) ||
        o->claim.claim != CLAIM_NULL ||
        !add_opaque(size, o->claim.open_claim4_u.file.utf8string_len, NFS4_RECORD_MAX))
        return FALSE;
    if (o->openhow.opentype == OPEN4_NOCREATE)
        return TRUE;
    if (o->openhow.opentype != OPEN4_CREATE)
        return FALSE;
    *size += 4;
    if (how->mode == EXCLUSIVE4) {
        *size += NFS4_VERIFIER_SIZE;
        return TRUE;
    }
    return (how->mode == UNCHECKED4 || how->mode == GUARDED4) &&
           add_bitmap(size, &how->createhow4_u.createattrs.attrmask) &&
           add_opaque(size, how->createhow4_u.createattrs.attr_vals.attrlist4_len, NFS4_RECORD_MAX);
}

static int32_t *put_open(int32_t *buf, const OPEN4args *o)
{
    const createhow4 *how = &o->openhow.openflag4_u.how;
    IXDR_PUT_U_INT32(buf, o->seqid);
    IXDR_PUT_U_INT32(buf, o->share_access);
    IXDR_PUT_U_INT32(buf, o->share_deny);
    buf = put_u64(buf, o->owner.clientid);
    buf = put_opaque(buf, o->owner.owner.owner_val, o->owner.owner.owner_len);
    IXDR_PUT_ENUM(buf, o->openhow.opentype);
    if (o->openhow.opentype == OPEN4_CREATE) {
        IXDR_PUT_ENUM(buf, how->mode);
        if (how->mode == EXCLUSIVE4) {
            buf = put_fixed(buf, how->createhow4_u.createverf, NFS4_VERIFIER_SIZE);
        } else {
            buf = put_bitmap(buf, &how->createhow4_u.createattrs.attrmask);
            buf = put_opaque(buf, how->createhow4_u.createattrs.attr_vals.attrlist4_val,
                             how->createhow4_u.createattrs.attr_vals.attrlist4_len);
        }
    }
    IXDR_PUT_ENUM(buf, o->claim.claim);
    return put_opaque(buf, o->claim.open_claim4_u.file.utf8string_val,
                      o->claim.open_claim4_u.file.utf8string_len);
}

static bool_t add_copy(size_t *size, const COPY4args *c)
{
    u_int n = c->ca_source_server.ca_source_server_len;
    *size += 8 + 8 + 8 + 4 + 4;
    if (!add_opaque(size, c->ca_destination.utf8string_len, NFS4_RECORD_MAX) ||
        n > NFS4_ARRAY_MAX || (n != 0 && c->ca_source_server.ca_source_server_val == NULL))
        return FALSE;
    for (u_int i = 0; i < n && *size <= NFS4_RECORD_MAX; i++)
        if (!add_netloc(size, &c->ca_source_server.ca_source_server_val[i]))
            return FALSE;
    return TRUE;
}

static int32_t *put_copy(int32_t *buf, const COPY4args *c)
{
    buf = put_u64(buf, c->ca_src_offset);
    buf = put_u64(buf, c->ca_dst_offset);
    buf = put_u64(buf, c->ca_count);
    IXDR_PUT_U_INT32(buf, c->ca_flags);
    buf = put_opaque(buf, c->ca_destination.utf8string_val, c->ca_destination.utf8string_len);
    IXDR_PUT_U_INT32(buf, c->ca_source_server.ca_source_server_len);
    for (u_int i = 0; i < c->ca_source_server.ca_source_server_len; i++)
        buf = put_netloc(buf, &c->ca_source_server.ca_source_server_val[i]);
    return buf;
}

static bool_t add_setclientid(size_t *size, const SETCLIENTID4args *a)
{
    *size += NFS4_VERIFIER_SIZE + 4 + 4;
    return add_opaque(size, a->client.id.id_len, NFS4_OPAQUE_LIMIT) &&
           add_string(size, a->callback.cb_location.na_r_netid) &&
           add_string(size, a->callback.cb_location.na_r_addr);
}

static int32_t *put_setclientid(int32_t *buf, const SETCLIENTID4args *a)
{
    buf = put_fixed(buf, a->client.verifier, NFS4_VERIFIER_SIZE);
    buf = put_opaque(buf, a->client.id.id_val, a->client.id.id_len);
    IXDR_PUT_U_INT32(buf, a->callback.cb_program);
    buf = put_string(buf, a->callback.cb_location.na_r_netid);
    buf = put_string(buf, a->callback.cb_location.na_r_addr);
    IXDR_PUT_U_INT32(buf, a->callback_ident);
    return buf;
}

/* The bytes of one operation after its number into *size; FALSE for an
 * operation or a value the generated routine must encode (or refuse). */
static bool_t argop_size(const nfs_argop4 *op, size_t *size)
{
    const auto *u = &op->nfs_argop4_u;
    switch (op->argop) {
    case OP_PUTROOTFH:
    case OP_GETFH:
    case OP_SAVEFH:
    case OP_RESTOREFH:
        return TRUE;
    case OP_PUTFH:
        return add_opaque(size, u->opputfh.object.nfs_fh4_len, NFS4_FHSIZE);
    case OP_LOOKUP:
        return add_opaque(size, u->oplookup.objname.utf8string_len, NFS4_RECORD_MAX);
    case OP_GETATTR:
        return add_bitmap(size, &u->opgetattr.attr_request);
    case OP_SETATTR:
        *size += 4 + NFS4_OTHER_SIZE;
        return add_bitmap(size, &u->opsetattr.obj_attributes.attrmask) &&
               add_opaque(size, u->opsetattr.obj_attributes.attr_vals.attrlist4_len,
                          NFS4_RECORD_MAX);
    case OP_RENEW:
        *size += 8;
        return TRUE;
    case OP_SETCLIENTID_CONFIRM:
        *size += 8 + NFS4_VERIFIER_SIZE;
        return TRUE;
    case OP_CLOSE:
    case OP_OPEN_CONFIRM:
        *size += 4 + 4 + NFS4_OTHER_SIZE;
        return TRUE;
    case OP_DELEGRETURN:
    case OP_COPY_STATUS:
    case OP_COPY_ABORT:
        *size += 4 + NFS4_OTHER_SIZE;
        return TRUE;
    case OP_SETCLIENTID:
        return add_setclientid(size, &u->opsetclientid);
    case OP_OPEN:
        return add_open(size, &u->opopen);
    case OP_COPY_NOTIFY:
        return add_netloc(size, &u->opcopy_notify.cna_dest_server);
    case OP_COPY_REVOKE:
        return add_netloc(size, &u->opcopy_revoke.cra_dest_server);
    case OP_COPY:
        return add_copy(size, &u->opcopy);
    default:
        return FALSE;
    }
}

static void put_argop_body(int32_t *buf, const nfs_argop4 *op)
{
    const auto *u = &op->nfs_argop4_u;
    switch (op->argop) {
    case OP_PUTFH:
        put_opaque(buf, u->opputfh.object.nfs_fh4_val, u->opputfh.object.nfs_fh4_len);
        break;
    case OP_LOOKUP:
        put_opaque(buf, u->oplookup.objname.utf8string_val, u->oplookup.objname.utf8string_len);
        break;
    case OP_GETATTR:
        put_bitmap(buf, &u->opgetattr.attr_request);
        break;
    case OP_SETATTR:
        buf = put_stateid(buf, &u->opsetattr.stateid);
        buf = put_bitmap(buf, &u->opsetattr.obj_attributes.attrmask);
        put_opaque(buf, u->opsetattr.obj_attributes.attr_vals.attrlist4_val,
                   u->opsetattr.obj_attributes.attr_vals.attrlist4_len);
        break;
    case OP_RENEW:
        put_u64(buf, u->oprenew.clientid);
        break;
    case OP_SETCLIENTID_CONFIRM:
        buf = put_u64(buf, u->opsetclientid_confirm.clientid);
        put_fixed(buf, u->opsetclientid_confirm.setclientid_confirm, NFS4_VERIFIER_SIZE);
        break;
    case OP_CLOSE:
        IXDR_PUT_U_INT32(buf, u->opclose.seqid);
        put_stateid(buf, &u->opclose.open_stateid);
        break;
    case OP_OPEN_CONFIRM:
        buf = put_stateid(buf, &u->opopen_confirm.open_stateid);
        IXDR_PUT_U_INT32(buf, u->opopen_confirm.seqid);
        break;
    case OP_DELEGRETURN:
        put_stateid(buf, &u->opdelegreturn.deleg_stateid);
        break;
    case OP_COPY_STATUS:
        put_stateid(buf, &u->opcopy_status.csa_stateid);
        break;
    case OP_COPY_ABORT:
        put_stateid(buf, &u->opcopy_abort.caa_state_id);
        break;
    case OP_SETCLIENTID:
        put_setclientid(buf, &u->opsetclientid);
        break;
    case OP_OPEN:
        put_open(buf, &u->opopen);
        break;
    case OP_COPY_NOTIFY:
        put_netloc(buf, &u->opcopy_notify.cna_dest_server);
        break;
    case OP_COPY_REVOKE:
        put_netloc(buf, &u->opcopy_revoke.cra_dest_server);
        break;
    case OP_COPY:
        put_copy(buf, &u->opcopy);
        break;
    default:
        break; /* no arguments */
    }
}

/* One operation of the plugin's requests written in place with the
 * generated routine's exact bytes; FALSE, with nothing written, for any
 * other operation or value (an item over its limit, an unusual form), which
 * the generated routine then encodes (or refuses). */
static bool_t put_argop(XDR *xdrs, const nfs_argop4 *op)
{
    size_t size = 4;
    if (!argop_size(op, &size) || size > NFS4_RECORD_MAX)
        return FALSE;
    int32_t *buf = XDR_INLINE(xdrs, (int)size);
    if (buf == NULL)
        return FALSE;
    IXDR_PUT_U_INT32(buf, (uint32_t)op->argop);
    put_argop_body(buf, op);
    return TRUE;
}

bool_t nfs4_encode_compound_args(XDR *xdrs, COMPOUND4args *args)
{
    if (xdrs->x_op != XDR_ENCODE)
        return xdr_COMPOUND4args(xdrs, args);
    u_int n = args->argarray.argarray_len;
    u_int tag_len = args->tag.utf8string_len;
    if (n > NFS4_ARRAY_MAX || tag_len > NFS4_RECORD_MAX)
        return FALSE;
    int32_t *buf = XDR_INLINE(xdrs, (int)(opaque_size(tag_len) + 8));
    if (buf != NULL) {
        buf = put_opaque(buf, args->tag.utf8string_val, tag_len);
        IXDR_PUT_U_INT32(buf, args->minorversion);
        IXDR_PUT_U_INT32(buf, n);
    } else if (!xdr_utf8str_cs(xdrs, &args->tag) || !xdr_uint32_t(xdrs, &args->minorversion) ||
               !xdr_u_int(xdrs, &n)) {
        return FALSE;
    }
    for (u_int i = 0; i < n; i++) {
        nfs_argop4 *op = &args->argarray.argarray_val[i];
        if (!put_argop(xdrs, op) && !xdr_nfs_argop4(xdrs, op))
            return FALSE;
    }
    return TRUE;
}

/* nfs4_encode_compound_args with exactly the xdrproc_t type, as the
 * transport calls it (a C++ function of another type may not be called
 * through that pointer). */
static bool_t encode_compound_proc(XDR *xdrs, ...)
{
    va_list ap;
    va_start(ap, xdrs);
    void *args = va_arg(ap, void *); /* as the transport passes it */
    va_end(ap);
    return nfs4_encode_compound_args(xdrs, (COMPOUND4args *)args);
}

enum clnt_stat nfsproc4_compound_4(COMPOUND4args *argp, COMPOUND4res *clnt_res, CLIENT *clnt)
{
    if (clnt == NULL || argp == NULL || clnt_res == NULL)
        return RPC_FAILED;
    return clnt_call(clnt, NFSPROC4_COMPOUND, encode_compound_proc, argp,
                     (xdrproc_t)xdr_COMPOUND4res, clnt_res, call_timeout());
}

uint64_t decode_charstream_to_inttype(const char *iter, size_t length)
{
    PLUGIN_ASSERT(length <= 8);
    const unsigned char *p = (const unsigned char *)iter;
    uint64_t value = 0;
    /* The common widths in one load: every attribute of a STATX is one. */
    if (length == 8) {
        memcpy(&value, p, 8);
        return be64toh(value);
    }
    if (length == 4) {
        uint32_t v32;
        memcpy(&v32, p, 4);
        return be32toh(v32);
    }
    for (size_t i = 0; i < length; i++)
        value = (value << 8) | p[i];
    return value;
}
