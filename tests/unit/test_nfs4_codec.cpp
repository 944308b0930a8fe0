/*
 * The codec's hand-written part. The in-place encoder against the generated
 * routine: every request of the request table and every argument shape the
 * plugin sends (empty, longest allowed, over the limit, each union arm the
 * writers take or leave), in memory streams of the request's size and
 * less, through xdr_sizeof, and in a record stream whose fragment ends fall
 * inside the operations. Then the big-endian reader of attribute values.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "encode_streams.h"
#include "nfs4_codec.h"
#include "request_table.h"
#include "wire_bytes.h"

namespace {

// Both encoders share one function type, so each helper below can run either of them through the
// same stream code, and a difference in outcome points at the encoder.
const args_encoder_t kInPlace = nfs4_encode_compound_args;
const args_encoder_t kGenerated = xdr_COMPOUND4args;

/* The result and the bytes of one encoder in one stream (encode_streams.h). */
struct Encoded {
    bool ok;
    Bytes bytes;
};

// Copies the bytes into a vector before encoded_free, since e.bytes points at memory which that
// call gives up. The caller's encoded_t holds a stale pointer afterwards, so it is passed straight
// in as a temporary.
Encoded taken(encoded_t e)
{
    Encoded out = {e.ok, Bytes(e.bytes, e.bytes + e.len)};
    encoded_free(&e);
    return out;
}

Encoded in_memory(args_encoder_t enc, COMPOUND4args *args, size_t room)
{
    return taken(encode_in_memory(enc, args, room));
}

// lead counts the 32-bit words put into the stream ahead of the request. Raising it by one moves
// the request four bytes against the fragment ends.
Encoded in_records(args_encoder_t enc, COMPOUND4args *args, u_int lead)
{
    return taken(encode_in_records(enc, args, lead));
}

/* Larger than any request here: two items of NFS4_RECORD_MAX bytes. */
const size_t kRoom = 2 * NFS4_RECORD_MAX + 4096;

/*
 * The in-place encoder agrees with the generated routine on `args`: both
 * write it (the same bytes) or both refuse it, in every room; the sizing
 * stream counts the same; a record stream carries the same bytes wherever
 * its fragments end.
 */
void expect_same_as_generated(COMPOUND4args *args, bool writable)
{
    // The generated routine runs first and in ample room, so its result depends on the value
    // alone. The rest of the function measures against this one encoding.
    Encoded want = in_memory(kGenerated, args, kRoom);
    // Checks the row before the encoder: a shape marked writable that the generated routine
    // refuses, or the reverse, stops here instead of comparing two equal but unexpected results.
    ASSERT_EQ(want.ok, writable) << "the generated routine, which the row describes";
    Encoded got = in_memory(kInPlace, args, kRoom);
    ASSERT_EQ(got.ok, want.ok);
    // After a refusal the bytes are whatever was written before the encoder gave up, so they are
    // compared only when both succeeded.
    if (want.ok) {
        EXPECT_TRUE(SameBytes(got.bytes, want.bytes));
    }
    // xdr_sizeof returns 0 when the routine fails, so a refused request has to give 0 from both,
    // and a writable one the same byte count.
    EXPECT_EQ(xdr_sizeof((xdrproc_t)kInPlace, args), xdr_sizeof((xdrproc_t)kGenerated, args));

    // A refused request has no meaningful length; 0 stands in for it, and the sampled rooms below
    // then shrink to 0, 4 and 64 with some repeats.
    size_t len = want.ok ? want.bytes.size() : 0;
    std::vector<size_t> rooms;
    // Up to 1024 bytes each possible room and lead is tried. Longer requests get a sample, because
    // the work grows with the square of the length.
    bool short_request = want.ok && len <= 1024;
    if (short_request) {
        // The bound is inclusive: the last room is the exact fit, the one case in this loop that
        // has to succeed. A request of 40 bytes is tried in 41 rooms.
        for (size_t room = 0; room <= len; room++)
            rooms.push_back(room);
    } else {
        // The guards keep the unsigned subtractions from wrapping on a short or zero length. For
        // 5000 bytes the rooms are 0, 4, 64, 2500, 4996, 4999 and 5000.
        rooms = {0, 4, 64, len / 2, len > 4 ? len - 4 : 0, len > 0 ? len - 1 : 0, len};
    }
    for (size_t room : rooms) {
        Encoded cut = in_memory(kInPlace, args, room);
        // Success must depend on the room exactly: with a length of 40, room 39 fails and room 40
        // succeeds. A value that is refused in ample room stays refused in each of them.
        EXPECT_EQ(cut.ok, want.ok && room >= len) << "in " << room << " bytes of " << len;
        if (cut.ok) {
            EXPECT_TRUE(SameBytes(cut.bytes, want.bytes)) << "in " << room << " bytes";
        }
    }

    // With four bytes to a word, ENCODE_FRAGMENT_SIZE / 8 words is half a fragment, so a long
    // request starts at the front, one word in, and in the middle.
    std::vector<u_int> leads = {0, 1, ENCODE_FRAGMENT_SIZE / 8};
    if (short_request) {
        leads.clear();
        // ENCODE_FRAGMENT_SIZE / 4 words make one fragment's length, so these leads shift a short
        // request through every word offset and its operations meet the fragment end at each of
        // their words.
        for (u_int lead = 0; lead < ENCODE_FRAGMENT_SIZE / 4; lead++)
            leads.push_back(lead);
    }
    for (u_int lead : leads) {
        // Both encoders get the same lead, so the fragments fall alike and the whole record output
        // can be compared byte for byte.
        Encoded rec_want = in_records(kGenerated, args, lead);
        Encoded rec_got = in_records(kInPlace, args, lead);
        EXPECT_EQ(rec_got.ok, rec_want.ok) << lead << " words before";
        // The generated routine is held to its own memory result as well: a record stream flushes
        // and goes on, so a refusal there should come from the value and not from lack of room.
        EXPECT_EQ(rec_want.ok, want.ok) << lead << " words before";
        if (rec_want.ok) {
            EXPECT_TRUE(SameBytes(rec_got.bytes, rec_want.bytes)) << lead << " words before";
        }
    }
}

