/*
 * The generated wire codec against bytes written by hand from RFC 5661/7530
 * and the appliance's worked encodings: whole requests and replies, single
 * records, refused encodings, and a round trip over every operation arm.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "nfs4_prot.h"
#include "request_table.h"
#include "wire_bytes.h"

namespace {

// T is deduced from both the routine and the object, so a routine cannot be paired with a record
// of another type. The output is filled in on failure too, with what was written up to that point.
template <typename T> bool encode(bool_t (*proc)(XDR *, T *), T *obj, Bytes *out)
{
    // A fixed 64 KiB buffer: a record that encodes to more fails like a refused one, so callers
    // keep their values well below that.
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    bool ok = proc(&x, obj);
    // The position is read before xdr_destroy, and only that many bytes of the buffer are handed
    // out.
    out->assign(buf.data(), buf.data() + xdr_getpos(&x));
    xdr_destroy(&x);
    return ok;
}

/* Decodes into *obj (zero-filled by the caller); *used gets the bytes consumed. */
template <typename T> bool decode(bool_t (*proc)(XDR *, T *), const Bytes &in, T *obj, size_t *used)
{
    // xdrmem_create takes a writable pointer, hence the copy. It is a heap block of exactly the
    // input's size, so a read past the end can be caught by a memory checker.
    Bytes copy(in);
    XDR x;
    xdrmem_create(&x, (char *)copy.data(), (u_int)copy.size(), XDR_DECODE);
    bool ok = proc(&x, obj);
    *used = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok;
}

// xdr_free runs the same routine in its freeing mode, so it may be used only on records a decoder
// has filled. Values built from a Req point into that Req and must not come here.
template <typename T> void release(bool_t (*proc)(XDR *, T *), T *obj)
{
    xdr_free((xdrproc_t)proc, (char *)obj);
}

void expect_opaque(const char *p, u_int len, const std::string &hexs)
{
    // Only len bytes are taken; padding that the decoder left behind the item is not part of the
    // value.
    Bytes got(p, p + len);
    EXPECT_TRUE(SameBytes(got, hex(hexs)));
}

void expect_text(const utf8string &u, const char *text)
{
    // A decoded utf8string is counted and carries no terminating zero, so the length must be
    // passed along with the pointer.
    EXPECT_EQ(std::string(u.utf8string_val, u.utf8string_len), text);
}

// The test stateids hold twelve rising bytes, so the first one describes them all: 0x41 stands for
// 41 to 4C.
void expect_sid(const stateid4 &s, uint32_t seqid, uint8_t first)
{
    EXPECT_EQ(s.seqid, seqid);
    for (int i = 0; i < NFS4_OTHER_SIZE; i++)
        EXPECT_EQ((uint8_t)s.other[i], (uint8_t)(first + i)) << "stateid other byte " << i;
}

const nfs_resop4 &res_at(const COMPOUND4res &r, u_int i)
{
    // An index out of range is reported and then answered with this zeroed result, so a check goes
    // on without reading past the array. It is static because a reference to it is returned.
    static nfs_resop4 none;
    EXPECT_LT(i, r.resarray.resarray_len);
    if (i >= r.resarray.resarray_len)
        return none;
    return r.resarray.resarray_val[i];
}

/* ------------------------------------------------------------------------
 * Requests the plugin sends (request_table.cpp), each a whole COMPOUND4args.
 */
class RequestEncoding : public ::testing::TestWithParam<RequestRow> {};

// Encoding is checked against hand-written bytes, and then those bytes are decoded and encoded
// again. A codec that is wrong in the same way in both directions would still fail the first half.
TEST_P(RequestEncoding, MatchesHandWrittenBytes)
{
    const RequestRow &row = GetParam();
    // Declared before the encoding because r.args points into it.
    Req r;
    row.build(r);
    Bytes want = hex(row.bytes);

    Bytes got;
    ASSERT_TRUE(encode(xdr_COMPOUND4args, &r.args, &got));
    EXPECT_TRUE(SameBytes(got, want));

    /* The appliance decodes the same bytes back into the same request. */
    COMPOUND4args back;
    memset(&back, 0, sizeof back);
    size_t used = 0;
    // The decoder reads the hand-written bytes and not the encoder's output, so this half is
    // judged on its own.
    EXPECT_TRUE(decode(xdr_COMPOUND4args, want, &back, &used));
    EXPECT_EQ(used, want.size());
    Bytes again;
    EXPECT_TRUE(encode(xdr_COMPOUND4args, &back, &again));
    EXPECT_TRUE(SameBytes(again, want));
    // back came from the decoder and owns its memory; r.args belongs to r and is not released
    // here.
    release(xdr_COMPOUND4args, &back);
}

INSTANTIATE_TEST_SUITE_P(Codec, RequestEncoding,
                         ::testing::ValuesIn(kRequests, kRequests + kRequestCount),
                         [](const ::testing::TestParamInfo<RequestRow> &i) {
                             return std::string(i.param.name);
                         });

/* ------------------------------------------------------------------------
 * Replies the plugin reads, each a whole COMPOUND4res.
 */
struct ReplyRow {
    const char *name;
    // Hex text in 32-bit words, the unit in which XDR aligns everything; adjacent literals join
    // into one string.
    const char *bytes;
    // Runs only after the reply has decoded. It returns void, so an ASSERT inside it can leave
    // early before a union arm is read under the wrong status.
    void (*check)(const COMPOUND4res &);
};
void PrintTo(const ReplyRow &r, std::ostream *os) { *os << r.name; }

