// RPC-level behaviour of the appliance: NULL, rejections of other programs,
// versions and procedures, credentials, garbled records ending only their
// own connection, interoperation with libtirpc's client, and several
// appliances in one process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>
#include <set>

#include "appliance.h"
#include "nfs_client.h"

namespace {

using nastest::Client;
using nastest::Ops;
using nastest::ReplyHeader;
using nastest::RpcConn;

// Talks to the appliance at the level of records and RPC headers and checks both the replies and
// what the appliance recorded. Well-formed traffic goes through Client, while headers that must be
// wrong or split are put together by hand and sent over an RpcConn. The fixture adds its export
// and starts one appliance for each test; the directory is declared first so that it outlives the
// appliance serving it. Tests that need two appliances or a restart own theirs instead.
class RpcTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        app.AddExport("/vol/ds1", dir.path());
        app.Start();
    }
    nas::TempDir dir;
    nas::Appliance app;
};

TEST_F(RpcTest, NullSucceedsAndIsCounted)
{
    Client c(app.address());
    ReplyHeader h;
    ASSERT_TRUE(c.Null(&h));
    EXPECT_EQ(h.reply_stat, 0u);
    EXPECT_EQ(h.accept_stat, 0u);
    EXPECT_EQ(app.NullCalls(), 1u);
}

TEST_F(RpcTest, OtherProgramsVersionsAndProceduresAreRejected)
{
    struct Case {
        const char *what;
        uint32_t prog, vers, proc;
        uint32_t accept_stat;
    } cases[] = {
        {"other program", 100003, 4, 0, 1},    // PROG_UNAVAIL
        {"other version", 400010, 2, 0, 2},    // PROG_MISMATCH
        {"other procedure", 400010, 1, 7, 3},  // PROC_UNAVAIL
    };
    // All cases share one connection, so each rejection must also leave it usable for the next
    // call.
    RpcConn conn(app.address());
    for (const auto &c : cases) {
        std::string reply;
        ASSERT_TRUE(conn.Call(c.prog, c.vers, c.proc, "", &reply)) << c.what;
        ReplyHeader h;
        ASSERT_TRUE(nastest::ParseReplyHeader(reply, &h)) << c.what;
        EXPECT_EQ(h.reply_stat, 0u) << c.what;
        EXPECT_EQ(h.accept_stat, c.accept_stat) << c.what;
        if (c.accept_stat == 2) {
            EXPECT_EQ(h.low, 1u);
            EXPECT_EQ(h.high, 1u);
        }
    }
}

TEST_F(RpcTest, WrongRpcVersionAndUnknownCredentialAreDenied)
{
    RpcConn conn(app.address());
    // RPC version 3: MSG_DENIED, RPC_MISMATCH 2..2.
    std::string call = nastest::U32Bytes(7) + nastest::U32Bytes(0) + nastest::U32Bytes(3) +
                       nastest::U32Bytes(400010) + nastest::U32Bytes(1) + nastest::U32Bytes(0) +
                       std::string(16, '\0');
    // The top bit marks the last fragment and the other 31 hold its length. Six words and 16 bytes
    // make 40, so the mark is 0x80000028.
    ASSERT_TRUE(conn.SendRaw(nastest::U32Bytes(0x80000000u | call.size()) + call));
    std::string reply;
    ASSERT_TRUE(conn.ReadReply(&reply));
    ReplyHeader h;
    ASSERT_TRUE(nastest::ParseReplyHeader(reply, &h));
    EXPECT_EQ(h.reply_stat, 1u);
    EXPECT_EQ(h.reject_stat, 0u);
    EXPECT_EQ(h.low, 2u);
    EXPECT_EQ(h.high, 2u);
    // Credential flavour 6 (RPCSEC_GSS) is not taken: AUTH_ERROR.
    ASSERT_TRUE(conn.Call(400010, 1, 0, "", &reply, 6));
    ASSERT_TRUE(nastest::ParseReplyHeader(reply, &h));
    EXPECT_EQ(h.reply_stat, 1u);
    EXPECT_EQ(h.reject_stat, 1u);
}

