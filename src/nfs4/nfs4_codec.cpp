/*
 * The hand-written part of the wire codec. The in-place encoder writes the
 * plugin's requests straight into the stream's buffer with one writer per
 * operation: each reserves the bytes of a field group where it writes them,
 * the operation number with the first, so every size stands beside the
 * bytes it counts. What no writer covers goes to the generated routine,
 * chosen in encode_argop alone. Also the big-endian reader of attribute
 * values.
 */
#include "nfs4_codec.h"

#include <endian.h>
#include <string.h>

#include "plugin_util.h"

#define XDR_UNIT     BYTES_PER_XDR_UNIT
#define STATEID_SIZE (XDR_UNIT + NFS4_OTHER_SIZE)

/*
 * One operation being written: its stream, the bytes its writer has
 * reserved so far (given back when the operation goes to the generated
 * routine after all) and the end of the latest reservation.
 */
typedef struct argop_writer {
    XDR *xdrs;
    u_int taken;
    int32_t *end;
} argop_writer_t;

/*
 * The number in an enumeration field. A request decoded from the wire (the
 * codec's tests and fuzzer encode those again) may hold any 32-bit value
 * where the union has a default arm, which C++ may not load as the
 * enumeration type.
 */
template <typename E> static int32_t wire_value(const E &field)
{
    static_assert(sizeof(E) == sizeof(int32_t), "XDR enumerations are 32-bit");
    int32_t value;
    memcpy(&value, &field, sizeof value);
    return value;
}

/* The steps every writer takes, inlined into each: a reservation then costs
 * little beyond its XDR_INLINE, whatever the number of field groups. */
#define WRITER_STEP static inline __attribute__((always_inline))

/* `size` bytes of the stream for the next field group; NULL when it has no room inline. */
WRITER_STEP int32_t *reserve_space(argop_writer_t *w, u_int size)
{
    int32_t *p = XDR_INLINE(w->xdrs, size);
    if (p != NULL) {
        w->taken += size;
        w->end = p + size / XDR_UNIT;
    }
    return p;
}

/* The operation's number and `size` more bytes for its first field group. */
WRITER_STEP int32_t *encode_op_hdr(argop_writer_t *w, nfs_opnum4 op, u_int size)
{
    int32_t *p = reserve_space(w, XDR_UNIT + size);
    if (p != NULL)
        IXDR_PUT_U_INT32(p, (uint32_t)op);
    return p;
}

/* A field group whose bytes end at p: exactly what was reserved for it. */
WRITER_STEP bool_t group_written(const argop_writer_t *w, const int32_t *p)
{
    PLUGIN_ASSERT(p == w->end);
    return TRUE;
}

/* ---- Field encodings: the bytes of each, and the writing of them ---------- */

/* A counted opaque of len bytes (REQUIRES len <= NFS4_RECORD_MAX): length, bytes, padding. */
static u_int opaque_space(u_int len)
{
    return XDR_UNIT + ((len + 3u) & ~3u);
}

static int32_t *put_opaque(int32_t *p, const char *val, u_int len)
{
    u_int padded = (len + 3u) & ~3u;
    IXDR_PUT_U_INT32(p, len);
    char *bytes = (char *)p;
    if (len != 0)
        memcpy(bytes, val, len);
    memset(bytes + len, 0, padded - len);
    return (int32_t *)(bytes + padded);
}

/* A fixed-size opaque whose size is a multiple of four (verifier4, stateid4's other). */
static int32_t *put_fixed(int32_t *p, const char *bytes, u_int size)
{
    memcpy(p, bytes, size);
    return p + size / XDR_UNIT;
}

static int32_t *put_u64(int32_t *p, uint64_t v)
{
    IXDR_PUT_U_INT32(p, (uint32_t)(v >> 32));
    IXDR_PUT_U_INT32(p, (uint32_t)v);
    return p;
}

static int32_t *put_stateid(int32_t *p, const stateid4 *s)
{
    IXDR_PUT_U_INT32(p, s->seqid);
    return put_fixed(p, s->other, NFS4_OTHER_SIZE);
}

/* A bitmap4 within its limit whose words are there to read. */
static bool_t bitmap_ok(const bitmap4 *m)
{
    return m->bitmap4_len <= NFS4_ARRAY_MAX && (m->bitmap4_len == 0 || m->bitmap4_val != NULL);
}

static u_int bitmap_space(const bitmap4 *m)
{
    return XDR_UNIT + XDR_UNIT * m->bitmap4_len;
}