// A reply reads as status, tag length and tag, result count, and then for each result its
// operation number, status and body. In the first row 0000000E is a tag of 14 bytes followed by
// two of padding.
const ReplyRow kReplies[] = {
    {"OpenWithoutDelegationAskingConfirm",
     "00000000"
     "0000000E 5052455F 434F5059 5F535445 50310000"
     "00000003"
     "00000018 00000000"
     "00000012 00000000 00000001 01020304 05060708 090A0B0C"
     "00000001 00000000 00000010 00000000 00000011"
     "00000006 00000002 00000000 00000002 00000000"
     "0000000A 00000000 00000008 DEADBEEF CAFEF00D",
     [](const COMPOUND4res &r) {
         EXPECT_EQ(r.status, NFS4_OK);
         expect_text(r.tag, "PRE_COPY_STEP1");
         // The count is asserted before the results are looked up by position.
         ASSERT_EQ(r.resarray.resarray_len, 3u);
         EXPECT_EQ(res_at(r, 0).resop, OP_PUTROOTFH);
         const nfs_resop4 &o = res_at(r, 1);
         ASSERT_EQ(o.resop, OP_OPEN);
         // The success arm holds meaning only under NFS4_OK, so the status is asserted before the
         // union is read.
         ASSERT_EQ(o.nfs_resop4_u.opopen.status, NFS4_OK);
         const OPEN4resok &ok = o.nfs_resop4_u.opopen.OPEN4res_u.resok4;
         expect_sid(ok.stateid, 1, 0x01);
         EXPECT_TRUE(ok.cinfo.atomic);
         EXPECT_EQ(ok.cinfo.before, 0x10u);
         EXPECT_EQ(ok.cinfo.after, 0x11u);
         // 00000006 on the wire is the two flags 2 and 4 together.
         EXPECT_EQ(ok.rflags, (uint32_t)(OPEN4_RESULT_CONFIRM | OPEN4_RESULT_LOCKTYPE_POSIX));
         ASSERT_EQ(ok.attrset.bitmap4_len, 2u);
         // The second mask word holds 0x2, the bit of the mode attribute: the server reports which
         // attributes it set at creation.
         EXPECT_EQ(ok.attrset.bitmap4_val[1], 0x2u);
         EXPECT_EQ(ok.delegation.delegation_type, OPEN_DELEGATE_NONE);
         const nfs_resop4 &g = res_at(r, 2);
         ASSERT_EQ(g.resop, OP_GETFH);
         const nfs_fh4 &fh = g.nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
         // The handle follows the OPEN result directly, so it comes out right only if the whole
         // OPEN body was consumed, down to its delegation word.
         expect_opaque(fh.nfs_fh4_val, fh.nfs_fh4_len, "DEADBEEF CAFEF00D");
     }},

    {"OpenWithReadDelegation",
     "00000000 00000001 54000000 00000001"
     "00000012 00000000 00000002 21222324 25262728 292A2B2C"
     "00000000 00000000 00000001 00000000 00000002"
     "00000000 00000000"
     "00000001 00000009 31323334 35363738 393A3B3C 00000000"
     "00000000 00000000 00120081 00000006 4F574E45 52400000",
     [](const COMPOUND4res &r) {
         expect_text(r.tag, "T");
         const OPEN4res &o = res_at(r, 0).nfs_resop4_u.opopen;
         ASSERT_EQ(o.status, NFS4_OK);
         const OPEN4resok &ok = o.OPEN4res_u.resok4;
         expect_sid(ok.stateid, 2, 0x21);
         EXPECT_FALSE(ok.cinfo.atomic);
         EXPECT_EQ(ok.rflags, 0u);
         // An attribute set of zero words is a lone count of 0, and the delegation type comes
         // right after it.
         EXPECT_EQ(ok.attrset.bitmap4_len, 0u);
         // Read and write delegations share a union, so the type is asserted before either arm is
         // used.
         ASSERT_EQ(ok.delegation.delegation_type, OPEN_DELEGATE_READ);
         const open_read_delegation4 &d = ok.delegation.open_delegation4_u.read;
         expect_sid(d.stateid, 9, 0x31);
         EXPECT_FALSE(d.recall);
         EXPECT_EQ(d.permissions.access_mask, (acemask4)ACE4_GENERIC_READ);
         // The name has six bytes and two of padding; the length keeps the padding out of the
         // comparison.
         expect_text(d.permissions.who, "OWNER@");
     }},

    {"OpenWithWriteDelegation",
     "00000000 00000001 54000000 00000001"
     "00000012 00000000 00000002 21222324 25262728 292A2B2C"
     "00000000 00000000 00000001 00000000 00000002"
     "00000000 00000000"
     "00000002 00000004 41424344 45464748 494A4B4C 00000001"
     "00000001 00000001 00000000"
     "00000000 00000000 00160106 00000009 45564552 594F4E45 40000000",
     [](const COMPOUND4res &r) {
         const OPEN4resok &ok = res_at(r, 0).nfs_resop4_u.opopen.OPEN4res_u.resok4;
         ASSERT_EQ(ok.delegation.delegation_type, OPEN_DELEGATE_WRITE);
         const open_write_delegation4 &d = ok.delegation.open_delegation4_u.write;
         expect_sid(d.stateid, 4, 0x41);
         EXPECT_TRUE(d.recall);
         ASSERT_EQ(d.space_limit.limitby, NFS_LIMIT_SIZE);
         // The limit is a 64-bit number sent high word first: 00000001 00000000 is 4 GiB. Reading
         // it in the wrong order would give 1.
         EXPECT_EQ(d.space_limit.nfs_space_limit4_u.filesize, 0x0000000100000000ULL);
         EXPECT_EQ(d.permissions.access_mask, (acemask4)ACE4_GENERIC_WRITE);
         expect_text(d.permissions.who, "EVERYONE@");
     }},

    {"MountGetfh",
     "00000000 00000005 4D4F554E 54000000 00000003"
     "00000018 00000000"
     "0000000F 00000000"
     "0000000A 00000000 00000003 01020300",
     [](const COMPOUND4res &r) {
         expect_text(r.tag, "MOUNT");
         EXPECT_EQ(res_at(r, 1).resop, OP_LOOKUP);
         EXPECT_EQ(res_at(r, 1).nfs_resop4_u.oplookup.status, NFS4_OK);
         const GETFH4res &g = res_at(r, 2).nfs_resop4_u.opgetfh;
         ASSERT_EQ(g.status, NFS4_OK);
         // The handle has three bytes, so the fourth byte of its last word is padding and must not
         // be counted in the length.
         expect_opaque(g.GETFH4res_u.resok4.object.nfs_fh4_val,
                       g.GETFH4res_u.resok4.object.nfs_fh4_len, "010203");
     }},

    /* 1 MiB, 4 KiB allocated, space reserved. */
    {"GetattrExtendedStatistics",
     "00000000 00000005 58535441 54000000 00000003"
     "00000018 00000000"
     "0000000F 00000000"
     "00000009 00000000 00000003 00000010 00002000 00002000"
     "00000014 00000000 00100000 00000000 00001000 00000001",
     [](const COMPOUND4res &r) {
         // The values follow in the order of the mask bits without any labels: eight bytes of
         // size, eight of space used and four for the reservation flag, which makes the 20 bytes
         // of length 00000014.
         const GETATTR4res &g = res_at(r, 2).nfs_resop4_u.opgetattr;
         ASSERT_EQ(g.status, NFS4_OK);
         const fattr4 &a = g.GETATTR4res_u.resok4.obj_attributes;
         ASSERT_EQ(a.attrmask.bitmap4_len, 3u);
         EXPECT_EQ(a.attrmask.bitmap4_val[0], 0x10u);
         EXPECT_EQ(a.attrmask.bitmap4_val[1], 0x2000u);
         EXPECT_EQ(a.attrmask.bitmap4_val[2], 0x2000u);
         // The codec leaves attribute values as raw wire bytes, so they are still big-endian here
         // and are compared as such.
         expect_opaque(a.attr_vals.attrlist4_val, a.attr_vals.attrlist4_len,
                       "00000000 00100000 00000000 00001000 00000001");
     }},

    {"GetattrOwnerAndGroup",
     "00000000 00000007 47455441 54545200 00000004"
     "00000018 00000000"
     "0000000F 00000000"
     "0000000A 00000000 00000004 01020304"
     "00000009 00000000 00000002 00000000 00000030"
     "00000014 00000004 726F6F74 00000005 77686565 6C000000",
     [](const COMPOUND4res &r) {
         const fattr4 &a = res_at(r, 3).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
         ASSERT_EQ(a.attrmask.bitmap4_len, 2u);
         // 0x30 is owner (0x10) and owner_group (0x20) together, so two strings follow in that
         // order.
         EXPECT_EQ(a.attrmask.bitmap4_val[1], 0x30u);
         // A length of 4 with root takes eight bytes, and a length of 5 with wheel and three bytes
         // of padding takes twelve: 20 in all.
         EXPECT_EQ(a.attr_vals.attrlist4_len, 20u);
         expect_opaque(a.attr_vals.attrlist4_val, a.attr_vals.attrlist4_len,
                       "00000004 726F6F74 00000005 77686565 6C000000");
     }},

    {"SetclientidClientIdAndConfirmVerifier",
     "00000000 0000000B 53455443 4C49454E 54494400 00000001"
     "00000023 00000000 11223344 55667788 C0C1C2C3 C4C5C6C7",
     [](const COMPOUND4res &r) {
         const SETCLIENTID4res &s = res_at(r, 0).nfs_resop4_u.opsetclientid;
         ASSERT_EQ(s.status, NFS4_OK);
         // The two words 11223344 and 55667788 join with the first one on top.
         EXPECT_EQ(s.SETCLIENTID4res_u.resok4.clientid, 0x1122334455667788ULL);
         // The verifier has a fixed size and no length word in front of it on the wire.
         expect_opaque(s.SETCLIENTID4res_u.resok4.setclientid_confirm, NFS4_VERIFIER_SIZE,
                       "C0C1C2C3 C4C5C6C7");
     }},

    {"SetclientidClientInUseNamesTheUser",
     "00002721 0000000B 53455443 4C49454E 54494400 00000001"
     "00000023 00002721 00000003 74637000 0000000C 31302E30 2E302E39 2E382E31",
     [](const COMPOUND4res &r) {
         EXPECT_EQ(r.status, NFS4ERR_CLID_INUSE);
         const SETCLIENTID4res &s = res_at(r, 0).nfs_resop4_u.opsetclientid;
         // 00002721 is 10017, the one SETCLIENTID error in this union that has a body: the address
         // of the client that holds the name.
         ASSERT_EQ(s.status, NFS4ERR_CLID_INUSE);
         // An XDR string is given a terminating zero when it is decoded, unlike a utf8string, so
         // it can be compared as C text.
         EXPECT_STREQ(s.SETCLIENTID4res_u.client_using.na_r_netid, "tcp");
         EXPECT_STREQ(s.SETCLIENTID4res_u.client_using.na_r_addr, "10.0.0.9.8.1");
     }},

    {"SetclientidConfirmStatus",
     "00000000 00000013 53455443 4C49454E 5449445F 434F4E46 49524D00 00000001"
     "00000024 00000000",
     [](const COMPOUND4res &r) {
         EXPECT_EQ(res_at(r, 0).resop, OP_SETCLIENTID_CONFIRM);
         EXPECT_EQ(res_at(r, 0).nfs_resop4_u.opsetclientid_confirm.status, NFS4_OK);
     }},

    {"OpenConfirmStateid",
     "00000000 00000010 5052455F 434F5059 5F535445 50312E35 00000002"
     "00000016 00000000"
     "00000014 00000000 00000002 01020304 05060708 090A0B0C",
     [](const COMPOUND4res &r) {
         const OPEN_CONFIRM4res &c = res_at(r, 1).nfs_resop4_u.opopen_confirm;
         ASSERT_EQ(c.status, NFS4_OK);
         // Confirming raises the stateid's sequence number to 2 while its other twelve bytes stay
         // those of the OPEN.
         expect_sid(c.OPEN_CONFIRM4res_u.resok4.open_stateid, 2, 0x01);
     }},

    {"DelegreturnAndClose",
     "00000000 0000000E 5052455F 434F5059 5F535445 50320000 00000003"
     "00000016 00000000"
     "00000008 00000000"
     "00000004 00000000 00000003 A1A2A3A4 A5A6A7A8 A9AAABAC",
     [](const COMPOUND4res &r) {
         EXPECT_EQ(res_at(r, 1).nfs_resop4_u.opdelegreturn.status, NFS4_OK);
         // CLOSE returns its stateid directly in the union, without a record around it.
         const CLOSE4res &c = res_at(r, 2).nfs_resop4_u.opclose;
         ASSERT_EQ(c.status, NFS4_OK);
         expect_sid(c.CLOSE4res_u.open_stateid, 3, 0xA1);
     }},

    /* Worked encoding: COPY, synchronous. */
    {"CopySynchronousInsideTheCopyCompound",
     "00000000 00000004 434F5059 00000007"
     "0000001E 00000000"
     "00000016 00000000"
     "00000020 00000000"
     "00000018 00000000"
     "0000000F 00000000"
     "0000003D 00000000 00000000"
     "0000000A 00000000 00000004 0A0B0C0E",
     [](const COMPOUND4res &r) {
         EXPECT_EQ(res_at(r, 0).resop, OP_RENEW);
         EXPECT_EQ(res_at(r, 2).resop, OP_SAVEFH);
         const COPY4res &c = res_at(r, 5).nfs_resop4_u.opcopy;
         ASSERT_EQ(c.cr_status, NFS4_OK);
         // An empty callback id means the copy finished within the call, so a client must treat
         // the count and not the status as the sign of a running copy.
         EXPECT_EQ(c.COPY4res_u.cr_callback_id.cr_callback_id_len, 0u);
         EXPECT_EQ(res_at(r, 6).resop, OP_GETFH);
     }},

    /* Worked encoding: COPY, asynchronous, stateid 7 / 01..0C. */
    {"CopyAsynchronousNamesItsStateid",
     "00000000 00000004 434F5059 00000002"
     "0000003D 00000000 00000001 00000007 01020304 05060708 090A0B0C"
     "0000000A 00000000 00000004 0A0B0C0E",
     [](const COMPOUND4res &r) {
         const COPY4res &c = res_at(r, 0).nfs_resop4_u.opcopy;
         ASSERT_EQ(c.cr_status, NFS4_OK);
         // The count must be known to be 1 before element 0 is touched; with 0 there is no array
         // behind the pointer.
         ASSERT_EQ(c.COPY4res_u.cr_callback_id.cr_callback_id_len, 1u);
         expect_sid(c.COPY4res_u.cr_callback_id.cr_callback_id_val[0], 7, 0x01);
         EXPECT_EQ(res_at(r, 1).resop, OP_GETFH);
     }},

    /* Worked encoding: failed with 10008 after 4096 bytes. The GETFH after it
     * decodes only if the error arm's 8 bytes were consumed. */
    {"CopyErrorConsumesBytesCopied",
     "00002718 00000004 434F5059 00000002"
     "0000003D 00002718 00000000 00001000"
     "0000000A 00002718",
     [](const COMPOUND4res &r) {
         EXPECT_EQ(r.status, NFS4ERR_DELAY);
         const COPY4res &c = res_at(r, 0).nfs_resop4_u.opcopy;
         ASSERT_EQ(c.cr_status, NFS4ERR_DELAY);
         // The error arm carries a 64-bit count, 00000000 00001000, which is 4096. Skipping it
         // would make the decoder take its first word for the next operation number.
         EXPECT_EQ(c.COPY4res_u.cr_bytes_copied, 4096u);
         EXPECT_EQ(res_at(r, 1).resop, OP_GETFH);
         EXPECT_EQ(res_at(r, 1).nfs_resop4_u.opgetfh.status, NFS4ERR_DELAY);
     }},

    /* Worked encoding: COPY_STATUS, running, 4096 bytes. */
    {"CopyStatusRunning",
     "00000000 0000000B 434F5059 5F535441 54555300 00000002"
     "00000016 00000000"
     "0000003F 00000000 00000000 00001000 00000000",
     [](const COMPOUND4res &r) {
         const COPY_STATUS4res &s = res_at(r, 1).nfs_resop4_u.opcopy_status;
         ASSERT_EQ(s.cr_status, NFS4_OK);
         EXPECT_EQ(s.COPY_STATUS4res_u.csr_resok.csr_bytes_copied, 4096u);
         // An empty csr_complete says the copy is still going; the byte count alone does not tell.
         EXPECT_EQ(s.COPY_STATUS4res_u.csr_resok.csr_complete.csr_complete_len, 0u);
     }},

    /* Worked encoding: COPY_STATUS, ended with NFS4_OK, 4096 bytes. */
    {"CopyStatusEndedOk",
     "00000000 0000000B 434F5059 5F535441 54555300 00000002"
     "00000016 00000000"
     "0000003F 00000000 00000000 00001000 00000001 00000000",
     [](const COMPOUND4res &r) {
         const COPY_STATUS4resok &ok =
             res_at(r, 1).nfs_resop4_u.opcopy_status.COPY_STATUS4res_u.csr_resok;
         EXPECT_EQ(ok.csr_bytes_copied, 4096u);
         ASSERT_EQ(ok.csr_complete.csr_complete_len, 1u);
         // The one element is the final status of the copy, separate from cr_status, which says
         // only whether the query itself worked.
         EXPECT_EQ(ok.csr_complete.csr_complete_val[0], NFS4_OK);
     }},

    {"CopyStatusEndedWithServerFaultAfter4GiB",
     "00000000 0000000B 434F5059 5F535441 54555300 00000002"
     "00000016 00000000"
     "0000003F 00000000 00000001 00000000 00000001 00002716",
     [](const COMPOUND4res &r) {
         const COPY_STATUS4resok &ok =
             res_at(r, 1).nfs_resop4_u.opcopy_status.COPY_STATUS4res_u.csr_resok;
         // 00000001 00000000 is exactly 4 GiB, a count whose low word is zero, so a 32-bit reading
         // would report nothing copied.
         EXPECT_EQ(ok.csr_bytes_copied, 0x100000000ULL);
         ASSERT_EQ(ok.csr_complete.csr_complete_len, 1u);
         // The query succeeded with NFS4_OK while the copy it asks about ended in an error,
         // 00002716 or 10006.
         EXPECT_EQ(ok.csr_complete.csr_complete_val[0], NFS4ERR_SERVERFAULT);
     }},

    {"CopyNotifyThreeLocationsOfMixedTypes",
     "00000000 0000000B 434F5059 5F4E4F54 49465900 00000003"
     "00000018 00000000"
     "0000000A 00000000 00000002 ABCD0000"
     "0000003B 00000000 00000000 0000001E 00000005 00000003"
     "00000000 00000003 73726300"
     "00000001 00000008 6E66733A 2F2F732F"
     "00000002 00000003 74637000 0000000B 312E322E 332E342E 382E3100",
     [](const COMPOUND4res &r) {
         const COPY_NOTIFY4res &n = res_at(r, 2).nfs_resop4_u.opcopy_notify;
         ASSERT_EQ(n.cnr_status, NFS4_OK);
         const COPY_NOTIFY4resok &ok = n.COPY_NOTIFY4res_u.cnr_resok;
         // The lease is a 64-bit count of seconds and a 32-bit count of nanoseconds, so 0000001E
         // is the low word of the first.
         EXPECT_EQ(ok.cnr_lease_time.seconds, 30);
         EXPECT_EQ(ok.cnr_lease_time.nseconds, 5u);
         ASSERT_EQ(ok.cnr_source_server.cnr_source_server_len, 3u);
         const netloc4 *l = ok.cnr_source_server.cnr_source_server_val;
         // Each location is a union of its own; its type is asserted before the matching arm is
         // read. The three texts need one, no and one byte of padding, so a slip in one shifts the
         // next.
         ASSERT_EQ(l[0].nl_type, NL4_NAME);
         expect_text(l[0].netloc4_u.nl_name, "src");
         ASSERT_EQ(l[1].nl_type, NL4_URL);
         expect_text(l[1].netloc4_u.nl_url, "nfs://s/");
         ASSERT_EQ(l[2].nl_type, NL4_NETADDR);
         EXPECT_STREQ(l[2].netloc4_u.nl_addr.na_r_netid, "tcp");
         EXPECT_STREQ(l[2].netloc4_u.nl_addr.na_r_addr, "1.2.3.4.8.1");
     }},

    {"CopyNotifyEmptySourceList",
     "00000000 0000000B 434F5059 5F4E4F54 49465900 00000001"
     "0000003B 00000000 00000000 00000000 00000000 00000000",
     [](const COMPOUND4res &r) {
         const COPY_NOTIFY4res &n = res_at(r, 0).nfs_resop4_u.opcopy_notify;
         ASSERT_EQ(n.cnr_status, NFS4_OK);
         // The success arm is still there with an empty list: three words of lease time and a
         // count of 0.
         EXPECT_EQ(n.COPY_NOTIFY4res_u.cnr_resok.cnr_source_server.cnr_source_server_len, 0u);
     }},

    /* An error COPY_NOTIFY has no body: the next result follows the status. */
    {"CopyNotifyRefusedHasNoBody",
     "00002714 0000000B 434F5059 5F4E4F54 49465900 00000002"
     "0000003B 00002714"
     "0000003C 00002714",
     [](const COMPOUND4res &r) {
         EXPECT_EQ(r.status, NFS4ERR_NOTSUPP);
         EXPECT_EQ(res_at(r, 0).nfs_resop4_u.opcopy_notify.cnr_status, NFS4ERR_NOTSUPP);
         // Reaching the right operation number here proves that nothing was consumed after the
         // refused status.
         EXPECT_EQ(res_at(r, 1).resop, OP_COPY_REVOKE);
     }},

    {"CopyRevokeAndAbortCarryOnlyStatus",
     "00002716 00000000 00000002"
     "0000003C 00000000"
     "0000003E 00002716",
     [](const COMPOUND4res &r) {
         // The tag is empty, so the count of results follows its zero length at once.
         EXPECT_EQ(r.tag.utf8string_len, 0u);
         EXPECT_EQ(res_at(r, 0).nfs_resop4_u.opcopy_revoke.crr_status, NFS4_OK);
         EXPECT_EQ(res_at(r, 1).nfs_resop4_u.opcopy_abort.car_status, NFS4ERR_SERVERFAULT);
     }},

    {"CopyStatusRefusedHasNoBody",
     "00002719 00000000 00000002"
     "0000003F 00002719"
     "0000000A 00002719",
     [](const COMPOUND4res &r) {
         EXPECT_EQ(res_at(r, 0).nfs_resop4_u.opcopy_status.cr_status, NFS4ERR_SAME);
         EXPECT_EQ(res_at(r, 1).resop, OP_GETFH);
     }},

    {"IllegalOperationResult", "0000273C 00000000 00000001 0000273C 0000273C",
     [](const COMPOUND4res &r) {
         // 0000273C is 10044, which serves both as the operation number and as the status, so the
         // same word appears three times in this reply.
         EXPECT_EQ(res_at(r, 0).resop, OP_ILLEGAL);
         EXPECT_EQ(res_at(r, 0).nfs_resop4_u.opillegal.status, NFS4ERR_OP_ILLEGAL);
     }},
};

