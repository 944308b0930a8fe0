/*
 * Fuzz entry fuzz_compound_reply: bytes decoded as COMPOUND4res by the
 * generated codec, checked by the reply check against the requests the
 * plugin sends, read by the result readers; then fed as a stream of replies
 * through an in-memory RPC client to the operations themselves.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_entry.h"
#include "fuzz_util.h"
#include "nfs4.h"
#include "plugin_util.h"

namespace {

/* An enumeration field filled from the wire, read as the integer it holds. */
template <typename E> int32_t wire(const E &field)
{
    // Copying the bytes avoids loading an enum that holds a number outside its enumerators, which
    // the sanitizers may report. The field must be four bytes wide.
    int32_t v;
    memcpy(&v, &field, sizeof v);
    return v;
}

/* ---- Requests the plugin sends, built with its own encoders ---------------- */

enum shape_kind {
    SHAPE_MOUNT_ROOT,  /* PUTROOTFH GETFH */
    SHAPE_MOUNT,       /* PUTROOTFH LOOKUP GETFH */
    SHAPE_STATX,       /* PUTROOTFH LOOKUP LOOKUP GETATTR(3 words) */
    SHAPE_RESERVE,     /* PUTROOTFH LOOKUP LOOKUP SETATTR */
    SHAPE_GETATTR,     /* PUTROOTFH LOOKUP LOOKUP GETFH GETATTR(2 words) */
    SHAPE_RELATIVE,    /* PUTFH(empty) LOOKUP GETATTR */
    SHAPE_SETCLIENTID, /* SETCLIENTID */
    SHAPE_CONFIRM,     /* SETCLIENTID_CONFIRM */
    SHAPE_MIRROR,      /* the reply's own operation numbers, LOOKUPs named "m" */
    SHAPE_COUNT
};

#define MAX_SHAPE_OPS 64

// Holds pointers into itself (the masks to their word arrays, args to ops), so a copy would still
// refer to the original.
struct request {
    nfs_argop4 ops[MAX_SHAPE_OPS];
    COMPOUND4args args;
    uint32_t statx_words[3];
    uint32_t getattr_words[2];
    uint32_t reserve_words[3];
    char reserve_vals[4];
    bitmap4 statx_mask, getattr_mask, reserve_mask;
    attrlist4 reserve_list;
    nfs_fh4 empty_fh;
    verifier4 verifier;
};

/* The number of an operation a result may carry (the unions' arms). */
bool opnum_known(int32_t op)
{
    // OP_ILLEGAL lies outside the contiguous range of operation numbers and needs its own test.
    return (op >= OP_ACCESS && op <= OP_COPY_STATUS) || op == OP_ILLEGAL;
}

