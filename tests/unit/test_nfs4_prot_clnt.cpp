/*
 * The client stubs: which procedure, routines and time-out they hand to the
 * RPC client (a recording client), the whole call and reply through the
 * plugin's transport over a socket pair, and the big-endian reader of
 * attribute values.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "nfs4_prot_clnt.h"
#include "nfs4_transport.h"
#include "plugin_util.h"
#include "rpc_records.h"
#include "wire_bytes.h"

namespace {

/* ------------------------------------------------------------------------
 * A client whose call records what the stub passed and answers success.
 */
struct Recorded {
    // Counts calls that reached the client, so a test can prove that a refused call stopped inside
    // the stub.
    int calls;
    rpcproc_t proc;
    xdrproc_t xargs;
    void *args;
    xdrproc_t xres;
    void *res;
    struct timeval timeout;
} seen;

// Only the pointers are stored, and neither routine is run here. A test that later encodes
// seen.args or seen.res therefore has to keep those objects alive until then, and sees the
// contents they have at that moment.
enum clnt_stat record_call(CLIENT *, rpcproc_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                           void *res, struct timeval timeout)
{
    seen.calls++;
    seen.proc = proc;
    seen.xargs = xargs;
    seen.args = args;
    seen.xres = xres;
    seen.res = res;
    seen.timeout = timeout;
    return RPC_SUCCESS;
}
void record_abort(CLIENT *) {}
void record_geterr(CLIENT *, struct rpc_err *) {}
bool_t record_freeres(CLIENT *, xdrproc_t, void *) { return TRUE; }
void record_destroy(CLIENT *) {}
bool_t record_control(CLIENT *, u_int, void *) { return FALSE; }

// The initialisers are positional and must follow the member order of clnt_ops: call, abort,
// geterr, freeres, destroy, control. Only the first records anything.
CLIENT::clnt_ops kRecordOps = {record_call,    record_abort,   record_geterr,
                               record_freeres, record_destroy, record_control};

// Gives each test a client that needs no connection. A stub called with &client ends up in
// record_call through cl_ops, and the test then inspects seen.
class Stub : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // seen is shared by the whole process, so without this reset the call counts and pointers
        // of an earlier test would leak into the next one.
        memset(&seen, 0, sizeof seen);
        memset(&client, 0, sizeof client);
        client.cl_ops = &kRecordOps;
        // Tests overwrite this global freely. Restoring it in TearDown keeps the test of the
        // default value independent of the order in which tests run.
        saved_timeout = gPlugin_rpc_timeout_sec;
    }
    void TearDown() override { gPlugin_rpc_timeout_sec = saved_timeout; }

    /* What the routine the stub passed writes for `obj`. */
    static bool encode_with(xdrproc_t proc, void *obj, Bytes *out)
    {
        // This bounds what a routine may write. An encoding that needs more than 256 bytes makes
        // the routine return false rather than run past the array.
        char buf[256];
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        bool ok = (*proc)(&x, obj);
        // The position is the number of bytes written so far, so a void routine leaves the output
        // empty. Any earlier content of the vector is replaced, which lets a test reuse it.
        out->assign(buf, buf + xdr_getpos(&x));
        xdr_destroy(&x);
        return ok;
    }

    CLIENT client;
    long saved_timeout;
};

TEST_F(Stub, DefaultTimeoutIs120Seconds)
{
    // The global is checked first, so that a wrong default can be told apart from a stub that does
    // not pass the default on.
    EXPECT_EQ(gPlugin_rpc_timeout_sec, 120);
    EXPECT_EQ(nfsproc4_null_4(NULL, NULL, &client), RPC_SUCCESS);
    EXPECT_EQ(seen.timeout.tv_sec, 120);
    EXPECT_EQ(seen.timeout.tv_usec, 0);
}

TEST_F(Stub, TimeoutIsTheSeamReadAtEveryCall)
{
    COMPOUND4args args;
    COMPOUND4res res;
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);

    // Two different values across two calls show that neither stub keeps a time-out from an
    // earlier call: the first must see 7 and the second 1.
    gPlugin_rpc_timeout_sec = 7;
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, &client), RPC_SUCCESS);
    EXPECT_EQ(seen.timeout.tv_sec, 7);
    gPlugin_rpc_timeout_sec = 1;
    EXPECT_EQ(nfsproc4_null_4(NULL, NULL, &client), RPC_SUCCESS);
    EXPECT_EQ(seen.timeout.tv_sec, 1);
    EXPECT_EQ(seen.timeout.tv_usec, 0);
    EXPECT_EQ(seen.calls, 2);
}

