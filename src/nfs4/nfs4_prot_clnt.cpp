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

/* One operation of the path requests (and the SETATTR of a reservation)
 * written in place; FALSE, with nothing
 * written, for any other operation or an item over its limit, which the
 * generated routine then encodes (or refuses). */
static bool_t put_argop(XDR *xdrs, const nfs_argop4 *op)
{
    const nfs_fh4 *fh = &op->nfs_argop4_u.opputfh.object;
    const utf8string *name = &op->nfs_argop4_u.oplookup.objname;
    const bitmap4 *mask = &op->nfs_argop4_u.opgetattr.attr_request;
    const SETATTR4args *set = &op->nfs_argop4_u.opsetattr;
    u_int size = 4;
    switch (op->argop) {
    case OP_PUTROOTFH:
    case OP_GETFH:
    case OP_SAVEFH:
    case OP_RESTOREFH:
        break;
    case OP_PUTFH:
        if (fh->nfs_fh4_len > NFS4_FHSIZE)
            return FALSE;
        size += opaque_size(fh->nfs_fh4_len);
        break;
    case OP_LOOKUP:
        if (name->utf8string_len > NFS4_RECORD_MAX)
            return FALSE;
        size += opaque_size(name->utf8string_len);
        break;
    case OP_GETATTR:
        if (mask->bitmap4_len > NFS4_ARRAY_MAX)
            return FALSE;
        size += 4 + 4 * mask->bitmap4_len;
        break;
    case OP_SETATTR:
        if (set->obj_attributes.attrmask.bitmap4_len > NFS4_ARRAY_MAX ||
            set->obj_attributes.attr_vals.attrlist4_len > NFS4_RECORD_MAX)
            return FALSE;
        size += 4 + NFS4_OTHER_SIZE + 4 + 4 * set->obj_attributes.attrmask.bitmap4_len +
                opaque_size(set->obj_attributes.attr_vals.attrlist4_len);
        break;
    default:
        return FALSE;
    }
    int32_t *buf = XDR_INLINE(xdrs, (int)size);
    if (buf == NULL)
        return FALSE;
    IXDR_PUT_U_INT32(buf, (uint32_t)op->argop);
    if (op->argop == OP_PUTFH) {
        put_opaque(buf, fh->nfs_fh4_val, fh->nfs_fh4_len);
    } else if (op->argop == OP_LOOKUP) {
        put_opaque(buf, name->utf8string_val, name->utf8string_len);
    } else if (op->argop == OP_GETATTR) {
        put_bitmap(buf, mask);
    } else if (op->argop == OP_SETATTR) {
        IXDR_PUT_U_INT32(buf, set->stateid.seqid);
        memcpy(buf, set->stateid.other, NFS4_OTHER_SIZE);
        buf += NFS4_OTHER_SIZE / 4;
        buf = put_bitmap(buf, &set->obj_attributes.attrmask);
        put_opaque(buf, set->obj_attributes.attr_vals.attrlist4_val,
                   set->obj_attributes.attr_vals.attrlist4_len);
    }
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