/* Fills r for kind; false when the shape does not apply to this reply. */
bool build_request(request *r, shape_kind kind, const COMPOUND4res *res)
{
    static const char tag[] = "FUZZ";
    nfs_argop4 *o = r->ops;
    u_int n = 0;
    bool ok = true;

    // check_against reuses one static request, so whatever the previous shape left must be cleared
    // first.
    memset(r, 0, sizeof *r);
    // Bit b of word w stands for attribute 32 * w + b, so these three words ask for attributes 4,
    // 45 and 77.
    r->statx_words[0] = 0x10;
    r->statx_words[1] = 0x2000;
    r->statx_words[2] = 0x2000;
    r->statx_mask.bitmap4_len = 3;
    r->statx_mask.bitmap4_val = r->statx_words;
    // Word 0 stays zero. Bits 4 and 5 of word 1 are attributes 36 and 37.
    r->getattr_words[1] = 0x30;
    r->getattr_mask.bitmap4_len = 2;
    r->getattr_mask.bitmap4_val = r->getattr_words;
    r->reserve_words[2] = 0x2000;
    r->reserve_mask.bitmap4_len = 3;
    r->reserve_mask.bitmap4_val = r->reserve_words;
    // Makes the four bytes 00 00 00 01, an XDR boolean of true.
    r->reserve_vals[3] = 1;
    r->reserve_list.attrlist4_len = 4;
    r->reserve_list.attrlist4_val = r->reserve_vals;
    // Seven digits and the terminating zero fill the eight-byte verifier exactly.
    memcpy(r->verifier, "1234567", 8);

    // Each encoder takes the next slot through n++, and && keeps them in order. If one fails, the
    // FUZZ_CHECK(ok) after the switch aborts.
    switch (kind) {
    case SHAPE_MOUNT_ROOT: ok = encode_nfs4_putrootfh(&o[n++]) && encode_nfs4_getfh(&o[n++]); break;
    case SHAPE_MOUNT:
        ok = encode_nfs4_putrootfh(&o[n++]) && encode_nfs4_lookup(&o[n++], "export") &&
             encode_nfs4_getfh(&o[n++]);
        break;
    case SHAPE_STATX:
        ok = encode_nfs4_putrootfh(&o[n++]) && encode_nfs4_lookup(&o[n++], "export") &&
             encode_nfs4_lookup(&o[n++], "disk-flat.vmdk") &&
             encode_nfs4_getattr(&o[n++], &r->statx_mask);
        break;
    case SHAPE_RESERVE:
        ok = encode_nfs4_putrootfh(&o[n++]) && encode_nfs4_lookup(&o[n++], "export") &&
             encode_nfs4_lookup(&o[n++], "disk-flat.vmdk") &&
             encode_nfs4_setattr(&o[n++], &r->reserve_mask, &r->reserve_list);
        break;
    case SHAPE_GETATTR:
        ok = encode_nfs4_putrootfh(&o[n++]) && encode_nfs4_lookup(&o[n++], "export") &&
             encode_nfs4_lookup(&o[n++], "disk-flat.vmdk") && encode_nfs4_getfh(&o[n++]) &&
             encode_nfs4_getattr(&o[n++], &r->getattr_mask);
        break;
    case SHAPE_RELATIVE:
        ok = encode_nfs4_putfh(&o[n++], &r->empty_fh) &&
             encode_nfs4_lookup(&o[n++], "disk-flat.vmdk") &&
             encode_nfs4_getattr(&o[n++], &r->statx_mask);
        break;
    case SHAPE_SETCLIENTID:
        ok = encode_nfs4_setclientid(&o[n++], r->verifier,
                                     "TEVRIN_PLUGIN@0.0.0.0,1,2,0x3->127.0.0.1", 0, "tcp",
                                     "0.0.0.0.0.0");
        break;
    case SHAPE_CONFIRM:
        ok = encode_nfs4_setclientid_confirm(&o[n++], 0x1122334455667788ULL, r->verifier);
        break;
    case SHAPE_MIRROR:
        // An empty reply gives nothing to mirror, and a longer one would overrun ops.
        if (res->resarray.resarray_len == 0 || res->resarray.resarray_len > MAX_SHAPE_OPS)
            return false;
        for (u_int i = 0; i < res->resarray.resarray_len; i++) {
            int32_t op = wire(res->resarray.resarray_val[i].resop);
            if (!opnum_known(op))
                return false;
            // A LOOKUP needs a real name because expect_folded compares it with the session's. The
            // other operations carry only their number, with zeroed arguments.
            if (op == OP_LOOKUP)
                ok = ok && encode_nfs4_lookup(&o[n], "m");
            else
                o[n].argop = (nfs_opnum4)op;
            n++;
        }
        break;
    default: return false;
    }
    FUZZ_CHECK(ok);
    FUZZ_CHECK(encode_nfs4_utf8string(&r->args.tag, tag));
    r->args.argarray.argarray_len = n;
    r->args.argarray.argarray_val = r->ops;
    return true;
}