class ReplyDecoding : public ::testing::TestWithParam<ReplyRow> {};

// Decodes a whole reply, lets the row check the fields, and encodes it again. The last comparison
// covers the fields that a row's check passes over.
TEST_P(ReplyDecoding, ReadsHandWrittenBytes)
{
    const ReplyRow &row = GetParam();
    Bytes in = hex(row.bytes);
    COMPOUND4res res;
    // Null pointers make the decoder allocate, and they keep the release below valid even when
    // decoding fails at the first word.
    memset(&res, 0, sizeof res);
    size_t used = 0;
    bool ok = decode(xdr_COMPOUND4res, in, &res, &used);
    EXPECT_TRUE(ok);
    EXPECT_EQ(used, in.size()) << "the reply was not consumed exactly";
    // After a failure the record is filled only in part, so neither the row's check nor the second
    // encoding is run on it.
    if (ok) {
        row.check(res);
        /* The appliance encodes these replies: the same bytes again. */
        Bytes again;
        EXPECT_TRUE(encode(xdr_COMPOUND4res, &res, &again));
        EXPECT_TRUE(SameBytes(again, in));
    }
    // Called on both paths, since a failed decoding leaves allocations behind as well.
    release(xdr_COMPOUND4res, &res);
    // Freeing has to reset the pointers; otherwise a second release of the same record would free
    // the memory twice.
    EXPECT_EQ(res.resarray.resarray_val, nullptr);
    EXPECT_EQ(res.tag.utf8string_val, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Codec, ReplyDecoding, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<ReplyRow> &i) {
                             return std::string(i.param.name);
                         });