static int32_t *put_bitmap(int32_t *p, const bitmap4 *m)
{
    IXDR_PUT_U_INT32(p, m->bitmap4_len);
    for (u_int i = 0; i < m->bitmap4_len; i++)
        IXDR_PUT_U_INT32(p, m->bitmap4_val[i]);
    return p;
}

/* An fattr4: the mask, then the values as one counted opaque. */
static bool_t fattr_ok(const fattr4 *f)
{
    return bitmap_ok(&f->attrmask) && f->attr_vals.attrlist4_len <= NFS4_RECORD_MAX;
}

static u_int fattr_space(const fattr4 *f)
{
    return bitmap_space(&f->attrmask) + opaque_space(f->attr_vals.attrlist4_len);
}

static int32_t *put_fattr(int32_t *p, const fattr4 *f)
{
    p = put_bitmap(p, &f->attrmask);
    return put_opaque(p, f->attr_vals.attrlist4_val, f->attr_vals.attrlist4_len);
}

/* The lengths of a netaddr4's two strings, measured once. */
typedef struct netaddr_lens {
    u_int netid;
    u_int addr;
} netaddr_lens_t;

/* The length of a string into *len; FALSE for a missing one or one over NFS4_RECORD_MAX. */
static bool_t string_len(const char *s, u_int *len)
{
    if (s == NULL)
        return FALSE;
    size_t n = strnlen(s, NFS4_RECORD_MAX + 1);
    *len = (u_int)n;
    return n <= NFS4_RECORD_MAX;
}

static bool_t netaddr_ok(const netaddr4 *a, netaddr_lens_t *n)
{
    return string_len(a->na_r_netid, &n->netid) && string_len(a->na_r_addr, &n->addr);
}

static u_int netaddr_space(const netaddr_lens_t *n)
{
    return opaque_space(n->netid) + opaque_space(n->addr);
}

static int32_t *put_netaddr(int32_t *p, const netaddr4 *a, const netaddr_lens_t *n)
{
    p = put_opaque(p, a->na_r_netid, n->netid);
    return put_opaque(p, a->na_r_addr, n->addr);
}

/*
 * The bytes of a location of the three kinds into *size (a network
 * address's string lengths into *n); FALSE for another kind, which the
 * generated routine refuses, or for an item over its limit.
 */
static bool_t netloc_ok(const netloc4 *l, netaddr_lens_t *n, u_int *size)
{
    u_int len;
    switch (wire_value(l->nl_type)) {
    case NL4_NAME:
        len = l->netloc4_u.nl_name.utf8string_len;
        break;
    case NL4_URL:
        len = l->netloc4_u.nl_url.utf8string_len;
        break;
    case NL4_NETADDR:
        if (!netaddr_ok(&l->netloc4_u.nl_addr, n))
            return FALSE;
        *size = XDR_UNIT + netaddr_space(n);
        return TRUE;
    default:
        return FALSE;
    }
    *size = XDR_UNIT + opaque_space(len);
    return len <= NFS4_RECORD_MAX;
}

/* REQUIRES: netloc_ok(l, n, ...) was true. */
static int32_t *put_netloc(int32_t *p, const netloc4 *l, const netaddr_lens_t *n)
{
    IXDR_PUT_U_INT32(p, (uint32_t)wire_value(l->nl_type));
    if (wire_value(l->nl_type) == NL4_NAME)
        return put_opaque(p, l->netloc4_u.nl_name.utf8string_val,
                          l->netloc4_u.nl_name.utf8string_len);
    if (wire_value(l->nl_type) == NL4_URL)
        return put_opaque(p, l->netloc4_u.nl_url.utf8string_val,
                          l->netloc4_u.nl_url.utf8string_len);
    return put_netaddr(p, &l->netloc4_u.nl_addr, n);
}

/* ---- One writer per operation ----------------------------------------------
 * Each returns TRUE with the whole operation written. It declines a form it
 * does not write before it reserves anything; after that it gives up only
 * for an item over its limit (which the generated routine refuses too) or
 * for lack of room inline.
 */

/* PUTROOTFH, GETFH, SAVEFH, RESTOREFH: the number alone. */
static bool_t write_void(argop_writer_t *w, nfs_opnum4 op)
{
    int32_t *p = encode_op_hdr(w, op, 0);
    return p != NULL && group_written(w, p);
}

static bool_t write_putfh(argop_writer_t *w, const PUTFH4args *a)
{
    u_int len = a->object.nfs_fh4_len;
    if (len > NFS4_FHSIZE)
        return FALSE;
    int32_t *p = encode_op_hdr(w, OP_PUTFH, opaque_space(len));
    return p != NULL && group_written(w, put_opaque(p, a->object.nfs_fh4_val, len));
}