TEST_F(Stub, NullIsProcedureZeroWithVoidArgumentsAndResults)
{
    // Only gives the stub a non-null result pointer. The void routine writes nothing for it, so
    // its value is never needed.
    char ignored;
    EXPECT_EQ(nfsproc4_null_4(NULL, &ignored, &client), RPC_SUCCESS);
    EXPECT_EQ(seen.proc, 0u);
    Bytes written;
    EXPECT_TRUE(encode_with(seen.xargs, seen.args, &written));
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(encode_with(seen.xres, seen.res, &written));
    EXPECT_TRUE(written.empty());
}

TEST_F(Stub, CompoundIsProcedureOneWithTheCompoundRoutines)
{
    char tag[] = "T";
    nfs_argop4 op;
    // PUTROOTFH carries no arguments, so the operation number set below is all that gets encoded
    // for this element.
    memset(&op, 0, sizeof op);
    op.argop = OP_PUTROOTFH;
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    args.tag.utf8string_len = 1;
    args.tag.utf8string_val = tag;
    args.argarray.argarray_len = 1;
    args.argarray.argarray_val = &op;
    COMPOUND4res res;
    memset(&res, 0, sizeof res);

    EXPECT_EQ(nfsproc4_compound_4(&args, &res, &client), RPC_SUCCESS);
    EXPECT_EQ(seen.proc, 1u);
    EXPECT_EQ(seen.args, &args);
    EXPECT_EQ(seen.res, &res);
    Bytes written;
    EXPECT_TRUE(encode_with(seen.xargs, seen.args, &written));
    // Word by word: tag length 1, the letter T (54) padded with three zero bytes, minor version 0,
    // one operation, and operation 24 (hex 18), which is PUTROOTFH.
    EXPECT_EQ(written, hex("00000001 54000000 00000000 00000001 00000018"));
    /* The result routine is the COMPOUND4res one: status, tag, results. */
    res.status = NFS4ERR_DELAY;
    // The recorded pointer still refers to res, so the status set just above is what gets encoded:
    // 10008 is hex 2718, followed by an empty tag and an empty result list.
    EXPECT_TRUE(encode_with(seen.xres, seen.res, &written));
    EXPECT_EQ(written, hex("00002718 00000000 00000000"));
}

/* The in-place encoder of the plugin's requests against the generated routine:
 * the same bytes and the same refusals, for each operation it writes, for
 * padding, for items over their limits and for operations it leaves to the
 * generated routine, in a buffer that fits and in one that does not. */