/* A reply cut anywhere fails, and what was decoded before the cut is
 * released by xdr_free (ASan and valgrind see every byte of it). */
TEST(ReplyDecodingCut, EveryStrictPrefixOfEveryReplyFails)
{
    for (const ReplyRow &row : kReplies) {
        SCOPED_TRACE(row.name);
        Bytes whole = hex(row.bytes);
        // The bound leaves out the full length, which must succeed. Cuts inside the padding of a
        // last string fail too, because XDR reads padding as part of the item.
        for (size_t len = 0; len < whole.size(); len++) {
            Bytes cut(whole.begin(), whole.begin() + len);
            COMPOUND4res res;
            // Cleared afresh for each cut: pointers left from the previous round would be taken
            // for buffers.
            memset(&res, 0, sizeof res);
            size_t used = 0;
            EXPECT_FALSE(decode(xdr_COMPOUND4res, cut, &res, &used)) << "cut at byte " << len;
            release(xdr_COMPOUND4res, &res);
            EXPECT_EQ(res.resarray.resarray_val, nullptr);
        }
    }
}

/* ------------------------------------------------------------------------
 * Single records, both directions: the value encodes to the bytes, and the
 * bytes decode to a value that encodes to them again.
 */
struct RecordRow {
    // These are std::string and std::function members because the rows are put together at run
    // time and hide the record type T, so records of different types fit in one table.
    std::string name;
    std::function<bool(Bytes *)> encode_value;
    std::function<bool(const Bytes &, Bytes *, size_t *)> decode_and_reencode;
    std::string bytes;
};
void PrintTo(const RecordRow &r, std::ostream *os) { *os << r.name; }