/* The name and handle the reply check must leave in the current file. */
void expect_folded(const COMPOUND4res *res, const request *r, const nfs4_session_t *session)
{
    // Result i is paired with request operation i, so this may run only after the lengths were
    // found equal. The last successful name and the last handle win: PUTROOTFH, LOOKUP export,
    // LOOKUP disk-flat.vmdk, GETFH must leave disk-flat.vmdk and that handle.
    const char *name = NULL;
    const nfs_fh4 *fh = NULL;

    for (u_int i = 0; i < res->resarray.resarray_len; i++) {
        const nfs_resop4 *op = &res->resarray.resarray_val[i];
        switch (wire(op->resop)) {
        case OP_PUTROOTFH:
            if (wire(op->nfs_resop4_u.opputrootfh.status) == NFS4_OK)
                name = "/";
            break;
        case OP_LOOKUP:
            if (wire(op->nfs_resop4_u.oplookup.status) == NFS4_OK)
                name = r->ops[i].nfs_argop4_u.oplookup.objname.utf8string_val;
            break;
        case OP_GETFH: fh = &op->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object; break;
        case OP_SETCLIENTID: {
            const SETCLIENTID4resok *ok = &op->nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
            FUZZ_CHECK(session->clnt_id == ok->clientid);
            FUZZ_CHECK(memcmp(session->clnt_verifier, ok->setclientid_confirm, sizeof(verifier4)) ==
                       0);
            break;
        }
        default: break;
        }
    }
    const nfs4_dirent_t *cur = session->ns_cur_file;
    if (name == NULL)
        FUZZ_CHECK(cur->nd_name == NULL);
    else
        FUZZ_CHECK(cur->nd_name != NULL && strcmp(cur->nd_name, name) == 0);
    // A reply without GETFH must leave no handle, while an empty handle that was received must
    // still have a non-null pointer. That keeps the two cases apart.
    if (fh == NULL) {
        FUZZ_CHECK(cur->nd_fh.nfs_fh4_len == 0 && cur->nd_fh.nfs_fh4_val == NULL);
    } else {
        FUZZ_CHECK(cur->nd_fh.nfs_fh4_len == fh->nfs_fh4_len && cur->nd_fh.nfs_fh4_val != NULL);
        FUZZ_CHECK(fh->nfs_fh4_len == 0 ||
                   memcmp(cur->nd_fh.nfs_fh4_val, fh->nfs_fh4_val, fh->nfs_fh4_len) == 0);
    }
}

/* The reply check on a fresh session, with its contract. */
void check_against(COMPOUND4res *res, shape_kind kind)
{
    static request r;
    // A value the check would not produce itself, so a write to `error` on acceptance is noticed.
    const int untouched = -12345;
    int error = untouched;

    if (!build_request(&r, kind, res))
        return;
    // A new session for each shape, so that a name or handle left by an earlier one cannot satisfy
    // expect_folded.
    nfs4_session_t *session = get_new_nfs4_session();
    FUZZ_CHECK(session != NULL);
    bool_t accepted = nfs4_parse_compound_reply(res, &r.args, session, &error);
    if (accepted) {
        nas_fuzz_replies_accepted++;
        FUZZ_CHECK(error == untouched);
        FUZZ_CHECK(wire(res->status) == NFS4_OK);
        FUZZ_CHECK(res->resarray.resarray_len == r.args.argarray.argarray_len);
        expect_folded(res, &r, session);
    } else {
        /* A malformed reply is 71; otherwise it is the appliance's status. */
        FUZZ_CHECK(error > 0);
        FUZZ_CHECK(error == EPROTO || error == wire(res->status));
        // A COMPOUND stops at its first failing operation, so an error reply may hold fewer
        // results than the request has operations, but not more.
        if (error != EPROTO)
            FUZZ_CHECK(res->resarray.resarray_len <= r.args.argarray.argarray_len);
    }
    /* The request only borrows: the check must not have changed it. */
    FUZZ_CHECK(r.statx_words[0] == 0x10 && r.statx_words[2] == 0x2000 && r.reserve_vals[3] == 1);
    // Runs after refusals too, since a rejected reply must also leave the session's entries
    // readable.
    fuzz_check_session(session);
    nfs4_free_session(session);
}