TEST(CompoundEncoder, SameBytesAndRefusalsAsTheGeneratedRoutine)
{
    // Five bytes need three bytes of padding to reach the next multiple of four, so the padding
    // path is exercised.
    char fh5[5] = {1, 2, 3, 4, 5};
    // One byte more than a handle may hold. The storage is really that long, so the length given
    // with it never points past the array.
    char fh_long[NFS4_FHSIZE + 1] = {0};
    // Three lengths for the padding rule: "abc" takes one padding byte, "abcd" takes none, and the
    // empty name is a length word alone.
    char name3[] = "abc", name4[] = "abcd", empty[] = "";
    uint32_t mask2[2] = {0x0010011a, 0x00b0a23a};
    std::vector<uint32_t> mask_long(NFS4_ARRAY_MAX + 1, 0);
    // Zeroing the whole union first means that fields a case does not set have a defined value, so
    // both encoders read the same input.
    auto op_of = [](nfs_opnum4 n) {
        nfs_argop4 o;
        memset(&o, 0, sizeof o);
        o.argop = n;
        return o;
    };
    // This and the builders below store the pointer without copying the data. The buffers must
    // therefore live until the loop over the cases has finished.
    auto putfh = [&](char *v, u_int len) {
        nfs_argop4 o = op_of(OP_PUTFH);
        o.nfs_argop4_u.opputfh.object.nfs_fh4_len = len;
        o.nfs_argop4_u.opputfh.object.nfs_fh4_val = v;
        return o;
    };
    auto lookup = [&](char *v) {
        nfs_argop4 o = op_of(OP_LOOKUP);
        o.nfs_argop4_u.oplookup.objname.utf8string_len = (u_int)strlen(v);
        o.nfs_argop4_u.oplookup.objname.utf8string_val = v;
        return o;
    };
    auto getattr = [&](uint32_t *m, u_int len) {
        nfs_argop4 o = op_of(OP_GETATTR);
        o.nfs_argop4_u.opgetattr.attr_request.bitmap4_len = len;
        o.nfs_argop4_u.opgetattr.attr_request.bitmap4_val = m;
        return o;
    };
    char vals5[5] = {9, 8, 7, 6, 5};
    // mask2 has just two words, so a longer mask switches to mask_long. vals_len must stay within
    // the five bytes of vals5.
    auto setattr = [&](u_int mask_len, u_int vals_len) {
        nfs_argop4 o = op_of(OP_SETATTR);
        o.nfs_argop4_u.opsetattr.stateid.seqid = 0x11223344;
        // The twelve letters fill the field exactly, so the terminating zero of the literal is not
        // copied.
        memcpy(o.nfs_argop4_u.opsetattr.stateid.other, "abcdefghijkl", 12);
        o.nfs_argop4_u.opsetattr.obj_attributes.attrmask.bitmap4_len = mask_len;
        o.nfs_argop4_u.opsetattr.obj_attributes.attrmask.bitmap4_val =
            mask_len > 2 ? mask_long.data() : mask2;
        o.nfs_argop4_u.opsetattr.obj_attributes.attr_vals.attrlist4_len = vals_len;
        o.nfs_argop4_u.opsetattr.obj_attributes.attr_vals.attrlist4_val = vals5;
        return o;
    };
    nfs_argop4 renew = op_of(OP_RENEW);
    // Eight different bytes make a swapped half or a wrong byte order visible in the comparison.
    renew.nfs_argop4_u.oprenew.clientid = 0x0102030405060708ull;
    const stateid4 sid = {0x01020304, {'s', 't', 'a', 't', 'e', 'i', 'd', '-', 'o', 't', 'h', 'r'}};
    auto with_stateid = [&](nfs_opnum4 n) {
        nfs_argop4 o = op_of(n);
        // The stateid sits in a different union member for each operation, so its address is
        // chosen by number. The last branch takes whatever is not listed before it, so a new
        // operation needs its own branch.
        stateid4 *where = n == OP_CLOSE          ? &o.nfs_argop4_u.opclose.open_stateid
                          : n == OP_OPEN_CONFIRM ? &o.nfs_argop4_u.opopen_confirm.open_stateid
                          : n == OP_DELEGRETURN  ? &o.nfs_argop4_u.opdelegreturn.deleg_stateid
                          : n == OP_COPY_STATUS  ? &o.nfs_argop4_u.opcopy_status.csa_stateid
                                                 : &o.nfs_argop4_u.opcopy_abort.caa_state_id;
        *where = sid;
        o.nfs_argop4_u.opclose.seqid = n == OP_CLOSE ? 7 : 0;
        if (n == OP_OPEN_CONFIRM)
            o.nfs_argop4_u.opopen_confirm.seqid = 5;
        return o;
    };
    nfs_argop4 confirm = op_of(OP_SETCLIENTID_CONFIRM);
    confirm.nfs_argop4_u.opsetclientid_confirm.clientid = 0x1122334455667788ull;
    memcpy(confirm.nfs_argop4_u.opsetclientid_confirm.setclientid_confirm, "confirm!", 8);
    char tcp[] = "tcp", uaddr[] = "127.0.0.1.0.0", client_name[] = "NAME@10.0.0.1,1f,2a";
    auto setclientid = [&]() {
        nfs_argop4 o = op_of(OP_SETCLIENTID);
        SETCLIENTID4args *a = &o.nfs_argop4_u.opsetclientid;
        // Seven digits and the terminating zero of the literal together make up the eight bytes of
        // the verifier.
        memcpy(a->client.verifier, "1234567", 8);
        a->client.id.id_len = (u_int)strlen(client_name);
        a->client.id.id_val = client_name;
        a->callback.cb_program = 0x40000000;
        a->callback.cb_location.na_r_netid = tcp;
        a->callback.cb_location.na_r_addr = uaddr;
        a->callback_ident = 1;
        return o;
    };
    // The cast is needed because e4 does not fit a signed char, and a narrowing constant inside
    // braces does not compile.
    char owner10[] = "1804289383", file[] = "new.vmdk", attr_vals[4] = {0, 0, 1, (char)0xe4};
    std::vector<char> owner_long(NFS4_OPAQUE_LIMIT + 1, 'o');
    // The last word is zero but still counted in the length of 3, so an encoder that dropped
    // trailing zero words would differ from the generated routine.
    uint32_t create_mask[3] = {0, 2, 0};
    // The how part is filled in even for OPEN4_NOCREATE, where it does not belong on the wire. An
    // encoder that wrote it regardless of the open type would produce extra bytes.
    auto open = [&](opentype4 type, createmode4 mode, open_claim_type4 claim) {
        nfs_argop4 o = op_of(OP_OPEN);
        OPEN4args *a = &o.nfs_argop4_u.opopen;
        a->seqid = 3;
        a->share_access = OPEN4_SHARE_ACCESS_READ;
        a->owner.clientid = 0x0a0b0c0d0e0f1011ull;
        a->owner.owner.owner_len = (u_int)strlen(owner10);
        a->owner.owner.owner_val = owner10;
        a->openhow.opentype = type;
        createhow4 *how = &a->openhow.openflag4_u.how;
        how->mode = mode;
        // The creation data is a union selected by mode: EXCLUSIVE4 uses the verifier, while the
        // other modes used here share the attribute member. Filling both would overwrite one with
        // the other.
        if (mode == EXCLUSIVE4) {
            memcpy(how->createhow4_u.createverf, "exclverf", 8);
        } else {
            how->createhow4_u.createattrs.attrmask.bitmap4_len = 3;
            how->createhow4_u.createattrs.attrmask.bitmap4_val = create_mask;
            how->createhow4_u.createattrs.attr_vals.attrlist4_len = 4;
            how->createhow4_u.createattrs.attr_vals.attrlist4_val = attr_vals;
        }
        a->claim.claim = claim;
        if (claim == CLAIM_NULL) {
            a->claim.open_claim4_u.file.utf8string_len = (u_int)strlen(file);
            a->claim.open_claim4_u.file.utf8string_val = file;
        }
        return o;
    };
    // Starts as a well-formed open and then has only its owner replaced, so the owner length is
    // the one reason left for refusing it.
    nfs_argop4 open_long_owner = open(OPEN4_CREATE, GUARDED4, CLAIM_NULL);
    open_long_owner.nfs_argop4_u.opopen.owner.owner.owner_len = (u_int)owner_long.size();
    open_long_owner.nfs_argop4_u.opopen.owner.owner.owner_val = owner_long.data();
    char host[] = "appliance-b";
    auto netaddr = [&](char *netid) {
        netloc4 l;
        memset(&l, 0, sizeof l);
        l.nl_type = NL4_NETADDR;
        l.netloc4_u.nl_addr.na_r_netid = netid;
        l.netloc4_u.nl_addr.na_r_addr = uaddr;
        return l;
    };
    netloc4 by_name;
    memset(&by_name, 0, sizeof by_name);
    by_name.nl_type = NL4_NAME;
    by_name.netloc4_u.nl_name.utf8string_len = (u_int)strlen(host);
    by_name.netloc4_u.nl_name.utf8string_val = host;
    // Only the type changes. The string stored through nl_name stays in the union and is encoded
    // as the URL, which relies on both members having the same layout.
    netloc4 by_url = by_name;
    by_url.nl_type = NL4_URL;
    std::vector<char> name_long(NFS4_RECORD_MAX + 1, 'n');
    netloc4 long_name = by_name;
    long_name.netloc4_u.nl_name.utf8string_len = (u_int)name_long.size();
    long_name.netloc4_u.nl_name.utf8string_val = name_long.data();
    auto notice = [&](nfs_opnum4 n, netloc4 where) {
        nfs_argop4 o = op_of(n);
        if (n == OP_COPY_NOTIFY)
            o.nfs_argop4_u.opcopy_notify.cna_dest_server = where;
        else
            o.nfs_argop4_u.opcopy_revoke.cra_dest_server = where;
        return o;
    };
    // One source is given by address and one by name, so a single list covers two forms of
    // location. copy() must not be asked for more than these two.
    netloc4 sources[2] = {netaddr(tcp), by_name};
    auto copy = [&](u_int n_sources) {
        nfs_argop4 o = op_of(OP_COPY);
        COPY4args *a = &o.nfs_argop4_u.opcopy;
        // The values use both halves of a 64-bit field: hex 100000000 has to come out as the word
        // 1 followed by the word 0, so a truncation to 32 bits would show.
        a->ca_src_offset = 0x100000000ull;
        a->ca_dst_offset = 2;
        a->ca_count = 0xfedcba9876543210ull;
        a->ca_flags = 4;
        a->ca_destination.utf8string_len = (u_int)strlen(file);
        a->ca_destination.utf8string_val = file;
        a->ca_source_server.ca_source_server_len = n_sources;
        a->ca_source_server.ca_source_server_val = sources;
        return o;
    };
    nfs_argop4 access = op_of(OP_ACCESS);
    access.nfs_argop4_u.opaccess.access = 1;
    // The operations are copied into each case, but the buffers they point to are shared with the
    // builders. The ok flag states the expected verdict for the large buffer only.
    struct Case {
        const char *what;
        const char *tag;
        std::vector<nfs_argop4> ops;
        bool ok;
    } cases[] = {
        {"a statx",
         "XSTAT",
         {op_of(OP_PUTROOTFH), lookup(name3), lookup(name4), op_of(OP_GETFH), getattr(mask2, 2)},
         true},
        {"handles and saved handles",
         "T",
         {putfh(fh5, 5), op_of(OP_SAVEFH), op_of(OP_RESTOREFH), getattr(mask2, 0)},
         true},
        {"an empty tag and name", "", {op_of(OP_PUTROOTFH), lookup(empty)}, true},
        {"a reservation", "RESV", {putfh(fh5, 5), setattr(2, 5), getattr(mask2, 1)}, true},
        {"a SETATTR mask over its limit", "T", {setattr(NFS4_ARRAY_MAX + 1, 4)}, false},
        {"an operation left to the generated routine",
         "MIX",
         {access, putfh(fh5, 5), op_of(OP_GETFH)},
         true},
        {"a new client", "SETCLIENTID", {setclientid(), confirm}, true},
        {"the pre-copy step's opens",
         "PRE_COPY_STEP1",
         {op_of(OP_PUTROOTFH), lookup(name3), open(OPEN4_CREATE, GUARDED4, CLAIM_NULL),
          open(OPEN4_CREATE, UNCHECKED4, CLAIM_NULL), open(OPEN4_CREATE, EXCLUSIVE4, CLAIM_NULL),
          open(OPEN4_NOCREATE, UNCHECKED4, CLAIM_NULL), op_of(OP_GETFH)},
         true},
        {"an open claim left to the generated routine",
         "T",
         {open(OPEN4_NOCREATE, UNCHECKED4, CLAIM_FH)},
         true},
        {"an open owner over its limit", "T", {open_long_owner}, false},
        {"confirm, delegation return and close",
         "PRE_COPY_STEP2",
         {putfh(fh5, 5), with_stateid(OP_OPEN_CONFIRM), with_stateid(OP_DELEGRETURN),
          with_stateid(OP_CLOSE)},
         true},
        {"a copy with its sources",
         "COPY",
         {renew, putfh(fh5, 5), op_of(OP_SAVEFH), op_of(OP_PUTROOTFH), lookup(name4), copy(2),
          op_of(OP_GETFH), copy(0)},
         true},
        {"notices, status and abort",
         "COPY_NOTIFY",
         {notice(OP_COPY_NOTIFY, netaddr(tcp)), notice(OP_COPY_REVOKE, by_url),
          notice(OP_COPY_NOTIFY, by_name), with_stateid(OP_COPY_STATUS),
          with_stateid(OP_COPY_ABORT)},
         true},
        {"a location name over its limit", "T", {notice(OP_COPY_REVOKE, long_name)}, false},
        {"a handle over its limit", "T", {putfh(fh_long, NFS4_FHSIZE + 1)}, false},
        {"a mask over its limit", "T", {getattr(mask_long.data(), NFS4_ARRAY_MAX + 1)}, false},
    };
    for (const Case &c : cases) {
        // 512 bytes hold each accepted case, while 20 force a refusal for lack of room. The case
        // with an empty tag and name already needs 24: tag length, minor version, count,
        // PUTROOTFH, LOOKUP and name length, at four bytes each.
        for (size_t room : {size_t(512), size_t(20)}) {
            COMPOUND4args args;
            memset(&args, 0, sizeof args);
            args.tag.utf8string_len = (u_int)strlen(c.tag);
            args.tag.utf8string_val = const_cast<char *>(c.tag);
            args.argarray.argarray_len = (u_int)c.ops.size();
            // The encoders take non-const pointers even though encoding only reads the records,
            // hence the casts on the tag and the operations.
            args.argarray.argarray_val = const_cast<nfs_argop4 *>(c.ops.data());
            Bytes out[2];
            bool ok[2];
            // Side 0 is the in-place encoder and side 1 the generated routine. Each gets a new
            // buffer and stream, so nothing written by one can hide an omission by the other.
            for (int side = 0; side < 2; side++) {
                char buf[512];
                // The filler is deliberately not zero. An encoder that skips over padding without
                // clearing it leaves ee bytes where the generated routine writes zeros, and the
                // comparison fails.
                memset(buf, 0xee, sizeof buf);
                XDR x;
                xdrmem_create(&x, buf, (u_int)room, XDR_ENCODE);
                ok[side] =
                    side == 0 ? nfs4_encode_compound_args(&x, &args) : xdr_COMPOUND4args(&x, &args);
                // The vector takes its length from the stream position, so comparing the two sides
                // also checks that both advanced the stream equally.
                out[side].assign(buf, buf + xdr_getpos(&x));
                xdr_destroy(&x);
            }
            EXPECT_EQ(ok[0], ok[1]) << c.what << ", room " << room;
            // With the small buffer only the verdicts are compared, because the two encoders may
            // stop at different points when room runs out. The same holds for refused cases in the
            // large buffer.
            if (room == 512) {
                EXPECT_EQ(ok[0], c.ok) << c.what;
                if (c.ok) {
                    EXPECT_EQ(out[0], out[1]) << c.what;
                }
            }
        }
    }
}