// Wraps a typed routine and a builder into a row. T is named at each call because a lambda is not
// converted to the build pointer while T is still being deduced.
template <typename T>
RecordRow record(const char *name, bool_t (*proc)(XDR *, T *), void (*build)(Req &, T &),
                 const char *bytes)
{
    RecordRow row;
    row.name = name;
    // Copied into the row: one caller passes the c_str() of a temporary, which is gone once the
    // table is built.
    row.bytes = bytes;
    // Captured by value, since the row outlives this call. Both pointers are plain functions.
    row.encode_value = [proc, build](Bytes *out) {
        // Req is created on each call and stays alive until encode has returned; the value points
        // into it and is not released.
        Req r;
        T v;
        memset(&v, 0, sizeof v);
        build(r, v);
        return encode(proc, &v, out);
    };
    row.decode_and_reencode = [proc](const Bytes &in, Bytes *out, size_t *used) {
        T v;
        memset(&v, 0, sizeof v);
        // The second encoding runs only if the decoding worked. *used is set either way, because
        // decode stores the position before it returns.
        bool ok = decode(proc, in, &v, used) && encode(proc, &v, out);
        // Outside the condition above, so a value decoded only in part is freed as well.
        release(proc, &v);
        return ok;
    };
    return row;
}

// Each row gives the value and its bytes side by side. The rows at a union's edges show which arms
// have a body, such as copy_info4, which is one word on success and three on an error.
const RecordRow kRecords[] = {
    record<netloc4>(
        "NetlocNameIsTypeZero", xdr_netloc4, [](Req &r, netloc4 &l) { l = r.name("src"); },
        "00000000 00000003 73726300"),
    record<netloc4>(
        "NetlocUrlIsTypeOne", xdr_netloc4,
        [](Req &r, netloc4 &l) {
            l.nl_type = NL4_URL;
            l.netloc4_u.nl_url = r.str("nfs://s/");
        },
        "00000001 00000008 6E66733A 2F2F732F"),
    record<netloc4>(
        "NetlocNetaddrIsTypeTwo", xdr_netloc4,
        [](Req &r, netloc4 &l) { l = r.addr("tcp", "1.2.3.4.8.1"); },
        "00000002 00000003 74637000 0000000B 312E322E 332E342E 382E3100"),
    record<COPY4args>(
        "CopyArgsEmptyDestinationIsOneZeroWord", xdr_COPY4args,
        [](Req &, COPY4args &c) {
            c.ca_src_offset = 1;
            // The high and low words differ (2 and 3), so swapping them would show; the count of
            // all ones catches a narrowing or a stop at the sign bit.
            c.ca_dst_offset = 0x0000000200000003ULL;
            c.ca_count = 0xFFFFFFFFFFFFFFFFULL;
            c.ca_flags = 4;
        },
        "00000000 00000001 00000002 00000003 FFFFFFFF FFFFFFFF 00000004"
        "00000000"
        "00000000"),
    record<COPY_NOTIFY4args>(
        "CopyNotifyArgsName", xdr_COPY_NOTIFY4args,
        [](Req &r, COPY_NOTIFY4args &a) { a.cna_dest_server = r.name("dst"); },
        "00000000 00000003 64737400"),
    record<copy_info4>(
        "CopyInfoOkIsStatusOnly", xdr_copy_info4,
        [](Req &, copy_info4 &c) { c.cca_status = NFS4_OK; }, "00000000"),
    record<copy_info4>(
        "CopyInfoErrorCarriesBytesCopied", xdr_copy_info4,
        [](Req &, copy_info4 &c) {
            // The status selects the arm that holds the byte count, so both are set; under NFS4_OK
            // the count would not be sent.
            c.cca_status = NFS4ERR_DELAY;
            c.copy_info4_u.cca_bytes_copied = 4096;
        },
        "00002718 00000000 00001000"),
    record<CB_COPY4args>(
        "CbCopyArgs", xdr_CB_COPY4args,
        [](Req &r, CB_COPY4args &a) {
            a.cca_fh = r.fh("01020304");
            a.cca_stateid = sid(7, 0x01);
            a.cca_copy_info.cca_status = NFS4ERR_SERVERFAULT;
            // High word 2 and low word 0 on the wire: the count lies above 32 bits.
            a.cca_copy_info.copy_info4_u.cca_bytes_copied = 0x0000000200000000ULL;
        },
        "00000004 01020304 00000007 01020304 05060708 090A0B0C"
        "00002716 00000002 00000000"),
    record<CB_COPY4res>(
        "CbCopyRes", xdr_CB_COPY4res,
        [](Req &, CB_COPY4res &a) { a.ccr_status = NFS4ERR_BADHANDLE; }, "00002711"),
    record<fattr4_space_reserve>(
        "SpaceReserveTrueIsOne", xdr_fattr4_space_reserve,
        [](Req &, fattr4_space_reserve &b) { b = TRUE; }, "00000001"),
    record<fattr4_owner>(
        "OwnerIsLengthBytesZeroFill", xdr_fattr4_owner,
        [](Req &r, fattr4_owner &o) { o = r.str("wheel"); }, "00000005 77686565 6C000000"),
    record<nfs_fh4>(
        "HandleOf128BytesIsAccepted", xdr_nfs_fh4,
        [](Req &r, nfs_fh4 &f) { f = r.fh(words("ABABABAB", 32)); },
        ("00000080 " + words("ABABABAB", 32)).c_str()),
};

class RecordCoding : public ::testing::TestWithParam<RecordRow> {};

TEST_P(RecordCoding, BothDirectionsMatchHandWrittenBytes)
{
    const RecordRow &row = GetParam();
    Bytes want = hex(row.bytes);
    Bytes got;
    // Asserted, because without an encoding there are no bytes to compare.
    ASSERT_TRUE(row.encode_value(&got));
    EXPECT_TRUE(SameBytes(got, want));
    Bytes again;
    size_t used = 0;
    EXPECT_TRUE(row.decode_and_reencode(want, &again, &used));
    // A decoder that left bytes unread could still encode the same value, so the position is
    // checked on its own.
    EXPECT_EQ(used, want.size());
    EXPECT_TRUE(SameBytes(again, want));
}

INSTANTIATE_TEST_SUITE_P(Codec, RecordCoding, ::testing::ValuesIn(kRecords),
                         [](const ::testing::TestParamInfo<RecordRow> &i) { return i.param.name; });

/* The attribute numbers of the appliance's masks: bit n mod 32 of word n div 32. */
TEST(AttributeNumbers, MaskWordsAndBitsOfTheAttributesUsed)
{
    // number is the constant under test; word and bit are written by hand. Attribute 77 falls in
    // word 2, since 77 / 32 = 2, and on bit 13, since 77 % 32 = 13, which is 0x2000.
    struct {
        const char *name;
        unsigned number;
        unsigned word;
        uint32_t bit;
    } rows[] = {
        {"size", FATTR4_SIZE, 0, 0x10},
        {"mode", FATTR4_MODE, 1, 0x2},
        {"owner", FATTR4_OWNER, 1, 0x10},
        {"owner_group", FATTR4_OWNER_GROUP, 1, 0x20},
        {"space_used", FATTR4_SPACE_USED, 1, 0x2000},
        {"space_reserve", FATTR4_SPACE_RESERVE, 2, 0x2000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.number / 32, r.word);
        EXPECT_EQ(1u << (r.number % 32), r.bit);
    }
    // The reservation attribute is pinned to its number as well; the masks in the requests and
    // replies depend on it.
    EXPECT_EQ(FATTR4_SPACE_RESERVE, 77);
}

/* ------------------------------------------------------------------------
 * What must not code: out-of-range operations, location types, counts and
 * handle lengths, in the direction given.
 */
struct RefusalRow {
    std::string name;
    // Takes nothing and answers for itself, so refusals of decoding, of requests and of replies
    // can share one test.
    std::function<bool()> refused; /* true when the codec said no */
};
void PrintTo(const RefusalRow &r, std::ostream *os) { *os << r.name; }

