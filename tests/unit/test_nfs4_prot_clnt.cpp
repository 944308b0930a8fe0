/*
 * The client stubs: which procedure, routines and time-out they hand to the
 * RPC client (a recording client), the whole call and reply through the
 * plugin's transport over a socket pair.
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
    // Lets a test prove that a refused call never reached the client, since RPC_FAILED alone does
    // not show that.
    int calls;
    rpcproc_t proc;
    xdrproc_t xargs;
    void *args;
    xdrproc_t xres;
    void *res;
    struct timeval timeout;
} seen;

// Keeps the argument and result pointers, not what they point to, so a test can compare addresses
// and later run the recorded routines on its own live objects. The result is left untouched.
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

// The initialiser is positional: the order must follow the members of clnt_ops, with the call
// first and the control last.
CLIENT::clnt_ops kRecordOps = {record_call,    record_abort,   record_geterr,
                               record_freeres, record_destroy, record_control};

class Stub : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The record is a global shared by the tests here, so counts and pointers left by an
        // earlier test must be cleared.
        memset(&seen, 0, sizeof seen);
        memset(&client, 0, sizeof client);
        client.cl_ops = &kRecordOps;
        // The time-out is a global of the plugin. Restoring it in TearDown keeps a value set by
        // one test out of the next, which the test of the default of 120 depends on.
        saved_timeout = gPlugin_rpc_timeout_sec;
    }
    void TearDown() override { gPlugin_rpc_timeout_sec = saved_timeout; }

    /* What the routine the stub passed writes for `obj`. */
    static bool encode_with(xdrproc_t proc, void *obj, Bytes *out)
    {
        // Room for the small messages of these tests, the longest being 20 bytes; an encoding that
        // outgrew it would make the routine return false.
        char buf[256];
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        bool ok = (*proc)(&x, obj);
        // The position is the number of bytes written so far, so a routine that writes nothing
        // leaves `out` empty, whatever it held before.
        out->assign(buf, buf + xdr_getpos(&x));
        xdr_destroy(&x);
        return ok;
    }

    CLIENT client;
    long saved_timeout;
};

TEST_F(Stub, DefaultTimeoutIs120Seconds)
{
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

    // Two values, neither of them the default, and a different procedure for each: a stub that
    // cached the time-out or used a constant would fail one of the checks.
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
    char ignored;
    EXPECT_EQ(nfsproc4_null_4(NULL, &ignored, &client), RPC_SUCCESS);
    EXPECT_EQ(seen.proc, 0u);
    Bytes written;
    // The routines are judged by what they write rather than by their address: a void routine
    // succeeds and produces no bytes.
    EXPECT_TRUE(encode_with(seen.xargs, seen.args, &written));
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(encode_with(seen.xres, seen.res, &written));
    EXPECT_TRUE(written.empty());
}

TEST_F(Stub, CompoundIsProcedureOneWithTheCompoundRoutines)
{
    char tag[] = "T";
    nfs_argop4 op;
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
    // Tag length 1, the tag 'T' (54) padded to four bytes, minor version 0, one operation, and its
    // number 0x18 (24, PUTROOTFH), which has no arguments.
    EXPECT_EQ(written, hex("00000001 54000000 00000000 00000001 00000018"));
    /* The result routine is the COMPOUND4res one: status, tag, results. */
    res.status = NFS4ERR_DELAY;
    // The recorded pointer is `res` itself, so the status set after the call is what gets encoded:
    // 0x2718 is 10008, NFS4ERR_DELAY, followed by an empty tag and no results.
    EXPECT_TRUE(encode_with(seen.xres, seen.res, &written));
    EXPECT_EQ(written, hex("00002718 00000000 00000000"));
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
    EXPECT_EQ(seen.calls, 0);
}

/* ------------------------------------------------------------------------
 * The whole exchange through the plugin's transport over a socket pair: the peer reads
 * one record-marked call and answers with hand-written reply bytes.
 */
void write_reply(int fd, const Bytes &xid, const Bytes &body)
{
    Bytes reply(xid);
    // After the xid: reply, accepted, a verifier of flavour AUTH_NONE and length 0, and success.
    // The procedure's results follow directly.
    Bytes accepted = hex("00000001 00000000 00000000 00000000 00000000");
    reply.insert(reply.end(), accepted.begin(), accepted.end());
    reply.insert(reply.end(), body.begin(), body.end());
    // The top bit marks the last fragment and the other 31 bits hold the length. An empty body
    // gives 4 + 20 = 24 bytes, so the mark is 80000018, sent high byte first.
    uint32_t mark = 0x80000000u | (uint32_t)reply.size();
    uint8_t m[4] = {(uint8_t)(mark >> 24), (uint8_t)(mark >> 16), (uint8_t)(mark >> 8),
                    (uint8_t)mark};
    ASSERT_EQ(write(fd, m, 4), 4);
    ASSERT_EQ(write(fd, reply.data(), reply.size()), (ssize_t)reply.size());
}