static bool_t write_lookup(argop_writer_t *w, const LOOKUP4args *a)
{
    u_int len = a->objname.utf8string_len;
    if (len > NFS4_RECORD_MAX)
        return FALSE;
    int32_t *p = encode_op_hdr(w, OP_LOOKUP, opaque_space(len));
    return p != NULL && group_written(w, put_opaque(p, a->objname.utf8string_val, len));
}

static bool_t write_getattr(argop_writer_t *w, const GETATTR4args *a)
{
    if (!bitmap_ok(&a->attr_request))
        return FALSE;
    int32_t *p = encode_op_hdr(w, OP_GETATTR, bitmap_space(&a->attr_request));
    return p != NULL && group_written(w, put_bitmap(p, &a->attr_request));
}

static bool_t write_setattr(argop_writer_t *w, const SETATTR4args *a)
{
    if (!fattr_ok(&a->obj_attributes))
        return FALSE;
    int32_t *p = encode_op_hdr(w, OP_SETATTR, STATEID_SIZE + fattr_space(&a->obj_attributes));
    if (p == NULL)
        return FALSE;
    p = put_stateid(p, &a->stateid);
    return group_written(w, put_fattr(p, &a->obj_attributes));
}

/* DELEGRETURN, COPY_STATUS, COPY_ABORT: a stateid alone. */
static bool_t write_stateid_op(argop_writer_t *w, nfs_opnum4 op, const stateid4 *s)
{
    int32_t *p = encode_op_hdr(w, op, STATEID_SIZE);
    return p != NULL && group_written(w, put_stateid(p, s));
}

static bool_t write_close(argop_writer_t *w, const CLOSE4args *a)
{
    int32_t *p = encode_op_hdr(w, OP_CLOSE, XDR_UNIT + STATEID_SIZE);
    if (p == NULL)
        return FALSE;
    IXDR_PUT_U_INT32(p, a->seqid);
    return group_written(w, put_stateid(p, &a->open_stateid));
}

static bool_t write_open_confirm(argop_writer_t *w, const OPEN_CONFIRM4args *a)
{
    int32_t *p = encode_op_hdr(w, OP_OPEN_CONFIRM, STATEID_SIZE + XDR_UNIT);
    if (p == NULL)
        return FALSE;
    p = put_stateid(p, &a->open_stateid);
    IXDR_PUT_U_INT32(p, a->seqid);
    return group_written(w, p);
}

static bool_t write_renew(argop_writer_t *w, const RENEW4args *a)
{
    int32_t *p = encode_op_hdr(w, OP_RENEW, 8);
    return p != NULL && group_written(w, put_u64(p, a->clientid));
}

static bool_t write_setclientid_confirm(argop_writer_t *w, const SETCLIENTID_CONFIRM4args *a)
{
    int32_t *p = encode_op_hdr(w, OP_SETCLIENTID_CONFIRM, 8 + NFS4_VERIFIER_SIZE);
    if (p == NULL)
        return FALSE;
    p = put_u64(p, a->clientid);
    return group_written(w, put_fixed(p, a->setclientid_confirm, NFS4_VERIFIER_SIZE));
}

/* The client (verifier, name), then the callback and its ident. */
static bool_t write_setclientid(argop_writer_t *w, const SETCLIENTID4args *a)
{
    u_int id_len = a->client.id.id_len;
    netaddr_lens_t n;
    if (id_len > NFS4_OPAQUE_LIMIT)
        return FALSE;
    int32_t *p = encode_op_hdr(w, OP_SETCLIENTID, NFS4_VERIFIER_SIZE + opaque_space(id_len));
    if (p == NULL)
        return FALSE;
    p = put_fixed(p, a->client.verifier, NFS4_VERIFIER_SIZE);
    group_written(w, put_opaque(p, a->client.id.id_val, id_len));

    if (!netaddr_ok(&a->callback.cb_location, &n))
        return FALSE;
    p = reserve_space(w, XDR_UNIT + netaddr_space(&n) + XDR_UNIT);
    if (p == NULL)
        return FALSE;
    IXDR_PUT_U_INT32(p, a->callback.cb_program);
    p = put_netaddr(p, &a->callback.cb_location, &n);
    IXDR_PUT_U_INT32(p, a->callback_ident);
    return group_written(w, p);
}