/* The result readers on every result; each byte they hand out is read. */
void read_results(const COMPOUND4res *res)
{
    // Being volatile, it keeps the compiler from dropping the reads, so the sanitizers see each
    // access.
    volatile uint64_t sink = 0;

    for (u_int i = 0; i < res->resarray.resarray_len; i++) {
        const nfs_resop4 *op = &res->resarray.resarray_val[i];
        const fattr4 *attrs = decode_nfs4_getattr(op);
        if (attrs != NULL) {
            FUZZ_CHECK(wire(op->resop) == OP_GETATTR);
            FUZZ_CHECK(attrs->attrmask.bitmap4_len == 0 || attrs->attrmask.bitmap4_val != NULL);
            FUZZ_CHECK(attrs->attr_vals.attrlist4_len == 0 ||
                       attrs->attr_vals.attrlist4_val != NULL);
            for (u_int w = 0; w < attrs->attrmask.bitmap4_len; w++)
                sink += attrs->attrmask.bitmap4_val[w];
            const char *v = attrs->attr_vals.attrlist4_val;
            u_int len = attrs->attr_vals.attrlist4_len;
            // Reads in pieces of eight bytes with a shorter last one: a length of 20 gives 8, 8
            // and 4, never reading past the end.
            for (u_int at = 0; at < len; at += 8)
                sink += decode_charstream_to_inttype(v + at, len - at < 8 ? len - at : 8);
        }
        nfs_fh4 fh;
        // Cleared so that the null check in the failure branch tests what the reader did.
        memset(&fh, 0, sizeof fh);
        if (decode_nfs4_getfh(op, &fh)) {
            const nfs_fh4 *src = &op->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
            FUZZ_CHECK(fh.nfs_fh4_val != NULL && fh.nfs_fh4_len == src->nfs_fh4_len);
            FUZZ_CHECK(fh.nfs_fh4_len == 0 ||
                       memcmp(fh.nfs_fh4_val, src->nfs_fh4_val, fh.nfs_fh4_len) == 0);
            // The handle handed out belongs to the caller and is released separately from the
            // decoded reply.
            plugin_free(fh.nfs_fh4_val);
        } else {
            FUZZ_CHECK(fh.nfs_fh4_val == NULL);
        }
        clientid4 id = 0;
        verifier4 confirm;
        // `confirm` is uninitialised until the reader succeeds, so it is read only then.
        if (decode_nfs4_setclientid(op, &id, confirm))
            sink += id + (unsigned char)confirm[7];
    }
    (void)sink;
}

/* ---- An RPC client that answers from the input ----------------------------- */

struct memory_stream {
    // Borrowed from the fuzzer's input. `pos` moves on from call to call, so the replies lie back
    // to back with no framing between them.
    const uint8_t *data;
    size_t size;
    size_t pos;
    int ipv4_fd; /* an unbound IPv4 socket, for the local-address query */
    char encoded[8192];
};

enum clnt_stat memory_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                           void *res, struct timeval)
{
    memory_stream *s = (memory_stream *)cl->cl_private;
    XDR x;

    /* Whatever the plugin builds must encode, retries included. */
    xdrmem_create(&x, s->encoded, sizeof s->encoded, XDR_ENCODE);
    // The encoded bytes are thrown away; only success counts. A request larger than `encoded`
    // would fail the check.
    bool_t encoded = (*xargs)(&x, args);
    xdr_destroy(&x);
    FUZZ_CHECK(encoded);
    FUZZ_CHECK(proc == NFSPROC4_COMPOUND);

    // Once the input is used up each further call fails, so an operation that retries meets a
    // transport error instead of more replies.
    if (s->pos >= s->size)
        return RPC_CANTRECV;
    xdrmem_create(&x, (char *)(uintptr_t)(s->data + s->pos), (u_int)(s->size - s->pos), XDR_DECODE);
    bool_t decoded = (*xres)(&x, res);
    // Advances even when decoding fails, so the next call continues where the decoder stopped. If
    // a first reply takes 40 bytes of 100, the second starts at 40.
    s->pos += xdr_getpos(&x);
    xdr_destroy(&x);
    return decoded ? RPC_SUCCESS : RPC_CANTDECODERES;
}