TEST_F(RpcTest, GarbageArgumentsAreAnsweredAndTheConnectionGoesOn)
{
    RpcConn conn(app.address());
    std::string reply;
    // A COMPOUND claiming a million operations in a few bytes.
    std::string args = nastest::U32Bytes(0) + nastest::U32Bytes(0) + nastest::U32Bytes(1000000);
    // The record is complete and its call header valid, so the stream stays in step and only the
    // arguments are rejected.
    ASSERT_TRUE(conn.Call(400010, 1, 1, args, &reply));
    ReplyHeader h;
    ASSERT_TRUE(nastest::ParseReplyHeader(reply, &h));
    EXPECT_EQ(h.accept_stat, 4u);  // GARBAGE_ARGS
    // An unknown operation number fails to decode too.
    args =
        nastest::U32Bytes(0) + nastest::U32Bytes(0) + nastest::U32Bytes(1) + nastest::U32Bytes(99);
    ASSERT_TRUE(conn.Call(400010, 1, 1, args, &reply));
    ASSERT_TRUE(nastest::ParseReplyHeader(reply, &h));
    EXPECT_EQ(h.accept_stat, 4u);
    // A NULL that succeeds on the same connection shows that neither failure harmed it.
    ASSERT_TRUE(conn.Call(400010, 1, 0, "", &reply));
    ASSERT_TRUE(nastest::ParseReplyHeader(reply, &h));
    EXPECT_EQ(h.accept_stat, 0u);
}

TEST_F(RpcTest, GarbledRecordEndsOnlyItsConnection)
{
    // This one is open before the bad ones start, to show that a connection already being served
    // is left alone.
    Client good(app.address());
    RpcConn bad(app.address());
    RpcConn oversized(app.address());
    // A reply where a call belongs: the stream cannot be trusted any more.
    std::string msg = nastest::U32Bytes(1) + nastest::U32Bytes(1) + std::string(8, '\0');
    ASSERT_TRUE(bad.SendRaw(nastest::U32Bytes(0x80000000u | msg.size()) + msg));
    std::string reply;
    EXPECT_FALSE(bad.ReadReply(&reply));  // closed without an answer
    // A record longer than the appliance takes.
    ASSERT_TRUE(oversized.SendRaw(nastest::U32Bytes(0x80000000u | 0x7fffffffu)));
    EXPECT_FALSE(oversized.ReadReply(&reply));
    ReplyHeader h;
    ASSERT_TRUE(good.Null(&h));
    EXPECT_EQ(h.accept_stat, 0u);
    // A client that goes away in the middle of a record harms nobody.
    {
        RpcConn gone(app.address());
        // Announces 100 bytes and sends three; the end of the block then closes the socket.
        ASSERT_TRUE(gone.SendRaw(nastest::U32Bytes(0x80000000u | 100u) + "abc"));
    }
    // A new connection shows that the appliance still accepts, not just that old ones survive.
    Client after(app.address());
    ASSERT_TRUE(after.Null(&h));
    EXPECT_EQ(h.accept_stat, 0u);
}

TEST_F(RpcTest, FragmentedRecordIsReassembled)
{
    RpcConn conn(app.address());
    std::string call = nastest::U32Bytes(42) + nastest::U32Bytes(0) + nastest::U32Bytes(2) +
                       nastest::U32Bytes(400010) + nastest::U32Bytes(1) + nastest::U32Bytes(0) +
                       std::string(16, '\0');
    // The cut at byte 10 falls inside the third word, the RPC version, so the fragments must be
    // joined before anything is decoded.
    std::string a = call.substr(0, 10), b = call.substr(10);
    // The first mark has its top bit clear, meaning that more follows. The fragments hold 10 and
    // 30 of the 40 bytes.
    ASSERT_TRUE(conn.SendRaw(nastest::U32Bytes(static_cast<uint32_t>(a.size())) + a +
                             nastest::U32Bytes(0x80000000u | b.size()) + b));
    std::string reply;
    ASSERT_TRUE(conn.ReadReply(&reply));
    ReplyHeader h;
    ASSERT_TRUE(nastest::ParseReplyHeader(reply, &h));
    EXPECT_EQ(h.accept_stat, 0u);
}