class EveryRequest : public ::testing::TestWithParam<RequestRow> {};

// Req lives in the test body because r.args points into storage that r keeps; it has to outlast
// each encoding. Every row of the request table is expected to be writable.
TEST_P(EveryRequest, InPlaceBytesAreTheGeneratedRoutines)
{
    Req r;
    GetParam().build(r);
    expect_same_as_generated(&r.args, true);
}

// The names become parts of the test names, so googletest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codec, EveryRequest,
                         ::testing::ValuesIn(kRequests, kRequests + kRequestCount),
                         [](const ::testing::TestParamInfo<RequestRow> &i) {
                             return std::string(i.param.name);
                         });

/* ------------------------------------------------------------------------
 * The shapes of the plugin's arguments beyond the table's requests.
 */
struct ShapeRow {
    const char *name;
    // A plain function pointer, so the lambdas in the table can capture nothing and put all they
    // allocate into the Req.
    void (*build)(Req &);
    bool writable; /* false: both encoders refuse it */
};
// Googletest finds this by the argument's namespace and prints the row's name in failures instead
// of a dump of its raw bytes.
void PrintTo(const ShapeRow &r, std::ostream *os) { *os << r.name; }

/* A field the wire may fill with any number, set as that number. */
template <typename E> void set_wire(E *field, int32_t value)
{
    static_assert(sizeof(E) == sizeof value, "XDR enumerations are 32-bit");
    // Copied as bytes, since converting a number outside an enumeration's range to that type is
    // undefined in C++. The rows need such numbers to reach the default and refusing arms.
    memcpy(field, &value, sizeof value);
}

std::string bytes_of(size_t n, char c) { return std::string(n, c); }

/* A mask of n words, kept by r. */
bitmap4 mask_of(Req &r, size_t n)
{
    // The four bytes of each word differ, so a swapped byte order would show in the comparison.
    // The mask points into r.masks and is valid only as long as r.
    r.masks.emplace_back(n, 0x01020304u);
    bitmap4 m;
    m.bitmap4_len = (u_int)n;
    m.bitmap4_val = r.masks.back().data();
    return m;
}

/* Attribute values of n bytes, kept by r. */
attrlist4 vals_of(Req &r, size_t n)
{
    r.blobs.emplace_back(n, 0x5a);
    attrlist4 a;
    a.attrlist4_len = (u_int)n;
    a.attrlist4_val = (char *)r.blobs.back().data();
    return a;
}

