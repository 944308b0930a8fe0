/*
 * The engine's NFSv4.0 operations against nfs-ganesha, each checked three
 * ways: the engine's result, the files on disk, and the exchange as tshark
 * dissects it (operations and key fields as sent, the peer's answer).
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "interop_fixture.h"
#include "plugin_util.h"

namespace interop {
namespace {

using Strings = std::vector<std::string>;

/* The calls in order, each named by its tag ("NULL" for procedure 0). */
Strings tags(const Decoded &d)
{
    Strings t;
    // The tests compare this list whole, so an extra, missing or reordered call shows as well as a
    // wrong one.
    for (const Exchange &ex : d.exchanges)
        t.push_back(ex.call.first("rpc.procedure") == "0" ? "NULL" : ex.call.first("nfs.tag"));
    return t;
}

/* The first exchange with this tag (a failure, and an empty one, when none). */
const Exchange &tagged(const Decoded &d, const std::string &tag)
{
    // Static, since a reference is returned. The reference to a found exchange points into d,
    // which has to outlive it.
    static const Exchange none;
    for (const Exchange &ex : d.exchanges)
        if (ex.call.first("nfs.tag") == tag)
            return ex;
    ADD_FAILURE() << "no exchange tagged " << tag;
    return none;
}

/* How tshark prints a 64-bit field and a run of bytes. */
std::string hex64(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string hex_bytes(const void *p, size_t n)
{
    // The bytes 0a ff give 0x0aff; the cast to unsigned char keeps ff from printing as ffffffff.
    std::string s = "0x";
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char *>(p)[i]);
        s += buf;
    }
    return s;
}