TEST_F(Stub, MissingClientOrRecordsAreRefusedWithoutACall)
{
    COMPOUND4args args;
    COMPOUND4res res;
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    EXPECT_EQ(nfsproc4_null_4(NULL, NULL, NULL), RPC_FAILED);
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, NULL), RPC_FAILED);
    EXPECT_EQ(nfsproc4_compound_4(NULL, &res, &client), RPC_FAILED);
    EXPECT_EQ(nfsproc4_compound_4(&args, NULL, &client), RPC_FAILED);
    // The return codes alone would not show where the refusal happened. A count of zero shows that
    // the client was not called in any of the four cases.
    EXPECT_EQ(seen.calls, 0);
}

/* ------------------------------------------------------------------------
 * The whole exchange through the plugin's transport over a socket pair: the peer reads
 * one record-marked call and answers with hand-written reply bytes.
 */
void write_reply(int fd, const Bytes &xid, const Bytes &body)
{
    // The reply begins with the xid of the call, which is how an RPC client matches a reply to its
    // request.
    Bytes reply(xid);
    // The five words after the xid are: message type reply, accepted, verifier flavour none,
    // verifier length 0, and success. The procedure's results follow directly.
    Bytes accepted = hex("00000001 00000000 00000000 00000000 00000000");
    reply.insert(reply.end(), accepted.begin(), accepted.end());
    reply.insert(reply.end(), body.begin(), body.end());
    // The top bit marks the last fragment of a record and the other bits give its length. A reply
    // without a body has 4 + 20 = 24 bytes, so its mark is 80000018.
    uint32_t mark = 0x80000000u | (uint32_t)reply.size();
    uint8_t m[4] = {(uint8_t)(mark >> 24), (uint8_t)(mark >> 16), (uint8_t)(mark >> 8),
                    (uint8_t)mark};
    ASSERT_EQ(write(fd, m, 4), 4);
    ASSERT_EQ(write(fd, reply.data(), reply.size()), (ssize_t)reply.size());
}