// The routine is called on bytes that must not decode. They are held as a string copied into the
// lambda, because the table builds most of them from temporaries.
template <typename T>
RefusalRow refuse_decoding(const char *name, bool_t (*proc)(XDR *, T *), std::string bytes)
{
    return {name, [proc, bytes] {
                T v;
                // Zeros are needed for the decoding and also for the release after a refusal at
                // the very first word.
                memset(&v, 0, sizeof v);
                size_t used;
                bool ok = decode(proc, hex(bytes), &v, &used);
                release(proc, &v); /* partly decoded parts are freed too */
                return !ok;
            }};
}

// Builds the request anew when the test runs and asks only whether the encoding failed. Nothing is
// released afterwards, since the pointers in r.args belong to r.
RefusalRow refuse_request(const char *name, void (*build)(Req &))
{
    return {name, [build] {
                Req r;
                build(r);
                Bytes out;
                return !encode(xdr_COMPOUND4args, &r.args, &out);
            }};
}

// Sets up a reply with exactly one result. The builder needs to fill in only that result; the
// array around it is added here.
RefusalRow refuse_reply(const char *name, void (*build)(Req &, COMPOUND4res &, nfs_resop4 &))
{
    return {name, [build] {
                Req r;
                COMPOUND4res res;
                nfs_resop4 op;
                memset(&res, 0, sizeof res);
                // A zeroed result has status NFS4_OK, so a builder that sets just the operation
                // selects the success arm.
                memset(&op, 0, sizeof op);
                build(r, res, op);
                // Set after build and pointing at the local op, so the record is valid only within
                // this lambda and must not be given to release.
                res.resarray.resarray_len = 1;
                res.resarray.resarray_val = &op;
                Bytes out;
                return !encode(xdr_COMPOUND4res, &res, &out);
            }};
}

// N is a template parameter, so each number yields its own plain function that fits the build
// pointer. A good operation goes first, so the refusal happens inside the array.
template <int N> void argop_only(Req &r)
{
    r.op(OP_PUTROOTFH);
    r.op((nfs_opnum4)N);
    r.finish("T");
}

template <int N> void resop_only(Req &, COMPOUND4res &, nfs_resop4 &op)
{
    // Everything else in the result stays zero; the number alone must cause the refusal.
    op.resop = (nfs_opnum4)N;
}

/* Reply framing with one result: status 0, empty tag, count 1. */
const std::string kOneResult = "00000000 00000000 00000001 ";
/* Request framing with one argument: empty tag, minor version 0, count 1. */
const std::string kOneArgument = "00000000 00000000 00000001 ";

// The two framing strings above are initialized at run time in the order of this file, so they
// have to stay above this table, which joins them to its rows.
const RefusalRow kRefusals[] = {
    refuse_request("RequestLocationTypeThree",
                   [](Req &r) {
                       netloc4 &l = r.op(OP_COPY_NOTIFY).nfs_argop4_u.opcopy_notify.cna_dest_server;
                       // The known location types are 0 to 2, so 3 is the first one with no arm.
                       l.nl_type = (netloc_type4)3;
                       r.finish("COPY_NOTIFY");
                   }),
    refuse_decoding<COMPOUND4args>("RequestLocationTypeThreeDecoding", xdr_COMPOUND4args,
                                   kOneArgument + "0000003C 00000003 00000000"),
    refuse_decoding<COMPOUND4res>("ReplyLocationTypeThree", xdr_COMPOUND4res,
                                  kOneResult + "0000003B 00000000 00000000 00000000 00000000"
                                               "00000002 00000000 00000001 61000000"
                                               "00000003 00000001 61000000"),
    refuse_decoding<COMPOUND4res>("CopyCallbackIdCountTwo", xdr_COMPOUND4res,
                                  kOneResult + "0000003D 00000000 00000002"
                                               "00000007 01020304 05060708 090A0B0C"
                                               "00000008 01020304 05060708 090A0B0C"),
    refuse_reply("CopyCallbackIdCountTwoEncoding",
                 [](Req &r, COMPOUND4res &, nfs_resop4 &op) {
                     op.resop = OP_COPY;
                     // Two real stateids are kept by r, so a codec that let the count through
                     // would read valid memory and the row would fail cleanly instead of crashing.
                     r.sids.push_back({sid(7, 1), sid(8, 1)});
                     // The callback id is an optional item sent as an array of at most one
                     // element; 2 is the smallest count beyond that.
                     op.nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_len = 2;
                     op.nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_val =
                         r.sids.back().data();
                 }),
    refuse_decoding<COMPOUND4res>("CopyStatusCompleteCountTwo", xdr_COMPOUND4res,
                                  kOneResult + "0000003F 00000000 00000000 00001000"
                                               "00000002 00000000 00000000"),
    refuse_decoding<COMPOUND4res>("GetfhHandleOf129Bytes", xdr_COMPOUND4res,
                                  kOneResult + "0000000A 00000000 00000081 " +
                                      words("ABABABAB", 32) + "AB000000"),
    refuse_request("PutfhHandleOf129Bytes",
                   [](Req &r) {
                       r.op(OP_PUTFH).nfs_argop4_u.opputfh.object =
                           r.fh(words("ABABABAB", 32) + "AB");
                       r.finish("T");
                   }),
    refuse_decoding<CB_COPY4args>("CbCopyHandleOf129Bytes", xdr_CB_COPY4args,
                                  "00000081 " + words("ABABABAB", 32) + "AB000000" +
                                      "00000007 01020304 05060708 090A0B0C 00000000"),
    refuse_request("ArgopZero", argop_only<0>),
    refuse_request("ArgopTwo", argop_only<2>),
    refuse_request("Argop64", argop_only<64>),
    refuse_request("Argop10043", argop_only<10043>),
    refuse_request("Argop10045", argop_only<10045>),
    refuse_decoding<COMPOUND4args>("Argop2Decoding", xdr_COMPOUND4args, kOneArgument + "00000002"),
    refuse_decoding<COMPOUND4args>("Argop64Decoding", xdr_COMPOUND4args, kOneArgument + "00000040"),
    refuse_decoding<COMPOUND4args>("ArgopMinusOneDecoding", xdr_COMPOUND4args,
                                   kOneArgument + "FFFFFFFF"),
    refuse_reply("Resop2Encoding", resop_only<2>),
    refuse_reply("Resop64Encoding", resop_only<64>),
    refuse_decoding<COMPOUND4res>("Resop2", xdr_COMPOUND4res, kOneResult + "00000002 00000000"),
    refuse_decoding<COMPOUND4res>("Resop64", xdr_COMPOUND4res, kOneResult + "00000040 00000000"),
    refuse_decoding<COMPOUND4res>("Resop10045", xdr_COMPOUND4res, kOneResult + "0000273D 00000000"),
    /* The second result is out of range: the first, already decoded, is freed. */
    refuse_decoding<COMPOUND4res>("Resop64AfterAGoodResult", xdr_COMPOUND4res,
                                  "00000000 00000001 54000000 00000002"
                                  "0000000A 00000000 00000004 01020304"
                                  "00000040 00000000"),
    refuse_decoding<COMPOUND4res>("ReplyCutShort", xdr_COMPOUND4res,
                                  kOneResult + "0000003B 00000000 00000000 00000000 00000000"
                                               "00000002 00000000 00000003 73726300"),
};

class Refused : public ::testing::TestWithParam<RefusalRow> {};

// The row does the coding and the clean-up; a false here means the codec accepted the value.
TEST_P(Refused, CodecSaysNo) { EXPECT_TRUE(GetParam().refused()); }

INSTANTIATE_TEST_SUITE_P(Codec, Refused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalRow> &i) {
                             return i.param.name;
                         });