// Fills the mask and values and hands back the arguments, so a row can go on to set the stateid.
// The rows finish with such a reference before they add the next operation.
SETATTR4args &setattr_of(Req &r, const bitmap4 &mask, const attrlist4 &vals)
{
    SETATTR4args &a = r.op(OP_SETATTR).nfs_argop4_u.opsetattr;
    a.obj_attributes.attrmask = mask;
    a.obj_attributes.attr_vals = vals;
    return a;
}

// Spells n bytes as hex: whole words first, then two digits for each byte left over. For n = 5
// that is ABCDEF01 and 77; for n = 127 it is 31 words and 777777.
nfs_fh4 fh_of(Req &r, size_t n)
{
    return r.fh(words("ABCDEF01", (int)(n / 4)) + std::string(n % 4 * 2, '7'));
}

// Fills in an OPEN with a CLAIM_NULL name and a create part. The create part is set even for
// OPEN4_NOCREATE, where the encoders have to leave it out of the bytes.
OPEN4args &open_of(Req &r, opentype4 type, createmode4 mode)
{
    OPEN4args &o = r.op(OP_OPEN).nfs_argop4_u.opopen;
    o.seqid = 9;
    o.share_access = OPEN4_SHARE_ACCESS_READ;
    o.owner.clientid = 0x0102030405060708ULL;
    // Three bytes of owner leave one byte of padding, so the fields after it depend on the padding
    // being written.
    o.owner.owner.owner_len = 3;
    o.owner.owner.owner_val = r.cstr("own");
    o.openhow.opentype = type;
    o.openhow.openflag4_u.how.mode = mode;
    // The verifier and the attributes share one union, so only the arm that mode selects is
    // filled. EXCLUSIVE4_1 lands in the else branch and its row overwrites the union afterwards.
    if (mode == EXCLUSIVE4) {
        memcpy(o.openhow.openflag4_u.how.createhow4_u.createverf, "exclverf", 8);
    } else {
        fattr4 &a = o.openhow.openflag4_u.how.createhow4_u.createattrs;
        // Bit 0x2 of word 1 is the mode attribute, and its value 0x1E4 is octal 744. The trailing
        // zero word is counted and must be encoded too.
        a.attrmask = r.mask({0, 0x2, 0});
        a.attr_vals = r.vals("000001E4");
    }
    o.claim.claim = CLAIM_NULL;
    o.claim.open_claim4_u.file = r.str("new.vmdk");
    return o;
}

netloc4 url(Req &r, const char *u)
{
    netloc4 l = r.name(u);
    // Only the type is changed: the name and URL arms are the same string type in one union, so
    // the text set by r.name is read through nl_url.
    l.nl_type = NL4_URL;
    return l;
}

COPY4args &copy_of(Req &r, std::vector<netloc4> sources)
{
    COPY4args &c = r.op(OP_COPY).nfs_argop4_u.opcopy;
    // The low word of this offset is zero, so a 64-bit value cut to 32 bits would come out as 0
    // and be noticed.
    c.ca_src_offset = 0x100000000ULL;
    c.ca_dst_offset = 2;
    c.ca_count = 0xFEDCBA9876543210ULL;
    c.ca_flags = 4;
    c.ca_destination = r.str("dst.vmdk");
    // The sources are moved into r.locs first and then measured there, because the moved-from
    // parameter no longer has a defined length. An empty list gives a count of 0.
    r.locs.push_back(std::move(sources));
    c.ca_source_server.ca_source_server_len = (u_int)r.locs.back().size();
    c.ca_source_server.ca_source_server_val = r.locs.back().data();
    return c;
}

SETCLIENTID4args &setclientid_of(Req &r, const std::string &name, const char *netid,
                                 const char *addr)
{
    SETCLIENTID4args &s = r.op(OP_SETCLIENTID).nfs_argop4_u.opsetclientid;
    memcpy(s.client.verifier, "verifier", 8);
    // The id travels with an explicit length, while the netid and address are C strings whose
    // length the encoders have to find themselves.
    s.client.id.id_len = (u_int)name.size();
    s.client.id.id_val = r.cstr(name.c_str());
    s.callback.cb_program = 0x40000000;
    s.callback.cb_location.na_r_netid = r.cstr(netid);
    s.callback.cb_location.na_r_addr = r.cstr(addr);
    s.callback_ident = 7;
    return s;
}