// Plays both ends of a connection in one process: fds[0] belongs to the client under test, and
// fds[1] to the peer that a test drives itself, on a second thread when the call needs an answer.
class OverSocketPair : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        clnt = nfs4_transport_create(fds[0], 400010, 1);
        ASSERT_NE(clnt, nullptr);
        saved_timeout = gPlugin_rpc_timeout_sec;
    }
    void TearDown() override
    {
        gPlugin_rpc_timeout_sec = saved_timeout;
        // SetUp may have stopped before the client existed, and TearDown still runs then. The
        // client is destroyed before its descriptor is closed.
        if (clnt != nullptr)
            clnt_destroy(clnt);
        close(fds[0]);
        // A test that closes the peer end itself must set fds[1] to -1. Otherwise this would close
        // the number a second time, when it may already belong to another descriptor.
        if (fds[1] >= 0)
            close(fds[1]);
    }

    /* Everything after the xid: call, RPC version 2, program 400010,
     * version 1, the procedure, AUTH_NONE credential and verifier. */
    static std::string call_header(const char *proc)
    {
        // proc is one word of eight hex digits. The trailing space lets a test append the expected
        // arguments directly. 00061A8A is 400010, the program number given to the transport in
        // SetUp.
        return std::string("00000000 00000002 00061A8A 00000001 ") + proc +
               " 00000000 00000000 00000000 00000000 ";
    }

    int fds[2] = {-1, -1};
    CLIENT *clnt = nullptr;
    // Starts at the default, so that TearDown restores a sensible value even when SetUp fails
    // before saving the real one.
    long saved_timeout = 120;
};