/* A GETATTR result whose mask claims `count` words and carries them all. */
Bytes getattr_reply_with_mask_words(uint32_t count)
{
    // Three groups of eight digits and a space make 27 characters, well within the buffer for any
    // 32-bit count.
    char head[64];
    snprintf(head, sizeof head, "00000009 00000000 %08X ", count);
    // The last zero word is the length of empty attribute values. With count 2 the result reads
    // 00000009 00000000 00000002 00000001 00000001 00000000.
    return hex(kOneResult + head + words("00000001", (int)count) + "00000000");
}

/* Arrays the protocol leaves open stop at NFS4_ARRAY_MAX elements, so a
 * reply cannot make the decoder allocate, and later walk, millions. */
TEST(ArrayLimit, MaskOfTheLimitDecodesOneMoreIsRefused)
{
    // The limit and the limit plus one are tried with all their words present, so only the count
    // can decide between them.
    for (uint32_t count : {(uint32_t)NFS4_ARRAY_MAX, (uint32_t)NFS4_ARRAY_MAX + 1}) {
        COMPOUND4res res;
        memset(&res, 0, sizeof res);
        size_t used = 0;
        bool ok = decode(xdr_COMPOUND4res, getattr_reply_with_mask_words(count), &res, &used);
        EXPECT_EQ(ok, count == NFS4_ARRAY_MAX) << count << " words";
        if (ok) {
            // Read only after success; after a refusal the result array may be missing or filled
            // in part.
            EXPECT_EQ(res.resarray.resarray_val[0]
                          .nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes.attrmask
                          .bitmap4_len,
                      count);
        }
        release(xdr_COMPOUND4res, &res);
    }
}