std::string hex32(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

/* An XDR string: big-endian length, the bytes, zero fill to four. */
std::string xdr_string(const std::string &s)
{
    std::string out;
    uint32_t len = htonl(static_cast<uint32_t>(s.size()));
    out.append(reinterpret_cast<const char *>(&len), 4);
    out += s;
    // The outer % 4 turns a fill of 4 into 0: five bytes get (4 - 1) % 4 = 3 zeros, four bytes get
    // (4 - 0) % 4 = 0.
    out.append((4 - s.size() % 4) % 4, '\0');
    return out;
}

// The status list of a compound that succeeded: the compound's own status and one for each
// operation, so n is the number of operations plus one.
Strings zeros(size_t n) { return Strings(n, "0"); }

/* A file below the export, made directly on disk. */
void make_file(const std::string &path, mode_t mode, const std::string &data, off_t size, uid_t uid,
               gid_t gid)
{
    // O_EXCL makes a leftover file from another test an error instead of reusing its contents and
    // owner.
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // A size beyond the data leaves a hole: 4096 bytes extended to 1 << 20 read as 1 MiB but need
    // not occupy it, so size and space used can differ.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    // open applies the umask to mode, so the exact bits are set again here.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
}

struct stat disk_stat(const std::string &path)
{
    struct stat st;
    // A failed stat is reported and leaves zeros, not stack contents, for the caller's checks.
    memset(&st, 0, sizeof st);
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

/* nfs4_getattr of a two-word mask, into buffers of the sizes the fix-up uses. */
struct Getattr {
    Getattr() = default;
    // attr points into this object's own mask and vals, so a copy would read and write the buffers
    // of the original.
    Getattr(const Getattr &) = delete;
    int run(nfs4_session_t *s, const std::string &path, uint32_t word0, uint32_t word1)
    {
        uint32_t want[2] = {word0, word1};
        bitmap4 bitmap = {2, want};
        // The bitmap holds attribute n in word n / 32 at bit n % 32: 0x30 in word1 asks for 36 and
        // 37. The 3 is the number of words in mask, so the two have to change together.
        return nfs4_getattr(s, path.c_str(), &bitmap, &attr, 3);
    }
    // Built from the length, since XDR values contain zero bytes that would end a C string.
    std::string values() const { return std::string(vals, attr.attr_vals.attrlist4_len); }

    uint32_t mask[3] = {};
    char vals[NFS4_GETATTR_MAXVALS] = {};
    fattr4 attr = {{0, mask}, {0, vals}};
};

/* ---- Connection and client identity ---------------------------------- */

using InteropConnection = InteropTest;

TEST_F(InteropConnection, NullThenSetClientIdAndConfirm)
{
    nfs4_session_t *s = connected();
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->ns_cl_fd, NFS4_NO_FD);
    ASSERT_EQ(nfs4_setupclient(s), 0);
    EXPECT_NE(s->clnt_id, 0u);

    struct sockaddr_in local;
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(s->ns_cl_fd, reinterpret_cast<struct sockaddr *>(&local), &len), 0);
    char local_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, local_text, sizeof local_text);

    Decoded d = finish_capture();
    // An ASSERT, because the indexes 0 to 2 below need exactly these exchanges.
    ASSERT_EQ(tags(d), (Strings{"NULL", "SETCLIENTID", "SETCLIENTID_CONFIRM"}));

    const Exchange &null = d.exchanges[0];
    EXPECT_EQ(null.call.first("rpc.auth.flavor"), "0")
        << "NULL goes with the library's null credentials";
    EXPECT_EQ(null.reply.first("rpc.replystat"), "0");
    EXPECT_EQ(null.reply.first("rpc.state_accept"), "0");

    const Exchange &set = d.exchanges[1];
    EXPECT_EQ(set.call.first("rpc.procedure"), "1");
    EXPECT_EQ(set.call.first("rpc.auth.flavor"), "1") << "AUTH_UNIX from here on";
    EXPECT_EQ(set.call.first("rpc.auth.uid"), std::to_string(geteuid()));
    EXPECT_EQ(set.call.first("nfs.minorversion"), "0");
    // Operation 35 is SETCLIENTID; 36 further down is its confirmation.
    EXPECT_EQ(opcodes(set.call), (Strings{"35"}));
    EXPECT_EQ(set.call.first("nfs.r_netid"), "tcp");
    EXPECT_EQ(set.call.first("nfs.r_addr"), std::string(local_text) + ".0.0");
    EXPECT_EQ(set.call.first("nfs.cb_program"), "0x00000000");
    EXPECT_EQ(set.call.first("nfs.callback.ident"), "0x00000000");
    /* The verifier: seven decimal digits of the time, then a zero byte. */
    std::string verifier = set.call.first("nfs.verifier4");
    // 0x and two digits for each of eight bytes make 18 characters. Positions 2, 4 and so on to 14
    // are the high halves of the first seven bytes, which are 3 in ASCII digits: 1234567 and a
    // zero byte read 0x3132333435363700.
    ASSERT_EQ(verifier.size(), 18u) << verifier;
    for (size_t i = 2; i < 16; i += 2)
        EXPECT_EQ(verifier[i], '3') << verifier;
    EXPECT_EQ(verifier.substr(16), "00");
    EXPECT_EQ(set.reply.all("nfs.nfsstat4"), zeros(2));
    EXPECT_EQ(set.reply.first("nfs.clientid"), hex64(s->clnt_id));
    EXPECT_EQ(set.reply.first("nfs.verifier4"),
              hex_bytes(s->clnt_verifier, sizeof s->clnt_verifier));

    /* The confirmation sends back exactly what the peer gave. */
    const Exchange &confirm = d.exchanges[2];
    EXPECT_EQ(opcodes(confirm.call), (Strings{"36"}));
    EXPECT_EQ(confirm.call.first("nfs.clientid"), set.reply.first("nfs.clientid"));
    EXPECT_EQ(confirm.call.first("nfs.verifier4"), set.reply.first("nfs.verifier4"));
    EXPECT_EQ(confirm.reply.all("nfs.nfsstat4"), zeros(2));
}

/* ---- Export mount ------------------------------------------------------ */

using InteropMount = InteropTest;