TEST_F(OverSocketPair, CompoundCallAndReplyBytes)
{
    Bytes call;
    // The peer needs its own thread because the stub blocks until the reply arrives. The main
    // thread reads call only after join, so the two never touch it at the same time.
    std::thread peer([&] {
        call = read_call(fds[1]);
        if (call.size() < 4)
            return;
        // The body reads: status 0, tag "T", two results. The first is PUTROOTFH (hex 18) with
        // status 0. The second is GETFH (hex 0A) with status 0 and a handle of three bytes plus
        // one byte of padding.
        write_reply(fds[1], Bytes(call.begin(), call.begin() + 4),
                    hex("00000000 00000001 54000000 00000002"
                        "00000018 00000000"
                        "0000000A 00000000 00000003 01020300"));
    });

    char tag[] = "T";
    nfs_argop4 ops[2];
    memset(ops, 0, sizeof ops);
    ops[0].argop = OP_PUTROOTFH;
    ops[1].argop = OP_GETFH;
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    args.tag.utf8string_len = 1;
    args.tag.utf8string_val = tag;
    args.argarray.argarray_len = 2;
    args.argarray.argarray_val = ops;
    COMPOUND4res res;
    memset(&res, 0, sizeof res);

    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_SUCCESS);
    peer.join();

    ASSERT_GE(call.size(), 4u);
    // The comparison starts after the xid, for which the test has no expected value.
    EXPECT_EQ(
        Bytes(call.begin() + 4, call.end()),
        hex(call_header("00000001") + "00000001 54000000 00000000 00000002 00000018 0000000A"));
    EXPECT_EQ(res.status, NFS4_OK);
    // A fatal check, because the lines below index the second element and would read past the
    // array if fewer results had been decoded.
    ASSERT_EQ(res.resarray.resarray_len, 2u);
    EXPECT_EQ(res.resarray.resarray_val[1].resop, OP_GETFH);
    const nfs_fh4 &fh = res.resarray.resarray_val[1].nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    EXPECT_EQ(Bytes(fh.nfs_fh4_val, fh.nfs_fh4_val + fh.nfs_fh4_len), hex("010203"));
    // Decoding allocated the tag, the result array and the handle, and this releases them. It
    // comes last because fh refers into that memory.
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
}