/* The create mode and what it carries: the attributes, or the exclusive verifier. */
static bool_t write_createhow(argop_writer_t *w, const createhow4 *how)
{
    const fattr4 *attrs = &how->createhow4_u.createattrs;
    int32_t *p;
    if (wire_value(how->mode) == EXCLUSIVE4) {
        p = reserve_space(w, XDR_UNIT + NFS4_VERIFIER_SIZE);
        if (p == NULL)
            return FALSE;
        IXDR_PUT_U_INT32(p, (uint32_t)wire_value(how->mode));
        return group_written(w, put_fixed(p, how->createhow4_u.createverf, NFS4_VERIFIER_SIZE));
    }
    if (!fattr_ok(attrs))
        return FALSE;
    p = reserve_space(w, XDR_UNIT + fattr_space(attrs));
    if (p == NULL)
        return FALSE;
    IXDR_PUT_U_INT32(p, (uint32_t)wire_value(how->mode));
    return group_written(w, put_fattr(p, attrs));
}

/* OPEN of a name (CLAIM_NULL), without creating or with an UNCHECKED4,
 * GUARDED4 or EXCLUSIVE4 create: the header with the owner, the create
 * mode, the claim. */
static bool_t write_open(argop_writer_t *w, const OPEN4args *o)
{
    const open_owner4 *owner = &o->owner;
    const utf8string *file = &o->claim.open_claim4_u.file;
    /* Any opentype but OPEN4_CREATE is the default, argument-less arm. */
    bool_t create = wire_value(o->openhow.opentype) == OPEN4_CREATE;
    int32_t mode = wire_value(o->openhow.openflag4_u.how.mode);
    if (wire_value(o->claim.claim) != CLAIM_NULL ||
        (create && mode != UNCHECKED4 && mode != GUARDED4 && mode != EXCLUSIVE4))
        return FALSE;
    if (owner->owner.owner_len > NFS4_OPAQUE_LIMIT)
        return FALSE;
    int32_t *p = encode_op_hdr(w, OP_OPEN,
                               3 * XDR_UNIT + 8 + opaque_space(owner->owner.owner_len) + XDR_UNIT);
    if (p == NULL)
        return FALSE;
    IXDR_PUT_U_INT32(p, o->seqid);
    IXDR_PUT_U_INT32(p, o->share_access);
    IXDR_PUT_U_INT32(p, o->share_deny);
    p = put_u64(p, owner->clientid);
    p = put_opaque(p, owner->owner.owner_val, owner->owner.owner_len);
    IXDR_PUT_U_INT32(p, (uint32_t)wire_value(o->openhow.opentype));
    group_written(w, p);

    if (create && !write_createhow(w, &o->openhow.openflag4_u.how))
        return FALSE;

    if (file->utf8string_len > NFS4_RECORD_MAX)
        return FALSE;
    p = reserve_space(w, XDR_UNIT + opaque_space(file->utf8string_len));
    if (p == NULL)
        return FALSE;
    IXDR_PUT_U_INT32(p, (uint32_t)wire_value(o->claim.claim));
    return group_written(w, put_opaque(p, file->utf8string_val, file->utf8string_len));
}

/* COPY_NOTIFY, COPY_REVOKE: the destination's location. */
static bool_t write_notice(argop_writer_t *w, nfs_opnum4 op, const netloc4 *dest)
{
    netaddr_lens_t n;
    u_int size;
    if (!netloc_ok(dest, &n, &size))
        return FALSE;
    int32_t *p = encode_op_hdr(w, op, size);
    return p != NULL && group_written(w, put_netloc(p, dest, &n));
}

/* The offsets, count, flags and destination name, then each source location. */
static bool_t write_copy(argop_writer_t *w, const COPY4args *c)
{
    u_int dest_len = c->ca_destination.utf8string_len;
    u_int n_sources = c->ca_source_server.ca_source_server_len;
    const netloc4 *sources = c->ca_source_server.ca_source_server_val;
    if (dest_len > NFS4_RECORD_MAX || n_sources > NFS4_ARRAY_MAX ||
        (n_sources != 0 && sources == NULL))
        return FALSE;
    int32_t *p = encode_op_hdr(w, OP_COPY, 3 * 8 + XDR_UNIT + opaque_space(dest_len) + XDR_UNIT);
    if (p == NULL)
        return FALSE;
    p = put_u64(p, c->ca_src_offset);
    p = put_u64(p, c->ca_dst_offset);
    p = put_u64(p, c->ca_count);
    IXDR_PUT_U_INT32(p, c->ca_flags);
    p = put_opaque(p, c->ca_destination.utf8string_val, dest_len);
    IXDR_PUT_U_INT32(p, n_sources);
    group_written(w, p);

    for (u_int i = 0; i < n_sources; i++) {
        netaddr_lens_t n;
        u_int size;
        if (!netloc_ok(&sources[i], &n, &size))
            return FALSE;
        p = reserve_space(w, size);
        if (p == NULL)
            return FALSE;
        group_written(w, put_netloc(p, &sources[i], &n));
    }
    return TRUE;
}