// nfs4_do_mount leaves its result in the session, so the test checks the handle and the name there
// and compares the handle's length with the one on the wire.
TEST_F(InteropMount, PseudoPathResolvesToTheExportHandle)
{
    nfs4_session_t *s = connected();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(nfs4_do_mount(s), 0);
    ASSERT_NE(s->ns_mount_dir->nd_fh.nfs_fh4_val, nullptr);
    EXPECT_STREQ(s->ns_cur_file->nd_name, kPeerPseudo + 1);

    Decoded d = finish_capture();
    ASSERT_EQ(tags(d), (Strings{"NULL", "MOUNT"}));
    const Exchange &mount = d.exchanges[1];
    // PUTROOTFH, LOOKUP of the single component and GETFH; three operations give the four statuses
    // below.
    EXPECT_EQ(opcodes(mount.call), (Strings{"24", "15", "10"}));
    EXPECT_EQ(mount.call.all("nfs.pathname.component"), (Strings{kPeerPseudo + 1}));
    EXPECT_EQ(mount.reply.all("nfs.nfsstat4"), zeros(4));
    EXPECT_EQ(mount.reply.first("nfs.fh.length"),
              std::to_string(s->ns_mount_dir->nd_fh.nfs_fh4_len));
}

TEST_F(InteropMount, MissingExportIsNoEntAndKeepsThePreviousEntry)
{
    nfs4_session_t *s = connected();
    ASSERT_NE(s, nullptr);
    synclient_session_t *plugin = s->ns_session;
    // TearDown frees whatever ps_rem_mount points to, so the old string is released here and the
    // new one comes from plugin_strdup too.
    plugin_free(plugin->ps_rem_mount);
    plugin->ps_rem_mount = plugin_strdup("/no-such-export/");
    nfs4_dirent_t *before = s->ns_mount_dir;
    EXPECT_EQ(nfs4_do_mount(s), NFS4ERR_NOENT);
    EXPECT_EQ(s->ns_mount_dir, before);

    // Naming NOENT lets an Error item in that reply pass; the status itself is still checked
    // below.
    Decoded d = finish_capture({std::to_string(NFS4ERR_NOENT)});
    ASSERT_EQ(tags(d), (Strings{"NULL", "MOUNT"}));
    EXPECT_EQ(d.exchanges[1].call.all("nfs.pathname.component"), (Strings{"no-such-export"}));
    EXPECT_EQ(d.exchanges[1].reply.first("nfs.nfsstat4"), std::to_string(NFS4ERR_NOENT));
}

/* ---- Owner and owner group --------------------------------------------- */

using InteropGetattr = InteropTest;

TEST_F(InteropGetattr, OwnerAndGroupAreTheFilesNumericIds)
{
    make_file(disk_path("owned"), 0640, "x", 1, 1234, 5678);
    nfs4_session_t *s = connected();
    ASSERT_NE(s, nullptr);
    Getattr ga;
    ASSERT_EQ(ga.run(s, peer_path("owned"), 0, 0x30), 0);

    struct stat st = disk_stat(disk_path("owned"));
    ASSERT_EQ(ga.attr.attrmask.bitmap4_len, 2u);
    EXPECT_EQ(ga.mask[0], 0u);
    EXPECT_EQ(ga.mask[1], 0x30u);
    // Numeric IDs travel as decimal strings: 1234 and 5678 give two XDR strings of 8 bytes, a
    // length and four digits each, with no fill.
    EXPECT_EQ(ga.values(),
              xdr_string(std::to_string(st.st_uid)) + xdr_string(std::to_string(st.st_gid)));

    Decoded d = finish_capture();
    ASSERT_EQ(tags(d), (Strings{"NULL", "GETATTR"}));
    const Exchange &ex = d.exchanges[1];
    // PUTROOTFH, a LOOKUP for each of the two components, GETFH and GETATTR; with the compound's
    // own status that makes the six zeros below.
    EXPECT_EQ(opcodes(ex.call), (Strings{"24", "15", "15", "10", "9"}));
    EXPECT_EQ(ex.call.all("nfs.pathname.component"), (Strings{"interop", "owned"}));
    EXPECT_EQ(ex.call.all("nfs.attr"), (Strings{"36", "37"}));
    EXPECT_EQ(ex.reply.all("nfs.nfsstat4"), zeros(6));
    EXPECT_EQ(ex.reply.first("nfs.fattr4_owner"), "1234");
    EXPECT_EQ(ex.reply.first("nfs.fattr4_owner_group"), "5678");
}

/* ---- Pre-copy step: create, confirm, close ----------------------------- */