TEST_F(RpcTest, CompoundRecordsTagMinorVersionAndCredential)
{
    Client c(app.address());
    Ops ops;
    ops.PutRootFh().GetFh();
    auto r = c.Compound("MOUNT", ops, 0, 1);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->status(), NFS4_OK);
    // The decoded tag is a pointer with a length, so the length has to be passed along.
    EXPECT_EQ(std::string(r->res.tag.utf8string_val, r->res.tag.utf8string_len), "MOUNT");
    Ops other;
    other.PutRootFh();
    auto v1 = c.Compound("V1", other, 1, 0);
    ASSERT_TRUE(v1->ok);
    EXPECT_EQ(v1->status(), NFS4ERR_MINOR_VERS_MISMATCH);
    // The minor version is checked before any operation runs, so there are no results at all. The
    // COMPOUND is recorded nevertheless.
    EXPECT_EQ(v1->count(), 0u);
    auto recs = app.Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].tag, "MOUNT");
    EXPECT_EQ(recs[0].minorversion, 0u);
    EXPECT_EQ(recs[0].cred_flavor, 1u);
    EXPECT_EQ(recs[0].uid, static_cast<uint32_t>(getuid()));
    ASSERT_EQ(recs[0].ops.size(), 2u);
    EXPECT_EQ(recs[0].ops[0].op, static_cast<uint32_t>(OP_PUTROOTFH));
    EXPECT_EQ(recs[0].ops[1].op, static_cast<uint32_t>(OP_GETFH));
    EXPECT_EQ(recs[1].minorversion, 1u);
    EXPECT_EQ(recs[1].cred_flavor, 0u);
}

// libtirpc's own client over a connected socket, as the plugin uses it.
TEST_F(RpcTest, LibtirpcClientInteroperates)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // A port other than 0 keeps clnttcp_create from asking a port mapper for it.
    sa.sin_port = htons(2049);
    ASSERT_EQ(inet_pton(AF_INET, app.address().c_str(), &sa.sin_addr), 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // The socket is already connected and stays the caller's: clnt_destroy does not close it,
    // which is why the test does so at the end. The two zeros choose the default buffer sizes.
    CLIENT *clnt = clnttcp_create(&sa, 400010, 1, &fd, 0, 0);
    ASSERT_NE(clnt, nullptr);
    timeval tv{10, 0};
    // The XDR routines each take their own pointer type, so the cast to libtirpc's generic type
    // goes by way of a plain function pointer.
    auto as_proc = [](auto f) {
        return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
    };
    EXPECT_EQ(clnt_call(clnt, 0, as_proc(xdr_void), nullptr, as_proc(xdr_void), nullptr, tv),
              RPC_SUCCESS);
    clnt->cl_auth = authunix_create_default();
    nastest::Ops ops;
    ops.Path("/vol/ds1").GetFh();
    COMPOUND4args args;
    std::memset(&args, 0, sizeof args);
    char tag[] = "MOUNT";
    args.tag.utf8string_len = 5;
    args.tag.utf8string_val = tag;
    args.argarray.argarray_len = static_cast<u_int>(ops.args.size());
    // The array is borrowed from ops, which must live until the call returns.
    args.argarray.argarray_val = ops.args.data();
    COMPOUND4res res;
    // Pointers in the result must start out null, since XDR allocates memory only for those and
    // would decode into whatever the others point to.
    std::memset(&res, 0, sizeof res);
    ASSERT_EQ(clnt_call(clnt, 1, as_proc(xdr_COMPOUND4args), reinterpret_cast<char *>(&args),
                        as_proc(xdr_COMPOUND4res), reinterpret_cast<char *>(&res), tv),
              RPC_SUCCESS);
    EXPECT_EQ(res.status, NFS4_OK);
    EXPECT_EQ(res.resarray.resarray_len, 4u);
    // Frees what the decoder allocated inside res, not res itself.
    xdr_free(as_proc(xdr_COMPOUND4res), reinterpret_cast<char *>(&res));
    // clnt_destroy does not release the credential, so it goes first, while the client that points
    // to it still exists.
    auth_destroy(clnt->cl_auth);
    clnt_destroy(clnt);
    close(fd);
    EXPECT_EQ(app.Records().back().cred_flavor, 1u);
}

TEST(RpcAppliances, SeveralInOneProcessOnTheirOwnAddresses)
{
    nas::TempDir d1, d2;
    nas::Appliance a, b;
    a.AddExport("/vol/ds1", d1.path());
    b.AddExport("/vol/ds1", d2.path());
    a.Start();
    b.Start();
    // Both listen on the same port, 2049, so the addresses have to differ.
    EXPECT_NE(a.address(), b.address());
    nastest::WriteFile(d1.path() + "/only-a", "a");
    Client ca(a.address()), cb(b.address());
    std::string fh;
    EXPECT_EQ(ca.GetHandle("/vol/ds1/only-a", &fh), NFS4_OK);
    EXPECT_EQ(cb.GetHandle("/vol/ds1/only-a", &fh), NFS4ERR_NOENT);
    EXPECT_EQ(a.Records().size(), 1u);
    // The failed lookup is recorded as well, and neither appliance sees the other's COMPOUND.
    EXPECT_EQ(b.Records().size(), 1u);
    // An explicit address that is taken is refused.
    nas::Appliance c;
    EXPECT_THROW(c.Start(a.address()), std::system_error);
}