TEST_F(OverSocketPair, NullCallAndReplyBytes)
{
    Bytes call;
    std::thread peer([&] {
        call = read_call(fds[1]);
        // The empty body makes the reply end right after the success word, which is all a
        // procedure with void results returns.
        if (call.size() >= 4)
            write_reply(fds[1], Bytes(call.begin(), call.begin() + 4), Bytes());
    });
    EXPECT_EQ(nfsproc4_null_4(NULL, NULL, clnt), RPC_SUCCESS);
    peer.join();
    ASSERT_GE(call.size(), 4u);
    EXPECT_EQ(Bytes(call.begin() + 4, call.end()), hex(call_header("00000000")));
}

/* A reply that does not decode is RPC_CANTDECODERES, and what
 * was decoded before the fault is released by the caller's xdr_free. */
TEST_F(OverSocketPair, UndecodableReplyIsCantDecodeRes)
{
    // The reply announces two results. The first, a GETFH with a three-byte handle, decodes as in
    // the test above, so memory is already allocated when the second one fails.
    std::thread peer([&] {
        Bytes call = read_call(fds[1]);
        if (call.size() >= 4)
            write_reply(fds[1], Bytes(call.begin(), call.begin() + 4),
                        hex("00000000 00000001 54000000 00000002"
                            "0000000A 00000000 00000003 01020300"
                            "00000040 00000000"));
    });
    nfs_argop4 op;
    memset(&op, 0, sizeof op);
    op.argop = OP_GETFH;
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    args.argarray.argarray_len = 1;
    args.argarray.argarray_val = &op;
    COMPOUND4res res;
    // Zeroing matters for the failure path: members the decoder never reached stay null, and
    // xdr_free would otherwise follow stray pointers.
    memset(&res, 0, sizeof res);
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_CANTDECODERES);
    peer.join();
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
}

/* With a zero seam the call sends and gives up at once: the request is on
 * the wire and the call reports the time-out, so no test waits for one. */
TEST_F(OverSocketPair, ZeroTimeoutSendsThenTimesOut)
{
    gPlugin_rpc_timeout_sec = 0;
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_TIMEDOUT);
    // No peer thread is needed: the request already lies in the socket buffer when the call
    // returns, so it can be read afterwards.
    Bytes call = read_call(fds[1]);
    ASSERT_GE(call.size(), 4u);
    // The three zero words are an empty tag, minor version 0 and an empty operation list.
    EXPECT_EQ(Bytes(call.begin() + 4, call.end()),
              hex(call_header("00000001") + "00000000 00000000 00000000"));
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
}