void memory_abort(CLIENT *) {}
void memory_geterr(CLIENT *, struct rpc_err *) {}
bool_t memory_freeres(CLIENT *, xdrproc_t, void *) { return FALSE; }
// The client is part of a static memory_conn, not a heap object of the RPC library, so destroying
// it through the session would be an error.
void memory_destroy(CLIENT *) { FUZZ_CHECK(!"the session must not destroy the memory client"); }

bool_t memory_control(CLIENT *cl, u_int request, void *info)
{
    memory_stream *s = (memory_stream *)cl->cl_private;
    // Answers only the request for the descriptor, and refuses that too when no socket could be
    // made.
    if (request != CLGET_FD || s->ipv4_fd < 0)
        return FALSE;
    *(int *)info = s->ipv4_fd;
    return TRUE;
}

// Filled by position, so the order must follow the members of clnt_ops.
CLIENT::clnt_ops memory_ops = {memory_call,    memory_abort,   memory_geterr,
                               memory_freeres, memory_destroy, memory_control};

struct memory_conn {
    memory_stream stream;
    CLIENT client;
};

bool memory_attach(void *ctx, nfs4_session_t *session)
{
    memory_conn *c = (memory_conn *)ctx;
    // Rewinds for each run, so that the run with a failing allocation sees the same replies as the
    // one before it and makes the same allocations up to that point.
    c->stream.pos = 0;
    session->ns_clnt = &c->client;
    return true;
}

void memory_detach(void *ctx, nfs4_session_t *session)
{
    (void)ctx;
    // The session only borrowed the client. Clearing the pointer before nfs4_free_session keeps
    // the static client out of its cleanup.
    session->ns_clnt = NULL;
}

/* Never bound, never connected: getsockname answers 0.0.0.0 without any traffic. */
int unbound_ipv4_socket(void)
{
    // -2 means not tried yet and -1 means the attempt failed. The socket is made once and shared
    // by all inputs, so descriptors do not pile up.
    static int fd = -2;
    if (fd == -2)
        fd = socket(AF_INET, SOCK_STREAM, 0);
    return fd;
}

} /* namespace */

int fuzz_compound_reply(const uint8_t *data, size_t size)
{
    static memory_conn conn;
    COMPOUND4res res;
    XDR x;

    // Must come first: it replaces the plugin's sleep and turns off any allocation failure still
    // armed.
    fuzz_install_seams();

    // Null pointers make the decoder allocate its arrays and let xdr_free handle a reply that was
    // only partly decoded.
    memset(&res, 0, sizeof res);
    xdrmem_create(&x, (char *)(uintptr_t)data, (u_int)size, XDR_DECODE);
    bool_t decoded = xdr_COMPOUND4res(&x, &res);
    xdr_destroy(&x);
    if (decoded) {
        // One decoded reply is held against each shape. Most fixed shapes can fit only a few
        // replies, while SHAPE_MIRROR follows the reply's own operations and so lets other mixes
        // reach acceptance.
        for (int k = 0; k < SHAPE_COUNT; k++)
            check_against(&res, (shape_kind)k);
        read_results(&res);
    }
    /* Also after a failed decoding: what was decoded before the fault is released. */
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);

    // Only the client is cleared; the stream's fields are set below, and its position by
    // memory_attach.
    memset(&conn.client, 0, sizeof conn.client);
    conn.client.cl_ops = &memory_ops;
    conn.client.cl_private = (char *)&conn.stream;
    conn.stream.data = data;
    conn.stream.size = size;
    conn.stream.ipv4_fd = unbound_ipv4_socket();
    // Without a socket the last field is false, and fuzz_run_operations skips the operation that
    // needs the local address.
    fuzz_conn_t fc = {memory_attach, memory_detach, conn.stream.ipv4_fd >= 0};
    // The hash picks which allocation fails, so the same input always repeats the same failure.
    fuzz_run_operations(&fc, &conn, fuzz_hash(data, size));
    return 0;
}