// Rows come in groups: a shape at its limit is writable, and the same shape one element or byte
// over it is refused. The last column is checked against the generated routine before the in-place
// encoder is judged.
const ShapeRow kShapes[] = {
    {"NoOperationsAndAnEmptyTag", [](Req &r) { r.finish(""); }, true},
    {"TagOfTheLimit",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.finish(bytes_of(NFS4_RECORD_MAX, 't').c_str());
     },
     true},
    {"TagOverTheLimit",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.finish(bytes_of(NFS4_RECORD_MAX + 1, 't').c_str());
     },
     false},
    {"HandlesOfEveryPaddingUpToTheLimit",
     [](Req &r) {
         // Lengths 0 to 5 give every remainder by four: 1 needs three bytes of padding, 2 needs
         // two, 3 needs one, and 4 needs none. 127 and NFS4_FHSIZE sit at the upper end.
         for (size_t n : {0, 1, 2, 3, 4, 5, 127, NFS4_FHSIZE})
             r.op(OP_PUTFH).nfs_argop4_u.opputfh.object = fh_of(r, n);
         r.finish("PUTFH");
     },
     true},
    {"HandleOverTheLimit",
     [](Req &r) {
         r.op(OP_PUTFH).nfs_argop4_u.opputfh.object = fh_of(r, NFS4_FHSIZE + 1);
         r.finish("T");
     },
     false},
    {"NamesOfEveryPadding",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         // Dots are ordinary names to the codec; they must pass through unchanged like the rest.
         for (const char *n : {"", "a", "ab", "abc", "abcd", "..", "."})
             r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str(n);
         r.finish("MOUNT");
     },
     true},
    /* The longest path the plugin sends: 49 components. */
    {"FortyNineLookups",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         for (int i = 0; i < 49; i++)
             r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str(std::to_string(i).c_str());
         // The mask asks for size, space_used and space_reserve, one bit in each of three words.
         r.op(OP_GETATTR).nfs_argop4_u.opgetattr.attr_request = r.mask({0x10, 0x2000, 0x2000});
         r.finish("XSTAT");
     },
     true},
    {"NameOfTheLimit",
     [](Req &r) {
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname =
             r.str(bytes_of(NFS4_RECORD_MAX, 'n').c_str());
         // The operation after the longest name shows that the stream stands at the right position
         // once the large copy is done.
         r.op(OP_GETFH);
         r.finish("T");
     },
     true},
    {"NameOverTheLimit",
     [](Req &r) {
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname =
             r.str(bytes_of(NFS4_RECORD_MAX + 1, 'n').c_str());
         r.finish("T");
     },
     false},
    {"MasksEmptyAndOfTheLimit",
     [](Req &r) {
         r.op(OP_GETATTR).nfs_argop4_u.opgetattr.attr_request = r.mask({});
         r.op(OP_GETATTR).nfs_argop4_u.opgetattr.attr_request = mask_of(r, NFS4_ARRAY_MAX);
         r.finish("GETATTR");
     },
     true},
    {"MaskOverTheLimit",
     [](Req &r) {
         r.op(OP_GETATTR).nfs_argop4_u.opgetattr.attr_request = mask_of(r, NFS4_ARRAY_MAX + 1);
         r.finish("T");
     },
     false},
    {"SetattrEmptyOddAndLongestValues",
     [](Req &r) {
         setattr_of(r, r.mask({}), r.vals(""));
         // Five bytes of values need three of padding. They claim a string of 15 bytes and carry
         // one, which must not matter: the codec treats attribute values as opaque.
         setattr_of(r, r.mask({0, 0x30}), r.vals("0000000F 61")).stateid = sid(0xFFFFFFFF, 0xF0);
         setattr_of(r, r.mask({0, 0x30}), vals_of(r, NFS4_RECORD_MAX));
         r.finish("SETATTR");
     },
     true},
    {"SetattrValuesOverTheLimit",
     [](Req &r) {
         setattr_of(r, r.mask({0, 0x30}), vals_of(r, NFS4_RECORD_MAX + 1));
         r.finish("T");
     },
     false},
    {"SetattrMaskOverTheLimit",
     [](Req &r) {
         // The values are valid here, so the refusal has to come from the mask, which is written
         // before them.
         setattr_of(r, mask_of(r, NFS4_ARRAY_MAX + 1), r.vals("00000001"));
         r.finish("T");
     },
     false},
    {"SetclientidNameOfTheLimitIpv6Callback",
     [](Req &r) {
         // The client name is bounded by NFS4_OPAQUE_LIMIT, the callback address by
         // NFS4_RECORD_MAX; the rows below go past each limit separately.
         setclientid_of(r, bytes_of(NFS4_OPAQUE_LIMIT, 'c'), "tcp6", "fd00::5.3.232");
         r.finish("SETCLIENTID");
     },
     true},
    {"SetclientidEmptyStrings",
     [](Req &r) {
         setclientid_of(r, "", "", "");
         r.finish("SETCLIENTID");
     },
     true},
    {"SetclientidNameOverTheLimit",
     [](Req &r) {
         setclientid_of(r, bytes_of(NFS4_OPAQUE_LIMIT + 1, 'c'), "tcp", "127.0.0.1.0.0");
         r.finish("T");
     },
     false},
    {"SetclientidAddressOverTheLimit",
     [](Req &r) {
         setclientid_of(r, "c", "tcp", bytes_of(NFS4_RECORD_MAX + 1, '1').c_str());
         r.finish("T");
     },
     false},
    {"OpenEveryCreateForm",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         open_of(r, OPEN4_CREATE, UNCHECKED4);
         open_of(r, OPEN4_CREATE, GUARDED4);
         open_of(r, OPEN4_CREATE, EXCLUSIVE4);
         open_of(r, OPEN4_NOCREATE, UNCHECKED4);
         /* Any other opentype takes the default arm: no create mode follows. */
         set_wire(&open_of(r, OPEN4_NOCREATE, GUARDED4).openhow.opentype, 7);
         r.op(OP_GETFH);
         r.finish("PRE_COPY_STEP1");
     },
     true},
    {"OpenOwnerOfTheLimitAndEmptyName",
     [](Req &r) {
         OPEN4args &o = open_of(r, OPEN4_CREATE, GUARDED4);
         // Length and pointer are set together; leaving the old length of 3 would send only the
         // start of the long owner.
         o.owner.owner.owner_len = NFS4_OPAQUE_LIMIT;
         o.owner.owner.owner_val = r.cstr(bytes_of(NFS4_OPAQUE_LIMIT, 'o').c_str());
         o.claim.open_claim4_u.file = r.str("");
         r.finish("PRE_COPY_STEP1");
     },
     true},
    {"OpenOwnerOverTheLimit",
     [](Req &r) {
         OPEN4args &o = open_of(r, OPEN4_CREATE, GUARDED4);
         o.owner.owner.owner_len = NFS4_OPAQUE_LIMIT + 1;
         o.owner.owner.owner_val = r.cstr(bytes_of(NFS4_OPAQUE_LIMIT + 1, 'o').c_str());
         r.finish("T");
     },
     false},
    {"OpenCreateValuesOverTheLimit",
     [](Req &r) {
         open_of(r, OPEN4_CREATE, UNCHECKED4)
             .openhow.openflag4_u.how.createhow4_u.createattrs.attr_vals =
             vals_of(r, NFS4_RECORD_MAX + 1);
         r.finish("T");
     },
     false},
    {"OpenNameOverTheLimit",
     [](Req &r) {
         open_of(r, OPEN4_CREATE, GUARDED4).claim.open_claim4_u.file =
             r.str(bytes_of(NFS4_RECORD_MAX + 1, 'f').c_str());
         r.finish("T");
     },
     false},
    /* Forms no writer takes, between operations the writers take. */
    {"OpenFormsOfTheGeneratedRoutine",
     [](Req &r) {
         r.op(OP_PUTFH).nfs_argop4_u.opputfh.object = fh_of(r, 5);
         // Only the claim number changes. The union still holds the file name from open_of, and
         // both encoders have to treat that storage alike.
         open_of(r, OPEN4_NOCREATE, UNCHECKED4).claim.claim = CLAIM_FH;
         open_of(r, OPEN4_NOCREATE, UNCHECKED4).claim.claim = CLAIM_PREVIOUS;
         // EXCLUSIVE4_1 carries a verifier and attributes together. open_of has filled createattrs
         // in the same union, so all of ch_createboth is written after that call.
         OPEN4args &o = open_of(r, OPEN4_CREATE, EXCLUSIVE4_1);
         creatverfattr &both = o.openhow.openflag4_u.how.createhow4_u.ch_createboth;
         memcpy(both.cva_verf, "verifier", 8);
         both.cva_attrs.attrmask = r.mask({0, 0x2});
         both.cva_attrs.attr_vals = r.vals("000001E4");
         r.op(OP_GETFH);
         r.finish("T");
     },
     true},
    {"OpenCreateModeOfNoArm",
     [](Req &r) {
         // The create modes with an arm are 0 to 3, so 4 leaves the union with nothing to encode
         // and both encoders must fail.
         set_wire(&open_of(r, OPEN4_CREATE, GUARDED4).openhow.openflag4_u.how.mode, 4);
         r.finish("T");
     },
     false},
    /* As the clone sends it: no destination name, no sources, either flag. */
    {"CopyOfTheClone",
     [](Req &r) {
         for (uint32_t flags : {4u, 5u}) {
             COPY4args &c = r.op(OP_COPY).nfs_argop4_u.opcopy;
             c.ca_flags = flags;
         }
         r.finish("COPY");
     },
     true},
    {"CopyWithEverySourceKind",
     [](Req &r) {
         copy_of(r, {r.name("filer"), url(r, "nfs://filer/vol"), r.addr("tcp", "10.0.0.1.8.1"),
                     r.addr("tcp6", "fd00::1.8.1"), r.name(""), r.addr("", "")});
         r.finish("COPY");
     },
     true},
    {"CopySourceOfNoKind",
     [](Req &r) {
         netloc4 odd = r.name("x");
         set_wire(&odd.nl_type, 4);
         // The bad source comes second, so the refusal happens after the count and a good source
         // have already been written.
         copy_of(r, {r.name("filer"), odd});
         r.finish("T");
     },
     false},
    {"CopySourceNameOverTheLimit",
     [](Req &r) {
         copy_of(r, {r.addr("tcp", "10.0.0.1.8.1"),
                     url(r, bytes_of(NFS4_RECORD_MAX + 1, 'u').c_str())});
         r.finish("T");
     },
     false},
    {"CopyDestinationOverTheLimit",
     [](Req &r) {
         copy_of(r, {}).ca_destination = r.str(bytes_of(NFS4_RECORD_MAX + 1, 'd').c_str());
         r.finish("T");
     },
     false},
    {"NoticesOfEveryKind",
     [](Req &r) {
         // Two operations with four locations each make eight in one request, so each location is
         // followed by another operation whose start depends on its length.
         for (nfs_opnum4 op : {OP_COPY_NOTIFY, OP_COPY_REVOKE}) {
             for (netloc4 l : {r.addr("tcp", "10.20.30.40.0.0"), r.addr("tcp6", "fd00::5.0.0"),
                               r.name("appliance-b"), url(r, "nfs://b/")}) {
                 nfs_argop4 &a = r.op(op);
                 if (op == OP_COPY_NOTIFY)
                     a.nfs_argop4_u.opcopy_notify.cna_dest_server = l;
                 else
                     a.nfs_argop4_u.opcopy_revoke.cra_dest_server = l;
             }
         }
         r.finish("COPY_NOTIFY");
     },
     true},
    {"NoticeAddressOverTheLimit",
     [](Req &r) {
         r.op(OP_COPY_NOTIFY).nfs_argop4_u.opcopy_notify.cna_dest_server =
             r.addr("tcp", bytes_of(NFS4_RECORD_MAX + 1, '1').c_str());
         r.finish("T");
     },
     false},
    {"StateidsAndNumbersAtTheirExtremes",
     [](Req &r) {
         // Values with the top bit set would show a sign extension or a narrowing on the way
         // through the XDR integer calls.
         CLOSE4args &c = r.op(OP_CLOSE).nfs_argop4_u.opclose;
         c.seqid = 0xFFFFFFFF;
         c.open_stateid = sid(0xFFFFFFFF, 0xF4);
         OPEN_CONFIRM4args &oc = r.op(OP_OPEN_CONFIRM).nfs_argop4_u.opopen_confirm;
         oc.open_stateid = sid(0x80000000, 0x80);
         oc.seqid = 0xFFFFFFFE;
         r.op(OP_DELEGRETURN).nfs_argop4_u.opdelegreturn.deleg_stateid = sid(0, 0);
         r.op(OP_COPY_STATUS).nfs_argop4_u.opcopy_status.csa_stateid = sid(1, 0xFF);
         r.op(OP_COPY_ABORT).nfs_argop4_u.opcopy_abort.caa_state_id = sid(2, 0x7F);
         r.op(OP_RENEW).nfs_argop4_u.oprenew.clientid = 0xFFFFFFFFFFFFFFFFULL;
         SETCLIENTID_CONFIRM4args &scc =
             r.op(OP_SETCLIENTID_CONFIRM).nfs_argop4_u.opsetclientid_confirm;
         scc.clientid = 0x8000000000000001ULL;
         // The verifier has zero bytes inside, so it is copied by its fixed size; a string copy
         // would end after the first byte.
         memcpy(scc.setclientid_confirm, "\xFF\x00\xFF\x00\xFF\x00\xFF\x00", 8);
         r.finish("T");
     },
     true},
    {"SavedHandlesAndOperationsOfTheGeneratedRoutine",
     [](Req &r) {
         // Operations with and without a body alternate, so a wrong position after one of them
         // spoils the bytes of the next.
         r.op(OP_PUTROOTFH);
         r.op(OP_SAVEFH);
         r.op(OP_ACCESS).nfs_argop4_u.opaccess.access = ACCESS4_READ;
         r.op(OP_RESTOREFH);
         r.op(OP_LOOKUPP);
         r.op(OP_REMOVE).nfs_argop4_u.opremove.target = r.str("gone");
         r.op(OP_GETFH);
         r.finish("MIX");
     },
     true},
};