// A signal shows up here only while it is blocked and undelivered. The comparison with 1 also
// turns an error result of -1 into false.
bool sigpipe_pending()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

/* SIGPIPE keeps its default action here: the test process would die if the
 * write on the closed connection raised it unblocked. */
TEST_F(OverSocketPair, ClosedPeerFailsTheCallWithoutSigpipe)
{
    // Sets the default action and at the same time checks that it was already in force, so that
    // nothing loaded into the process had been ignoring or catching the signal.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    close(fds[1]);
    fds[1] = -1;
    sigset_t before, after;
    // With a null set nothing is changed and the first argument is ignored. The call only reads
    // the current mask.
    pthread_sigmask(SIG_SETMASK, NULL, &before);

    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_CANTSEND);
    // A second call on the same client shows that a failed send leaves it usable enough to report
    // the same error again.
    EXPECT_EQ(nfsproc4_null_4(NULL, NULL, clnt), RPC_CANTSEND);

    EXPECT_FALSE(sigpipe_pending());
    pthread_sigmask(SIG_SETMASK, NULL, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
}

/* A SIGPIPE pending before the call is not the call's to consume, and the
 * caller's mask is never changed. */
TEST_F(OverSocketPair, EarlierPendingSigpipeIsLeftPending)
{
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocking must come before raising. With the default action in force, an unblocked SIGPIPE
    // would end the process on the next line.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set), 0);
    // The signal is directed at this thread, so it is pending for the thread that makes the call.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    ASSERT_TRUE(sigpipe_pending());
    close(fds[1]);
    fds[1] = -1;

    EXPECT_EQ(nfsproc4_null_4(NULL, NULL, clnt), RPC_CANTSEND);
    // Ordinary signals are not queued, so one raised by the failed write would merge with the one
    // already pending. Had the call consumed a SIGPIPE to clean up after itself, the earlier one
    // would be gone here.
    EXPECT_TRUE(sigpipe_pending());
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, NULL, &now);
    EXPECT_EQ(sigismember(&now, SIGPIPE), 1) << "the caller's mask must be restored as it was";

    struct timespec zero = {0, 0};
    // Takes the pending signal off without waiting. This has to happen before the old mask is
    // restored, because unblocking SIGPIPE while it is still pending would deliver it and kill the
    // process.
    EXPECT_EQ(sigtimedwait(&pipe_set, NULL, &zero), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &old_set, NULL);
}

/* ------------------------------------------------------------------------
 * decode_charstream_to_inttype
 */
TEST(DecodeCharstream, UnsignedBigEndianOfTheGivenLength)
{
    struct {
        const char *name;
        const char *bytes;
        size_t length;
        uint64_t value;
    } rows[] = {
        {"length zero", "FF", 0, 0},
        {"one byte", "FF", 1, 0xFF},
        {"three bytes", "010203", 3, 0x010203},
        {"reservation flag", "00000001", 4, 1},
        {"four bytes high bit set", "FFFFFFFE", 4, 0xFFFFFFFEu},
        {"size of 1 MiB", "0000000000100000", 8, 1048576},
        {"space used of 4 KiB", "0000000000001000", 8, 4096},
        {"eight bytes high bit set", "8000000000000001", 8, 0x8000000000000001ULL},
        {"reads only its length", "0000000000000102FF", 8, 0x102},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes b = hex(r.bytes);
        // The bytes are passed as char, which may be signed, so the rows with high bits guard
        // against sign extension: FFFFFFFE must give 4294967294 and not a value with the upper 32
        // bits set. In the last row the ninth byte is ignored and the result is 258, while length
        // 0 gives 0 whatever the buffer holds.
        EXPECT_EQ(decode_charstream_to_inttype((const char *)b.data(), r.length), r.value);
    }
}

TEST(DecodeCharstreamDeathTest, LengthAboveEightIsAnInternalError)
{
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nine bytes, so that the buffer really covers the length passed and the length alone is what
    // triggers the assertion.
    char buf[9] = {0};
    // The pattern leaves only the line number open. Rewording the asserted expression, renaming
    // the function or changing the reported file name makes this test fail.
    EXPECT_DEATH(decode_charstream_to_inttype(buf, 9),
                 "assertion \"length <= 8\" failed: file \"nfs4/nfs4_prot_clnt\", line [0-9]+, "
                 "function: decode_charstream_to_inttype");
}

} /* namespace */