struct PreCopyCase {
    const char *name;
    int copy_flags; /* bit 0: guarded */
    bool exists;    /* the destination is there before */
    int result;     /* of nfs4_pre_copy */
};

// Both values of the guard bit with the destination absent and present. Only guarded creation over
// an existing file is refused, with 17, the value of NFS4ERR_EXIST.
const PreCopyCase kPreCopyCases[] = {
    {"UncheckedCreatesMode0744", 0, false, 0},
    {"GuardedCreatesMode0744", 1, false, 0},
    {"UncheckedOnExistingKeepsTheFile", 0, true, 0},
    {"GuardedOnExistingIsExist", 1, true, 17},
};

/*
 * A later step of the open owner: PUTFH and its operation, the next seqid,
 * the stateid the previous step's reply gave, and a clean reply.
 */
void expect_owner_step(const Exchange &step, const Strings &ops, uint32_t seqid,
                       const Exchange &previous)
{
    EXPECT_EQ(opcodes(step.call), ops);
    EXPECT_EQ(step.call.first("nfs.seqid"), hex32(seqid));
    EXPECT_EQ(step.call.first("nfs.stateid.other"), previous.reply.first("nfs.stateid.other"));
    EXPECT_EQ(step.call.first("nfs.stateid.seqid"), previous.reply.first("nfs.stateid.seqid"));
    EXPECT_EQ(step.reply.all("nfs.nfsstat4"), zeros(ops.size() + 1));
}

/* A case prints as its name in test listings. */
void PrintTo(const PreCopyCase &c, std::ostream *os) { *os << c.name; }

class InteropPreCopy : public InteropTest, public ::testing::WithParamInterface<PreCopyCase> {};

TEST_P(InteropPreCopy, OpenConfirmClose)
{
    const PreCopyCase &c = GetParam();
    /* A directory per case: the peer serves one export to the whole program. */
    const std::string dir = c.name;
    ASSERT_EQ(mkdir(disk_path(dir).c_str(), 0755), 0);
    const std::string file = disk_path(dir + "/new.vmdk");
    if (c.exists)
        make_file(file, 0600, "keep", 4, 1234, 5678);
    // OPEN names the client ID, so it has to be confirmed first; connected() alone would not do.
    nfs4_session_t *s = client_session();
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(nfs4_pre_copy(s, peer_path(dir + "/new.vmdk").c_str(), c.copy_flags), c.result);

    struct stat st = disk_stat(file);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (c.exists) {
        /* An existing destination is neither recreated nor changed. */
        EXPECT_EQ(st.st_size, 4);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    } else {
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 07777, 0744u);
        EXPECT_EQ(st.st_uid, geteuid()) << "created as the AUTH_UNIX caller";
    }

    // EXIST is allowed in all four cases, though one provokes it; the others are held to success
    // by the status lists below.
    Decoded d = finish_capture({std::to_string(NFS4ERR_EXIST)});
    const Exchange &open = tagged(d, "PRE_COPY_STEP1");
    // PUTROOTFH, LOOKUP of interop, LOOKUP of the directory, OPEN and GETFH. The last of the three
    // components below is named by OPEN itself, so there are two LOOKUPs.
    EXPECT_EQ(opcodes(open.call), (Strings{"24", "15", "15", "18", "10"}));
    EXPECT_EQ(open.call.all("nfs.pathname.component"), (Strings{"interop", dir, "new.vmdk"}));
    EXPECT_EQ(open.call.first("nfs.seqid"), hex32(0));
    EXPECT_EQ(open.call.first("nfs.open4.share_access"), "1");
    EXPECT_EQ(open.call.first("nfs.open4.share_deny"), "0");
    EXPECT_EQ(open.call.first("nfs.clientid"), hex64(s->clnt_id));
    // Bit 0 shows directly on the wire: 0 is UNCHECKED4 and 1 is GUARDED4.
    EXPECT_EQ(open.call.first("nfs.createmode4"), std::to_string(c.copy_flags & 1));
    EXPECT_EQ(open.call.all("nfs.attr"), (Strings{"33"}));
    // Octal 0744 is 484, the decimal text expected in the field.
    EXPECT_EQ(open.call.first("nfs.mode"), std::to_string(0744));
    EXPECT_EQ(open.call.first("nfs.open.claim_type"), "0");

    // A refused OPEN leaves no state, so neither a confirmation nor a close may follow.
    if (c.result == 17) {
        EXPECT_EQ(tags(d),
                  (Strings{"NULL", "SETCLIENTID", "SETCLIENTID_CONFIRM", "PRE_COPY_STEP1"}));
        EXPECT_EQ(open.reply.first("nfs.nfsstat4"), std::to_string(NFS4ERR_EXIST));
        return;
    }
    /* The peer asks a new open owner to confirm. */
    ASSERT_EQ(tags(d), (Strings{"NULL", "SETCLIENTID", "SETCLIENTID_CONFIRM", "PRE_COPY_STEP1",
                                "PRE_COPY_STEP1.5", "PRE_COPY_STEP2"}));
    EXPECT_EQ(open.reply.all("nfs.nfsstat4"), zeros(6));
    EXPECT_EQ(open.reply.first("nfs.open_rflags.confirm"), "1");

    const Exchange &confirm = tagged(d, "PRE_COPY_STEP1.5");
    expect_owner_step(confirm, {"22", "20"}, 1, open);
    // CLOSE carries the stateid from the confirmation's reply, not from OPEN's, and the seqid goes
    // 0, 1, 2 over the three steps.
    expect_owner_step(tagged(d, "PRE_COPY_STEP2"), {"22", "4"}, 2, confirm);
}