class EveryShape : public ::testing::TestWithParam<ShapeRow> {};

TEST_P(EveryShape, InPlaceBytesAndRefusalsAreTheGeneratedRoutines)
{
    Req r;
    GetParam().build(r);
    expect_same_as_generated(&r.args, GetParam().writable);
}

INSTANTIATE_TEST_SUITE_P(Codec, EveryShape, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeRow> &i) {
                             return std::string(i.param.name);
                         });

/* Other directions are the generated routine's: a request decodes through it. */
TEST(InPlaceargs_encoder_t, DecodesAsTheGeneratedRoutine)
{
    Req r;
    kRequests[0].build(r);
    Bytes wire = hex(kRequests[0].bytes);
    COMPOUND4args back;
    // An XDR decoder allocates where it finds a null pointer and writes through one that is not
    // null, so the record has to start as zeros.
    memset(&back, 0, sizeof back);
    XDR x;
    xdrmem_create(&x, (char *)wire.data(), (u_int)wire.size(), XDR_DECODE);
    ASSERT_TRUE(nfs4_encode_compound_args(&x, &back));
    // The position must reach the end of the wire bytes; a decoder that stopped early could still
    // return true.
    EXPECT_EQ(xdr_getpos(&x), wire.size());
    xdr_destroy(&x);
    EXPECT_TRUE(SameBytes(in_memory(kInPlace, &back, kRoom).bytes, wire));
    // The strings and arrays in back were allocated while decoding, so xdr_free walks the record
    // with the generated routine to release them.
    xdr_free((xdrproc_t)xdr_COMPOUND4args, (char *)&back);
}

/* ------------------------------------------------------------------------
 * decode_charstream_to_inttype
 */
TEST(DecodeCharstream, UnsignedBigEndianOfTheGivenLength)
{
    // Length 0 must give 0 without looking at the byte there, and the rows with the high bit set
    // must not be sign-extended: FFFFFFFE over four bytes is 4294967294.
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
        EXPECT_EQ(decode_charstream_to_inttype((const char *)b.data(), r.length), r.value);
    }
}

TEST(DecodeCharstreamDeathTest, LengthAboveEightIsAnInternalError)
{
    // The threadsafe style runs the test binary afresh for the dying statement instead of going on
    // in a forked copy of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nine bytes are really there, so the call dies on the length check and not by reading past
    // the buffer.
    char buf[9] = {0};
    EXPECT_DEATH(decode_charstream_to_inttype(buf, 9),
                 "assertion \"length <= 8\" failed: file \"nfs4/nfs4_codec\", line [0-9]+, "
                 "function: decode_charstream_to_inttype");
}

} /* namespace */