class OverSocketPair : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The transport gets fds[0] and the test plays the server on fds[1].
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        clnt = nfs4_transport_create(fds[0], 400010, 1);
        ASSERT_NE(clnt, nullptr);
        saved_timeout = gPlugin_rpc_timeout_sec;
    }
    void TearDown() override
    {
        gPlugin_rpc_timeout_sec = saved_timeout;
        // TearDown also runs after a failed assertion in SetUp, when there may be no client yet.
        // The descriptor is closed separately because destroying the client leaves it open.
        if (clnt != nullptr)
            clnt_destroy(clnt);
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }

    /* Everything after the xid: call, RPC version 2, program 400010,
     * version 1, the procedure, AUTH_NONE credential and verifier. */
    static std::string call_header(const char *proc)
    {
        // 0x00061A8A is 400010. The trailing space lets a test append the argument words directly.
        return std::string("00000000 00000002 00061A8A 00000001 ") + proc +
               " 00000000 00000000 00000000 00000000 ";
    }

    int fds[2] = {-1, -1};
    CLIENT *clnt = nullptr;
    long saved_timeout = 120;
};

TEST_F(OverSocketPair, CompoundCallAndReplyBytes)
{
    Bytes call;
    // The peer needs its own thread: the stub blocks until the reply arrives, and the reply can
    // only be built once the call's xid has been read.
    std::thread peer([&] {
        call = read_call(fds[1]);
        if (call.size() < 4)
            return;
        // Status 0, tag "T" and two results: PUTROOTFH (0x18) with status 0, then GETFH (0x0A)
        // with status 0 and a handle of three bytes, 01 02 03, plus one byte of padding.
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
    // XDR decoding allocates where it finds a null pointer and writes through any other, so the
    // result must start zeroed.
    memset(&res, 0, sizeof res);

    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_SUCCESS);
    // `call` is written by the peer thread; it may be read only after the join.
    peer.join();

    ASSERT_GE(call.size(), 4u);
    EXPECT_EQ(
        Bytes(call.begin() + 4, call.end()),
        hex(call_header("00000001") + "00000001 54000000 00000000 00000002 00000018 0000000A"));
    EXPECT_EQ(res.status, NFS4_OK);
    ASSERT_EQ(res.resarray.resarray_len, 2u);
    EXPECT_EQ(res.resarray.resarray_val[1].resop, OP_GETFH);
    const nfs_fh4 &fh = res.resarray.resarray_val[1].nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    EXPECT_EQ(Bytes(fh.nfs_fh4_val, fh.nfs_fh4_val + fh.nfs_fh4_len), hex("010203"));
    // Frees the tag, the array and the handle allocated by decoding. `fh` refers into that memory,
    // so this has to come after the last look at it.
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
}

TEST_F(OverSocketPair, NullCallAndReplyBytes)
{
    Bytes call;
    std::thread peer([&] {
        call = read_call(fds[1]);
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
    // The reply announces two results. The first, a GETFH with its handle, decodes and allocates
    // memory; the fault lies in the second, numbered 0x40.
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
    // Zeroing also makes the release after a failed decode possible: pointers the decoder never
    // reached stay null, and xdr_free passes over them.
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
    // No peer thread is needed: the request of 52 bytes and its mark wait in the socket's buffer
    // until they are read here.
    Bytes call = read_call(fds[1]);
    ASSERT_GE(call.size(), 4u);
    EXPECT_EQ(Bytes(call.begin() + 4, call.end()),
              hex(call_header("00000001") + "00000000 00000000 00000000"));
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
}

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
    // signal() returns the previous action, so this also checks that nothing had ignored SIGPIPE
    // before, which would make the test prove nothing.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    close(fds[1]);
    // Stops TearDown from closing the same number twice, which could hit a descriptor opened
    // since.
    fds[1] = -1;
    sigset_t before, after;
    // With a null set the first argument is ignored and the current mask is only read.
    pthread_sigmask(SIG_SETMASK, NULL, &before);

    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_CANTSEND);
    EXPECT_EQ(nfsproc4_null_4(NULL, NULL, clnt), RPC_CANTSEND);

    // A signal that was blocked during the write but not consumed would still be pending here.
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
    // Blocking comes first: raised unblocked, the signal would end the process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    ASSERT_TRUE(sigpipe_pending());
    close(fds[1]);
    fds[1] = -1;

    EXPECT_EQ(nfsproc4_null_4(NULL, NULL, clnt), RPC_CANTSEND);
    EXPECT_TRUE(sigpipe_pending());
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, NULL, &now);
    EXPECT_EQ(sigismember(&now, SIGPIPE), 1) << "the caller's mask must be restored as it was";

    struct timespec zero = {0, 0};
    // Takes the pending signal off without waiting. It must happen before the old mask returns, or
    // unblocking would deliver SIGPIPE and kill the test process.
    EXPECT_EQ(sigtimedwait(&pipe_set, NULL, &zero), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &old_set, NULL);
}

} /* namespace */