// The name of a case becomes part of the test name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, InteropPreCopy, ::testing::ValuesIn(kPreCopyCases),
                         [](const ::testing::TestParamInfo<PreCopyCase> &i) {
                             return i.param.name;
                         });

/* ---- Owner fix-up between two files ------------------------------------ */

using InteropFixperms = InteropTest;

TEST_F(InteropFixperms, OwnerAndGroupSentBackByteForByte)
{
    make_file(disk_path("src.vmdk"), 0640, "source", 6, 1234, 5678);
    ASSERT_EQ(mkdir(disk_path("fix").c_str(), 0755), 0);
    /* Source and destination on two connections, as across datastores. */
    nfs4_session_t *src = client_session();
    nfs4_session_t *dest = client_session();
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dest, nullptr);
    // Leaves a destination that belongs to the caller with mode 0744, so the IDs 1234 and 5678
    // seen later have to come from nfs4_fixperms.
    ASSERT_EQ(nfs4_pre_copy(dest, peer_path("fix/new.vmdk").c_str(), 0), 0);

    EXPECT_EQ(
        nfs4_fixperms(src, peer_path("src.vmdk").c_str(), dest, peer_path("fix/new.vmdk").c_str()),
        0);

    struct stat st = disk_stat(disk_path("fix/new.vmdk"));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0744u) << "the mode is not copied";
    struct stat src_st = disk_stat(disk_path("src.vmdk"));
    EXPECT_EQ(src_st.st_uid, 1234u);
    EXPECT_EQ(src_st.st_mode & 07777, 0640u);

    Decoded d = finish_capture();
    const Exchange &get = tagged(d, "GETATTR");
    const Exchange &set = tagged(d, "SETATTR");
    EXPECT_NE(get.call.first("tcp.stream"), set.call.first("tcp.stream"));
    EXPECT_EQ(get.call.all("nfs.pathname.component"), (Strings{"interop", "src.vmdk"}));
    EXPECT_EQ(get.reply.all("nfs.nfsstat4"), zeros(6));

    EXPECT_EQ(opcodes(set.call), (Strings{"24", "15", "15", "15", "34"}));
    EXPECT_EQ(set.call.all("nfs.pathname.component"), (Strings{"interop", "fix", "new.vmdk"}));
    EXPECT_EQ(set.call.first("nfs.stateid.seqid"), "0");
    // The length is given because the literal's bytes are zeros; substr(2) drops the 0x that this
    // field is printed without. Seqid 0 with twelve zero bytes is the anonymous stateid, so
    // SETATTR needs no open.
    EXPECT_EQ(set.call.first("nfs.stateid.other"),
              hex_bytes("\0\0\0\0\0\0\0\0\0\0\0\0", 12).substr(2));
    EXPECT_EQ(set.call.all("nfs.attr"), (Strings{"36", "37"}));
    EXPECT_EQ(set.call.all("nfs.fattr4_owner"), get.reply.all("nfs.fattr4_owner"));
    EXPECT_EQ(set.call.all("nfs.fattr4_owner_group"), get.reply.all("nfs.fattr4_owner_group"));
    EXPECT_EQ(set.reply.all("nfs.nfsstat4"), zeros(6));
    EXPECT_EQ(set.reply.all("nfs.attr"), (Strings{"36", "37"})) << "attrsset";
}