// The record is a ring of the last N compounds, and whole on request; each
// record names the connection that sent it by the client's port.
TEST_F(RpcTest, RecordKeepsTheLastCompoundsWithTheirConnection)
{
    Client a(app.address()), b(app.address());
    auto send = [](Client &c, const std::string &tag) {
        Ops ops;
        ops.PutRootFh();
        return c.Compound(tag, ops)->ok;
    };
    app.SetRecordLimit(3);
    // Even numbers go over a and odd ones over b. With a limit of 3, C2, C3 and C4 remain, so the
    // first and last share a port and the middle one has another.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(send(i % 2 ? b : a, "C" + std::to_string(i)));
    auto recs = app.Records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].tag, "C2");
    EXPECT_EQ(recs[2].tag, "C4");
    EXPECT_NE(recs[0].peer_port, 0u);
    EXPECT_EQ(recs[0].peer_port, recs[2].peer_port);  // both from a
    EXPECT_NE(recs[0].peer_port, recs[1].peer_port);
    app.SetRecordLimit(2);  // a lower limit drops the oldest at once
    ASSERT_EQ(app.Records().size(), 2u);
    EXPECT_EQ(app.Records()[0].tag, "C3");
    app.SetRecordLimit(0);
    // A limit of 0 means no limit. Sending one and a half times the default shows that the default
    // does not apply either; the two records kept from before are still there and count towards
    // the total.
    for (int i = 0; i < 3 * static_cast<int>(nas::kDefaultRecordLimit) / 2; ++i)
        ASSERT_TRUE(send(a, "M"));
    EXPECT_EQ(app.Records().size(), 2 + 3 * nas::kDefaultRecordLimit / 2);
}

size_t OpenDescriptors()
{
    // The count includes the entries for "." and ".." and the descriptor opendir itself uses. That
    // surplus is the same each time, so only differences between two counts mean anything.
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// A connection the client has ended is closed by the appliance at once, not
// at the next accept: its descriptors do not pile up.
TEST_F(RpcTest, FinishedConnectionsAreClosedAtOnce)
{
    // Taken with the appliance already running, so that its own descriptors are part of the
    // baseline.
    size_t before = OpenDescriptors();
    // Client and appliance share this process, so both ends of each connection are counted. The
    // client's end closes as each pass of the loop ends.
    for (int i = 0; i < 8; ++i) {
        Client c(app.address());
        ReplyHeader h;
        ASSERT_TRUE(c.Null(&h));
    }
    size_t after = OpenDescriptors();
    // The appliance closes its end in its own time, so this polls for up to 200 * 10 ms, two
    // seconds, and stops as soon as the count is back.
    for (int i = 0; i < 200 && after > before; ++i) {
        usleep(10000);  // the connection threads see the end of stream
        after = OpenDescriptors();
    }
    EXPECT_EQ(after, before);
}

TEST(RpcAppliances, StopEndsOpenConnectionsAndRestartsWithNewHandles)
{
    nas::TempDir d;
    nas::Appliance a;
    a.AddExport("/vol/ds1", d.path());
    a.Start();
    std::string addr = a.address();
    std::string fh;
    {
        Client c(addr);
        ASSERT_EQ(c.GetHandle("/vol/ds1", &fh), NFS4_OK);
        // The client is still connected here, and Stop has to end that connection rather than wait
        // for the client to leave.
        a.Stop();
        ReplyHeader h;
        EXPECT_FALSE(c.Null(&h));
    }
    // Starting on the same address shows that Stop gave it up, and it leaves the run as the only
    // thing that changed.
    a.Start(addr);
    Client c(addr);
    Ops ops;
    ops.PutFh(fh).GetAttr({0x10});
    auto r = c.Compound("GETATTR", ops);
    // The call itself succeeds; the refusal is in the COMPOUND's status. Directory and path are
    // unchanged, so the handle is stale only because it belongs to the previous run.
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->status(), NFS4ERR_STALE);  // a handle of the earlier run
}

}  // namespace