/* The writer of each operation the plugin sends; FALSE for every other. */
static bool_t write_argop(argop_writer_t *w, const nfs_argop4 *op)
{
    const auto *u = &op->nfs_argop4_u;
    switch (wire_value(op->argop)) {
    case OP_PUTROOTFH:
    case OP_GETFH:
    case OP_SAVEFH:
    case OP_RESTOREFH:
        return write_void(w, op->argop);
    case OP_PUTFH:
        return write_putfh(w, &u->opputfh);
    case OP_LOOKUP:
        return write_lookup(w, &u->oplookup);
    case OP_GETATTR:
        return write_getattr(w, &u->opgetattr);
    case OP_SETATTR:
        return write_setattr(w, &u->opsetattr);
    case OP_RENEW:
        return write_renew(w, &u->oprenew);
    case OP_SETCLIENTID:
        return write_setclientid(w, &u->opsetclientid);
    case OP_SETCLIENTID_CONFIRM:
        return write_setclientid_confirm(w, &u->opsetclientid_confirm);
    case OP_OPEN:
        return write_open(w, &u->opopen);
    case OP_OPEN_CONFIRM:
        return write_open_confirm(w, &u->opopen_confirm);
    case OP_CLOSE:
        return write_close(w, &u->opclose);
    case OP_DELEGRETURN:
        return write_stateid_op(w, OP_DELEGRETURN, &u->opdelegreturn.deleg_stateid);
    case OP_COPY_STATUS:
        return write_stateid_op(w, OP_COPY_STATUS, &u->opcopy_status.csa_stateid);
    case OP_COPY_ABORT:
        return write_stateid_op(w, OP_COPY_ABORT, &u->opcopy_abort.caa_state_id);
    case OP_COPY_NOTIFY:
        return write_notice(w, OP_COPY_NOTIFY, &u->opcopy_notify.cna_dest_server);
    case OP_COPY_REVOKE:
        return write_notice(w, OP_COPY_REVOKE, &u->opcopy_revoke.cra_dest_server);
    case OP_COPY:
        return write_copy(w, &u->opcopy);
    default:
        return FALSE;
    }
}

/*
 * One operation: its writer's bytes, or else the generated routine's. The
 * one place that chooses between them. What a writer reserved before giving
 * up is given back first, so the generated routine writes the whole
 * operation; a stream that cannot seek back (xdr_sizeof's, whose room never
 * runs out) fails here only where the generated routine refuses too.
 */
static bool_t encode_argop(XDR *xdrs, nfs_argop4 *op)
{
    argop_writer_t w = {xdrs, 0, NULL};
    if (write_argop(&w, op))
        return TRUE;
    if (w.taken != 0 && !xdr_setpos(xdrs, xdr_getpos(xdrs) - w.taken))
        return FALSE;
    return xdr_nfs_argop4(xdrs, op);
}

bool_t nfs4_encode_compound_args(XDR *xdrs, COMPOUND4args *args)
{
    if (xdrs->x_op != XDR_ENCODE)
        return xdr_COMPOUND4args(xdrs, args);
    u_int n = args->argarray.argarray_len;
    u_int tag_len = args->tag.utf8string_len;
    if (n > NFS4_ARRAY_MAX || tag_len > NFS4_RECORD_MAX)
        return FALSE;
    int32_t *buf = XDR_INLINE(xdrs, opaque_space(tag_len) + 2 * XDR_UNIT);
    if (buf != NULL) {
        buf = put_opaque(buf, args->tag.utf8string_val, tag_len);
        IXDR_PUT_U_INT32(buf, args->minorversion);
        IXDR_PUT_U_INT32(buf, n);
    } else if (!xdr_utf8str_cs(xdrs, &args->tag) || !xdr_uint32_t(xdrs, &args->minorversion) ||
               !xdr_u_int(xdrs, &n)) {
        return FALSE;
    }
    for (u_int i = 0; i < n; i++) {
        if (!encode_argop(xdrs, &args->argarray.argarray_val[i]))
            return FALSE;
    }
    return TRUE;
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