/* ---- Attribute 77, which this peer does not know ------------------------ */

/*
 * The space-reservation attribute is our appliance's 77; an NFSv4.2 server
 * knows 77 as clone_blksize, and NFSv4.0 has no 77 at all. What the peer
 * answers is recorded, and the engine's result must follow from it.
 */
using InteropReservation = InteropTest;

TEST_F(InteropReservation, StatxFollowsThePeersAnswer)
{
    make_file(disk_path("statx.vmdk"), 0644, std::string(4096, 'x'), 1 << 20, 0, 0);
    struct stat st = disk_stat(disk_path("statx.vmdk"));
    nfs4_session_t *s = connected();
    ASSERT_NE(s, nullptr);

    /* Size and space used alone: what the first two of the three are. */
    Getattr ga;
    // 0x10 in word 0 is attribute 4, size; 0x2000 in word 1 is bit 13, and 32 + 13 = 45, space
    // used. Each is a 64-bit number, hence the 16 bytes.
    ASSERT_EQ(ga.run(s, peer_path("statx.vmdk"), 0x10, 0x2000), 0);
    ASSERT_EQ(ga.values().size(), 16u);

    statx_args_t sx;
    // A pattern instead of zeros, so that a write of zeros shows too when the struct is compared
    // with untouched.
    memset(&sx, 0xA5, sizeof sx);
    statx_args_t untouched = sx;
    int rc = nfs4_statx(s, peer_path("statx.vmdk").c_str(), &sx);

    Decoded d =
        finish_capture({std::to_string(NFS4ERR_INVAL), std::to_string(NFS4ERR_ATTRNOTSUPP)});
    ASSERT_EQ(tags(d), (Strings{"NULL", "GETATTR", "XSTAT"}));
    const Exchange &two = d.exchanges[1];
    EXPECT_EQ(two.call.all("nfs.attr"), (Strings{"4", "45"}));
    EXPECT_EQ(two.reply.first("nfs.fattr4.size"), std::to_string(st.st_size));
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    EXPECT_EQ(two.reply.first("nfs.fattr4.space_used"), std::to_string(st.st_blocks * 512));

    const Exchange &x = d.exchanges[2];
    EXPECT_EQ(opcodes(x.call), (Strings{"24", "15", "15", "9"}));
    EXPECT_EQ(x.call.all("nfs.attr"), (Strings{"4", "45", "77"}));
    // The first status is the compound's own; the statuses of the operations follow it.
    const std::string status = x.reply.first("nfs.nfsstat4");
    // The attributes in the reply may be fewer than those asked for, since a server leaves out
    // what it does not support.
    const Strings returned = x.reply.all("nfs.attr");
    printf("peer's answer to GETATTR {4, 45, 77}: status %s, attributes {", status.c_str());
    for (const std::string &a : returned)
        printf(" %s", a.c_str());
    printf(" }\n");
    RecordProperty("statx_peer_status", status);

    /* A refused compound is the result; only a 20-byte answer with 0 or 1 last is read. */
    if (status != "0") {
        EXPECT_EQ(std::to_string(rc), status);
        EXPECT_EQ(memcmp(&sx, &untouched, sizeof sx), 0);
    } else if (returned != Strings{"4", "45", "77"} ||
               (x.reply.first("nfs.fattr4.clone_block_size") != "0" &&
                x.reply.first("nfs.fattr4.clone_block_size") != "1")) {
        // Success on the wire is still a failure here when 77 is missing or has another value, for
        // example 4096; sx must stay as it was.
        EXPECT_EQ(rc, EPROTO);
        EXPECT_EQ(memcmp(&sx, &untouched, sizeof sx), 0);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(sx.stx_total_bytes, static_cast<uint64_t>(st.st_size));
        EXPECT_EQ(sx.stx_alloced_bytes, static_cast<uint64_t>(st.st_blocks) * 512);
        EXPECT_EQ(std::to_string(sx.stx_space_reserved),
                  x.reply.first("nfs.fattr4.clone_block_size"));
    }
}