/* A reply with an item of `len` bytes, all present, between `head` and `tail`. */
Bytes reply_with_item(const std::string &head, uint32_t len, const std::string &tail)
{
    Bytes b = hex(head);
    // Builds the length word by hand, most significant byte first, whatever the byte order of the
    // host.
    Bytes length = {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
    b.insert(b.end(), length.begin(), length.end());
    // Rounds the item up to whole words: 5 bytes take 8. The sum is done in size_t, so a length
    // near the top of 32 bits could not wrap to a small one.
    b.insert(b.end(), ((size_t)len + 3) / 4 * 4, 'x');
    Bytes t = hex(tail);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

/* Opaques and strings the protocol leaves open stop at NFS4_RECORD_MAX
 * bytes, which no message of this protocol approaches: a reply cannot make
 * the decoder allocate what it claims. */
TEST(OpaqueLimit, ItemOfTheLimitDecodesOneMoreIsRefused)
{
    // head ends just before the item's length word and tail supplies what the reply still needs
    // after it: a result count of 0 for the tag, an empty address for the netid.
    struct {
        const char *name;
        std::string head, tail;
    } rows[] = {
        {"tag", "00000000", "00000000"},
        {"attribute values", kOneResult + "00000009 00000000 00000000", ""},
        {"netid of a copy source",
         kOneResult + "0000003B 00000000 00000000 00000000 00000000 00000001 00000002", "00000000"},
    };
    for (const auto &r : rows) {
        for (uint32_t len : {(uint32_t)NFS4_RECORD_MAX, (uint32_t)NFS4_RECORD_MAX + 1}) {
            SCOPED_TRACE(testing::Message() << r.name << ", " << len << " bytes");
            COMPOUND4res res;
            memset(&res, 0, sizeof res);
            size_t used = 0;
            // The claimed bytes are really in the buffer, so a refusal comes from the limit and
            // not from running out of input.
            EXPECT_EQ(decode(xdr_COMPOUND4res, reply_with_item(r.head, len, r.tail), &res, &used),
                      len == NFS4_RECORD_MAX);
            release(xdr_COMPOUND4res, &res);
        }
    }
}

/* Requests too: an item over the limit does not encode at all. */
TEST(OpaqueLimit, RequestItemOverTheLimitFailsToEncode)
{
    // One buffer of the larger size serves both halves; only the length field changes between
    // them.
    std::string tag(NFS4_RECORD_MAX + 1, 't');
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    args.tag.utf8string_val = &tag[0];
    args.tag.utf8string_len = NFS4_RECORD_MAX;
    // Four bytes of tag length, the tag itself, and two words for the minor version and the
    // argument count. The sum has no padding term, so it holds while NFS4_RECORD_MAX is a multiple
    // of four.
    EXPECT_EQ(xdr_sizeof((xdrproc_t)xdr_COMPOUND4args, &args), 4u + NFS4_RECORD_MAX + 8u);
    args.tag.utf8string_len = NFS4_RECORD_MAX + 1;
    // 0 is how xdr_sizeof reports that the routine failed; no request has that size, as even an
    // empty one takes three words.
    EXPECT_EQ(xdr_sizeof((xdrproc_t)xdr_COMPOUND4args, &args), 0u);
}

/* ------------------------------------------------------------------------
 * Round trip over every arm. Values come from a generating XDR stream: a
 * decoder reading from it builds a record whose counts, discriminants and
 * integers are small pseudo-random numbers and whose bytes are letters, so
 * every arm gets non-empty arrays, strings and nested unions. Each record is
 * encoded, decoded again and re-encoded; the two encodings must agree.
 */
struct Gen {
    // The whole random sequence follows from this number, so a failing seed gives the same record
    // again.
    uint64_t state;
    // Given out before any random word, in the order in which the decoder asks. They steer it into
    // the chosen arm.
    std::vector<uint32_t> forced; /* the first words: discriminant, status */
    size_t next_forced;
    // Bounds the records: linked lists and nested arrays could otherwise keep asking for more. At
    // zero the reads fail and the record counts as not codable.
    size_t budget;   /* words left before the stream runs dry */
    u_int pad_after; /* padding length owed after an odd-length opaque */
    // Runs on across all opaques and is taken modulo 26, so neighbouring strings differ in their
    // letters and mixing them up would show.
    unsigned letter;

    uint32_t pick()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper bits are used because the low bits of such a generator repeat with short
        // periods.
        uint32_t r = (uint32_t)(state >> 33) % 10;
        // Of ten outcomes three give 0, four give 1, and one each gives 2, 3 and 4. Small numbers
        // keep counts short and often hit a valid discriminant or boolean.
        if (r < 3)
            return 0;
        if (r < 7)
            return 1;
        return r - 5; /* 2 to 4 */
    }
};

// Serves every integer, count and discriminant. A 64-bit number asks twice, once for each half.
bool_t gen_getlong(XDR *x, long *lp)
{
    Gen *g = static_cast<Gen *>(x->x_private);
    if (g->budget == 0)
        return FALSE;
    g->budget--;
    // Forced words first, then random ones. The cast on the next line extends the sign, so
    // 0xFFFFFFFF reaches the decoder as -1.
    uint32_t v = g->next_forced < g->forced.size() ? g->forced[g->next_forced++] : g->pick();
    *lp = (long)(int32_t)v;
    // An integer read in between means that no padding is owed any longer, so the next short
    // opaque is not mistaken for it.
    g->pad_after = 0;
    return TRUE;
}

// XDR reads an opaque in two calls, first the data and then the padding. For five bytes the first
// call takes n = 5 and leaves 3 owed, and the second call with n = 3 is recognized as the padding.
bool_t gen_getbytes(XDR *x, char *p, u_int n)
{
    Gen *g = static_cast<Gen *>(x->x_private);
    size_t w = (n + 3) / 4;
    // Refused as a whole before the budget is touched, so an opaque is never handed out in part.
    if (w > g->budget)
        return FALSE;
    g->budget -= w;
    bool padding = g->pad_after != 0 && n == g->pad_after;
    // Data bytes are letters and never zero: a decoded XDR string is measured up to its first zero
    // when it is encoded again, so a zero inside it would shorten it.
    for (u_int i = 0; i < n; i++)
        p[i] = padding ? 0 : (char)('a' + g->letter++ % 26);
    g->pad_after = (padding || n % 4 == 0) ? 0 : 4 - n % 4;
    return TRUE;
}

// The stream is only read from, so the writing and positioning entries report failure or a fixed
// answer instead of being null pointers.
bool_t gen_putlong(XDR *, const long *) { return FALSE; }
bool_t gen_putbytes(XDR *, const char *, u_int) { return FALSE; }
u_int gen_getpostn(XDR *) { return 0; }
bool_t gen_setpostn(XDR *, u_int) { return FALSE; }
// A null answer tells a generated routine that no direct buffer is available, so it falls back to
// reading item by item and each word passes through gen_getlong.
int32_t *gen_inline(XDR *, u_int) { return nullptr; }
void gen_destroy(XDR *) {}
bool_t gen_control(XDR *, int, void *) { return FALSE; }

// The entries are matched by position, so their order must follow the library's declaration of
// xdr_ops.
const XDR::xdr_ops kGenOps = {gen_getlong,  gen_putlong, gen_getbytes, gen_putbytes, gen_getpostn,
                              gen_setpostn, gen_inline,  gen_destroy,  gen_control};

/* Generates a T from `forced` then pseudo-random words; false if the
 * generated value is not codable (the record is released either way). */
template <typename T>
bool round_trip(bool_t (*proc)(XDR *, T *), std::vector<uint32_t> forced, uint64_t seed,
                std::string *failure)
{
    // The multiplier spreads neighbouring seeds apart, and the 1 keeps seed 0 from starting at
    // zero. The budget of 4096 words is 16384 bytes at most, which fits the 64 KiB buffer in
    // encode; a much larger budget would make good records fail there.
    Gen g{seed * 0x9E3779B97F4A7C15ULL + 1, forced, 0, 4096, 0, 0};
    XDR x;
    memset(&x, 0, sizeof x);
    // In decoding mode the routine under test itself builds the record, asking gen_getlong and
    // gen_getbytes for each part.
    x.x_op = XDR_DECODE;
    x.x_ops = &kGenOps;
    x.x_private = &g;

    T made;
    memset(&made, 0, sizeof made);
    // Failing here is normal: the random words ran into a value with no arm or the budget ran out.
    // The caller counts how many seeds got through.
    if (!proc(&x, &made)) {
        release(proc, &made);
        return false;
    }
    Bytes first, second;
    T back;
    memset(&back, 0, sizeof back);
    size_t used = 0;
    // Each step runs only if those before it worked, so *failure names the first one that broke.
    // It is left alone on success, so the caller has to pass it in empty.
    if (!encode(proc, &made, &first))
        *failure = "the generated value does not encode";
    else if (!decode(proc, first, &back, &used))
        *failure = "its encoding does not decode" + dump(first);
    else if (used != first.size())
        *failure = "decoding stopped short" + dump(first);
    else if (!encode(proc, &back, &second))
        *failure = "the decoded value does not encode" + dump(first);
    else if (first != second)
        *failure = SameBytes(second, first).message();
    // Both records were allocated by decoding, the first from the generating stream, so both may
    // go to xdr_free; back is still all zeros if its decoding was never reached.
    release(proc, &made);
    release(proc, &back);
    // True says only that a record could be generated. Whether it survived the trip is told by
    // *failure.
    return true;
}

// Operation numbers run without gaps from 3 up to last, and the illegal operation stands apart at
// 10044. With OP_COPY_STATUS, 63, that gives 62 operations.
std::vector<uint32_t> all_operations(uint32_t last)
{
    std::vector<uint32_t> ops;
    for (uint32_t op = 3; op <= last; op++)
        ops.push_back(op);
    ops.push_back(10044);
    return ops;
}

// A multiple of six, so each of the six statuses in the result test gets 16 seeds, and the two
// callback statuses get 48 each.
const int kSeeds = 96;

TEST(RoundTrip, EveryArgumentArm)
{
    for (uint32_t op : all_operations(OP_COPY_STATUS)) {
        SCOPED_TRACE("operation " + std::to_string(op));
        int coded = 0;
        for (int seed = 0; seed < kSeeds; seed++) {
            std::string failure;
            // Only the operation is forced; the rest of the argument is random.
            if (round_trip(xdr_nfs_argop4, {op}, seed, &failure)) {
                coded++;
                EXPECT_EQ(failure, "") << "seed " << seed;
            }
        }
        // Without this an arm whose seeds were all discarded would pass without having been tried.
        EXPECT_GT(coded, 0) << "no generated argument of this operation could be coded";
    }
}

TEST(RoundTrip, EveryResultArmWithSuccessAndErrorStatus)
{
    /* Statuses that select the result arms: OK, a plain error, and the
     * errors that carry a body in some results (LOCK, SETCLIENTID,
     * GETDEVICEINFO, LAYOUTGET). */
    const uint32_t statuses[] = {NFS4_OK,          NFS4ERR_DELAY,
                                 NFS4ERR_DENIED,   NFS4ERR_CLID_INUSE,
                                 NFS4ERR_TOOSMALL, NFS4ERR_LAYOUTTRYLATER};
    for (uint32_t op : all_operations(OP_COPY_STATUS)) {
        SCOPED_TRACE("operation " + std::to_string(op));
        int coded_ok = 0, coded_error = 0;
        for (int seed = 0; seed < kSeeds; seed++) {
            // The statuses take turns: seed 0 gives NFS4_OK, seed 1 NFS4ERR_DELAY, and seed 6
            // starts over.
            uint32_t status = statuses[seed % 6];
            std::string failure;
            // The result's status is the second word on the wire, right after the operation, so
            // two forced words choose the arm inside the arm.
            if (round_trip(xdr_nfs_resop4, {op, status}, seed, &failure)) {
                (status == (uint32_t)NFS4_OK ? coded_ok : coded_error)++;
                EXPECT_EQ(failure, "") << "seed " << seed << " status " << status;
            }
        }
        // Counted apart, because the success body is the harder one to generate and would
        // otherwise be hidden by the bodiless errors.
        EXPECT_GT(coded_ok, 0);
        EXPECT_GT(coded_error, 0);
    }
}

TEST(RoundTrip, EveryCallbackArm)
{
    for (uint32_t op : all_operations(OP_CB_COPY)) {
        SCOPED_TRACE("callback operation " + std::to_string(op));
        int args = 0, results = 0;
        for (int seed = 0; seed < kSeeds; seed++) {
            std::string failure;
            if (round_trip(xdr_nfs_cb_argop4, {op}, seed, &failure)) {
                args++;
                EXPECT_EQ(failure, "") << "argument, seed " << seed;
            }
            // round_trip does not clear the text, so a failed argument would be reported again for
            // the result.
            failure.clear();
            // Odd seeds give the error status and even ones success, so both forms of each
            // callback result are tried.
            if (round_trip(xdr_nfs_cb_resop4, {op, (uint32_t)(seed % 2 ? NFS4ERR_DELAY : NFS4_OK)},
                           seed, &failure)) {
                results++;
                EXPECT_EQ(failure, "") << "result, seed " << seed;
            }
        }
        EXPECT_GT(args, 0);
        EXPECT_GT(results, 0);
    }
}

/* The arms outside the enumerations stay refused whatever follows them. */
TEST(RoundTrip, NumbersOutsideTheUnionsNeverDecode)
{
    // The numbers on both sides of each valid range, and -1 as the largest unsigned word.
    for (uint32_t op : {0u, 1u, 2u, 64u, 65u, 10043u, 10045u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("operation " + std::to_string(op));
        for (int seed = 0; seed < 8; seed++) {
            std::string failure;
            // Here false is what is wanted: the record could not even be generated, because the
            // decoder refused the discriminant. The seeds vary what would have followed.
            EXPECT_FALSE(round_trip(xdr_nfs_argop4, {op}, seed, &failure));
            EXPECT_FALSE(round_trip(xdr_nfs_resop4, {op, 0}, seed, &failure));
        }
    }
    // Callback operations stop earlier, so 16 is already outside their range while it is a valid
    // number for ordinary operations.
    for (uint32_t op : {0u, 2u, 16u, 10043u})
        for (int seed = 0; seed < 8; seed++) {
            std::string failure;
            EXPECT_FALSE(round_trip(xdr_nfs_cb_argop4, {op}, seed, &failure));
            EXPECT_FALSE(round_trip(xdr_nfs_cb_resop4, {op, 0}, seed, &failure));
        }
}

} /* namespace */