TEST_F(InteropReservation, SpaceReserveFollowsThePeersAnswer)
{
    // Without data the file is a hole, so blocks allocated by a reservation would show in
    // st_blocks.
    make_file(disk_path("reserve.vmdk"), 0644, "", 1 << 20, 0, 0);
    struct stat before = disk_stat(disk_path("reserve.vmdk"));
    nfs4_session_t *s = connected();
    ASSERT_NE(s, nullptr);

    int rc = nfs4_spacereserve(s, peer_path("reserve.vmdk").c_str(), 1);

    Decoded d =
        finish_capture({std::to_string(NFS4ERR_INVAL), std::to_string(NFS4ERR_ATTRNOTSUPP)});
    ASSERT_EQ(tags(d), (Strings{"NULL", "SPACE_RESERVE"}));
    const Exchange &r = d.exchanges[1];
    EXPECT_EQ(opcodes(r.call), (Strings{"24", "15", "15", "34"}));
    EXPECT_EQ(r.call.first("nfs.stateid.seqid"), "0");
    EXPECT_EQ(r.call.all("nfs.attr"), (Strings{"77"}));
    EXPECT_EQ(r.call.first("nfs.fattr4.clone_block_size"), "1") << "the value true, as 77 dissects";
    const std::string status = r.reply.first("nfs.nfsstat4");
    printf("peer's answer to SETATTR {77} = true: status %s\n", status.c_str());
    RecordProperty("spacereserve_peer_status", status);
    EXPECT_EQ(std::to_string(rc), status);

    struct stat after = disk_stat(disk_path("reserve.vmdk"));
    // The size may not move whatever the answer; the block count is compared after a refusal, as a
    // granted reservation may change it.
    EXPECT_EQ(after.st_size, before.st_size);
    if (status != "0") {
        EXPECT_EQ(after.st_blocks, before.st_blocks) << "a refused reservation allocates nothing";
    }
}

/* ---- The capture's own checks ------------------------------------------ */

using InteropCapture = InteropTest;

/* A check that never fires proves nothing: a truncated call must show. */
TEST_F(InteropCapture, TruncatedCallIsAMalformedPacket)
{
    /* An RPC COMPOUND call whose tag claims 100 bytes and carries 4. */
    const uint32_t words[] = {
        0x80000000u | 48, 0x1badcafe, 0, 2, kNfsProgram, kNfsVersion, 1, 0, 0, 0, 0, 100};
    // The record mark holds the last-fragment bit and the length 48: eleven words after it are 44
    // bytes, and the four bytes of tag follow. The record is thus complete for RPC and ends early
    // inside the tag. The words are converted one by one because XDR is big-endian.
    std::string record;
    for (uint32_t w : words) {
        uint32_t be = htonl(w);
        record.append(reinterpret_cast<const char *>(&be), 4);
    }
    record += "abcd";
    int fd = connect_peer();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(send(fd, record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
    close(fd);

    // finish_capture would fail on the very fault this test provokes.
    Decoded d = stop_capture();
    // No session is opened here, so the call sent by hand is the only one expected.
    ASSERT_EQ(d.exchanges.size(), 1u);
    const int frame = d.exchanges[0].call.number;
    bool malformed = false;
    for (const Fault &f : d.faults)
        malformed = malformed || (f.frame == frame && f.what == "malformed packet");
    EXPECT_TRUE(malformed) << d.text;
    /* Not excused by a provoked status: it is no status. */
    EXPECT_FALSE(unexpected_faults(d, {"0", "17", "22"}).empty());
}

}  // namespace
}  // namespace interop
