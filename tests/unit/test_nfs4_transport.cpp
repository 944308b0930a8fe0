/*
 * The plugin's RPC transport against a peer played by hand on a socket
 * pair: record assembly and what is skipped, refused or fatal to the
 * stream, the deadline against peers that never pause, what a session
 * keeps of what follows a reply, encoding limits, controls, xids,
 * verifiers and allocation failures.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nfs4_prot_clnt.h"
#include "nfs4_transport.h"
#include "plugin_util.h"
#include "rpc_records.h"
#include "wire_bytes.h"

#if defined(__clang__)
#define NAS_CLANG_ASAN __has_feature(address_sanitizer)
#else
#define NAS_CLANG_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || NAS_CLANG_ASAN
#define NAS_ASAN 1
#include <sanitizer/allocator_interface.h>
#endif

namespace {

/* After the xid: REPLY, MSG_ACCEPTED, an empty AUTH_NONE verifier, SUCCESS. */
const Bytes kAccepted = hex("00000001 00000000 00000000 00000000 00000000");

class Transport : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        clnt = nfs4_transport_create(fds[0], 400010, 1);
        ASSERT_NE(clnt, nullptr);
        saved_timeout = gPlugin_rpc_timeout_sec;
        gPlugin_rpc_timeout_sec = 1;
    }
    void TearDown() override
    {
        gPlugin_rpc_timeout_sec = saved_timeout;
        gPlugin_alloc_fail_at = 0;
        if (clnt != nullptr)
            clnt_destroy(clnt);
        close(fds[0]);
        close(fds[1]);
    }

    /* What the peer has to read now, without waiting. */
    Bytes pending_at_peer()
    {
        Bytes got(1 << 16);
        ssize_t n = recv(fds[1], got.data(), got.size(), MSG_DONTWAIT);
        got.resize(n > 0 ? (size_t)n : 0);
        return got;
    }

    void peer_writes(const Bytes &b)
    {
        ASSERT_EQ(write(fds[1], b.data(), b.size()), (ssize_t)b.size());
    }

    enum clnt_stat null_call() { return nfsproc4_null_4(NULL, NULL, clnt); }

    int fds[2] = {-1, -1};
    CLIENT *clnt = nullptr;
    long saved_timeout = 120;
};

/* What the peer writes before the call, and how the call ends. */
struct StreamRow {
    const char *name;
    Bytes (*stream)(uint32_t xid);
    enum clnt_stat expected;
    bool dead; /* the stream is out of step: shut down, later calls fail at once */
};

Bytes reply_to(uint32_t xid) { return be32(xid) + kAccepted; }

const StreamRow kStreams[] = {
    {"one record", [](uint32_t x) { return fragment(reply_to(x)); }, RPC_SUCCESS, false},
    {"three fragments, one empty",
     [](uint32_t x) {
         Bytes r = reply_to(x);
         return fragment(Bytes(r.begin(), r.begin() + 5), false) + fragment(Bytes(), false) +
                fragment(Bytes(r.begin() + 5, r.end()));
     },
     RPC_SUCCESS, false},
    {"another xid first",
     [](uint32_t x) { return fragment(reply_to(x + 7)) + fragment(reply_to(x)); }, RPC_SUCCESS,
     false},
    {"records that are no reply first",
     [](uint32_t x) {
         return fragment(Bytes{1, 2}) + fragment(be32(x) + hex("4A554E4B")) + fragment(Bytes()) +
                fragment(reply_to(x));
     },
     RPC_SUCCESS, false},
    {"program unavailable",
     [](uint32_t x) {
         return fragment(be32(x) + hex("00000001 00000000 00000000 00000000 00000001"));
     },
     RPC_PROGUNAVAIL, false},
    {"credential refused",
     [](uint32_t x) { return fragment(be32(x) + hex("00000001 00000001 00000001 00000001")); },
     RPC_AUTHERROR, false},
    {"record over the cap, refused unread",
     [](uint32_t x) { return fragment(reply_to(x), true, NFS4_RECORD_MAX + 1); }, RPC_CANTRECV,
     true},
    {"fragments adding up over the cap",
     [](uint32_t x) {
         return fragment(Bytes(8), false, NFS4_RECORD_MAX / 2) + Bytes(NFS4_RECORD_MAX / 2 - 8) +
                fragment(reply_to(x), true, NFS4_RECORD_MAX / 2 + 1);
     },
     RPC_CANTRECV, true},
    {"short record, then the peer closes",
     [](uint32_t x) { return fragment(reply_to(x), true, 100); }, RPC_CANTRECV, true},
    {"the peer closes at a record boundary", [](uint32_t) { return Bytes(); }, RPC_CANTRECV, true},
};

TEST_F(Transport, StreamsAndTheirOutcomes)
{
    for (const StreamRow &r : kStreams) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        /* Written alongside the call: some streams are larger than the socket's buffer. */
        Bytes stream = r.stream(nfs4_transport_next_xid(clnt));
        std::thread writer([&] {
            size_t off = 0;
            while (off < stream.size()) {
                ssize_t n = send(fds[1], stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += (size_t)n;
            }
            shutdown(fds[1], SHUT_WR);
        });
        EXPECT_EQ(null_call(), r.expected);
        writer.join();
        struct rpc_err err;
        clnt_geterr(clnt, &err);
        EXPECT_EQ(err.re_status, r.expected);
        Bytes call = read_call(fds[1]);
        EXPECT_FALSE(call.empty()) << "the call was sent";
        if (r.dead) {
            /* Shut down for the peer, yet still the session's descriptor. */
            uint8_t byte;
            EXPECT_EQ(read(fds[1], &byte, 1), 0);
            EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
            EXPECT_EQ(null_call(), RPC_CANTSEND);
        }
    }
}

/* A reply that arrives with the start of the next one: the rest waits for the next call. */
TEST_F(Transport, BytesReadPastARecordServeTheNextCall)
{
    uint32_t xid = nfs4_transport_next_xid(clnt);
    Bytes second = fragment(reply_to(xid + 1));
    peer_writes(fragment(reply_to(xid)) + Bytes(second.begin(), second.begin() + 6));
    EXPECT_EQ(null_call(), RPC_SUCCESS);
    peer_writes(Bytes(second.begin() + 6, second.end()));
    EXPECT_EQ(null_call(), RPC_SUCCESS);
    read_call(fds[1]);
    Bytes call = read_call(fds[1]);
    ASSERT_GE(call.size(), 4u);
    EXPECT_EQ(Bytes(call.begin(), call.begin() + 4), be32(xid + 1));
}

/* Each call takes the next xid of the client's own counter; rand() is not touched. */
TEST_F(Transport, CallsCarryTheHeaderAndXidsCountUpPerClient)
{
    srand(42);
    int expected_rand = rand();
    srand(42);
    uint32_t xid = nfs4_transport_next_xid(clnt);
    for (uint32_t i = 0; i < 3; i++) {
        peer_writes(fragment(reply_to(xid + i)));
        EXPECT_EQ(null_call(), RPC_SUCCESS);
        /* The whole call: CALL, RPC version 2, program, version, NULL, AUTH_NONE twice. */
        EXPECT_EQ(read_call(fds[1]),
                  be32(xid + i) + hex("00000000 00000002 00061A8A 00000001 00000000"
                                      "00000000 00000000 00000000 00000000"));
    }
    EXPECT_EQ(nfs4_transport_next_xid(clnt), xid + 3);
    EXPECT_EQ(rand(), expected_rand);
}

/*
 * The deadline bounds the call, whatever keeps arriving, however fast; in a
 * record it kills the stream. The empty fragments (4 bytes each, a record
 * that never ends) are written as fast as the socket takes them.
 */
TEST_F(Transport, DeadlineBoundsTheCall)
{
    struct {
        const char *name;
        Bytes stream;
        Bytes flood; /* written again and again, while the peer can */
        bool dead;
    } rows[] = {
        {"silence", Bytes(), Bytes(), false},
        {"half a record", fragment(Bytes(8), true, 64), Bytes(), true},
        {"endless empty fragments", Bytes(), fragment(Bytes(), false), true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        peer_writes(r.stream);
        std::thread flooder;
        if (!r.flood.empty()) {
            flooder = std::thread([&] {
                Bytes batch;
                while (batch.size() < (64u << 10))
                    batch.insert(batch.end(), r.flood.begin(), r.flood.end());
                while (send(fds[1], batch.data(), batch.size(), MSG_NOSIGNAL) > 0) {
                }
            });
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(null_call(), RPC_TIMEDOUT);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::milliseconds(1500))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        if (flooder.joinable()) {
            shutdown(fds[1], SHUT_WR);
            flooder.join();
        }
        read_call(fds[1]);
        if (r.dead) {
            EXPECT_EQ(null_call(), RPC_CANTSEND);
        } else {
            /* In step still: the next call gets its reply. */
            peer_writes(fragment(reply_to(nfs4_transport_next_xid(clnt))));
            EXPECT_EQ(null_call(), RPC_SUCCESS);
        }
    }
}

/* A request of the cap's size is sent whole (the buffer grows to it); one byte over is not sent. */
TEST_F(Transport, RequestsUpToTheCap)
{
    std::string big(200 << 10, 't');
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    args.tag.utf8string_len = (u_int)big.size();
    args.tag.utf8string_val = &big[0];
    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    peer_writes(
        fragment(reply_to(nfs4_transport_next_xid(clnt)) + hex("00000000 00000000 00000000")));
    std::thread reader;
    Bytes call;
    reader = std::thread([&] { call = read_call(fds[1]); });
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_SUCCESS);
    reader.join();
    /* Header (10 words), tag length, tag, minor version, no operations. */
    EXPECT_EQ(call.size(), 40 + 4 + big.size() + 8);
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);

    std::string over(NFS4_RECORD_MAX + 1, 't');
    args.tag.utf8string_len = (u_int)over.size();
    args.tag.utf8string_val = &over[0];
    memset(&res, 0, sizeof res);
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_CANTENCODEARGS);
    EXPECT_TRUE(pending_at_peer().empty());
    /* Items under the cap that add up over it. */
    std::string half(NFS4_RECORD_MAX / 2, 'n');
    nfs_argop4 ops[3];
    memset(ops, 0, sizeof ops);
    for (nfs_argop4 &op : ops) {
        op.argop = OP_LOOKUP;
        op.nfs_argop4_u.oplookup.objname.utf8string_len = (u_int)half.size();
        op.nfs_argop4_u.oplookup.objname.utf8string_val = &half[0];
    }
    args.tag.utf8string_len = 0;
    args.argarray.argarray_len = 3;
    args.argarray.argarray_val = ops;
    EXPECT_EQ(nfsproc4_compound_4(&args, &res, clnt), RPC_CANTENCODEARGS);
    EXPECT_TRUE(pending_at_peer().empty());
}

TEST_F(Transport, AnswersOnlyTheDescriptorControlAndLeavesTheSocketOpen)
{
    int fd = -1;
    EXPECT_TRUE(clnt_control(clnt, CLGET_FD, (char *)&fd));
    EXPECT_EQ(fd, fds[0]);
    uint32_t xid;
    EXPECT_FALSE(clnt_control(clnt, CLGET_XID, (char *)&xid));
    struct timeval tv = {1, 0};
    EXPECT_FALSE(clnt_control(clnt, CLSET_TIMEOUT, (char *)&tv));
    clnt_destroy(clnt);
    clnt = nullptr;
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
}

/* Every failing allocation of creation and of a first call is an error, and the next call works. */
TEST_F(Transport, AllocationFailures)
{
    clnt_destroy(clnt);
    gPlugin_alloc_fail_at = gPlugin_alloc_count + 1;
    EXPECT_EQ(nfs4_transport_create(fds[0], 400010, 1), nullptr);
    gPlugin_alloc_fail_at = 0;
    clnt = nfs4_transport_create(fds[0], 400010, 1);
    ASSERT_NE(clnt, nullptr);
    for (unsigned long n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        peer_writes(fragment(reply_to(nfs4_transport_next_xid(clnt) + 1)));
        unsigned long base = gPlugin_alloc_count;
        gPlugin_alloc_fail_at = base + n;
        enum clnt_stat st = null_call();
        gPlugin_alloc_fail_at = 0;
        ASSERT_GT(gPlugin_alloc_count - base, n - 1) << "the call allocates fewer times";
        EXPECT_NE(st, RPC_SUCCESS);
        EXPECT_EQ(null_call(), RPC_SUCCESS);
        TearDown();
        SetUp();
    }
}

/* The credential of a call: flavour, length and body, as the call carries it after its header. */
Bytes credential_of(const Bytes &call)
{
    if (call.size() < 32)
        return Bytes();
    size_t len =
        ((size_t)call[28] << 24) | ((size_t)call[29] << 16) | ((size_t)call[30] << 8) | call[31];
    if (call.size() < 32 + len)
        return Bytes();
    return Bytes(call.begin() + 24, call.begin() + 32 + len);
}

/*
 * A short-hand verifier (AUTH_SHORT) is never adopted: the next call carries
 * the AUTH_UNIX credential again. libtirpc's AUTH_UNIX took the short hand
 * from it and then could not marshal one of 400 bytes. A verifier over 400
 * bytes makes no reply header: that record is skipped.
 */
TEST_F(Transport, ShortHandVerifiersAreIgnored)
{
    struct {
        const char *name;
        Bytes verifier; /* the body */
    } rows[] = {
        {"a short-hand credential of 400 bytes", hex("00000002 00000188") + Bytes(392, 's')},
        {"a short-hand credential of 8 bytes", hex("00000002 00000000")},
        {"a body of 404 bytes", Bytes(404, 's')},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        AUTH *unix_auth = authunix_create((char *)"host", 1000, 1000, 0, NULL);
        ASSERT_NE(unix_auth, nullptr);
        clnt->cl_auth = unix_auth;
        uint32_t xid = nfs4_transport_next_xid(clnt);
        Bytes stream = fragment(be32(xid) + hex("00000001 00000000 00000002") +
                                be32((uint32_t)r.verifier.size()) + r.verifier + hex("00000000"));
        if (r.verifier.size() > 400)
            stream = stream + fragment(reply_to(xid));
        peer_writes(stream + fragment(reply_to(xid + 1)));
        EXPECT_EQ(null_call(), RPC_SUCCESS);
        EXPECT_EQ(null_call(), RPC_SUCCESS);
        Bytes first = credential_of(read_call(fds[1]));
        Bytes second = credential_of(read_call(fds[1]));
        ASSERT_GE(first.size(), 4u);
        EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), be32(AUTH_UNIX));
        EXPECT_TRUE(SameBytes(second, first));
        auth_destroy(unix_auth);
        clnt->cl_auth = authnone_create();
    }
}

/* Heap in use by this process, in bytes. */
size_t live_heap()
{
#ifdef NAS_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

/*
 * Clients whose reply came behind a record of the cap's size keep no more
 * heap than those whose reply came alone, whatever followed the reply; what
 * followed is kept for the next call. The reply, a junk record and the start
 * of the next reply come in one write, so that one read takes them all.
 */
TEST(TransportBuffers, WhatFollowsAReplyKeepsNoLargeBuffer)
{
    const int kClients = 200;
    const Bytes lead(NFS4_RECORD_MAX, 'L'); /* its xid: 'LLLL', no call's */
    long saved_timeout = gPlugin_rpc_timeout_sec;
    gPlugin_rpc_timeout_sec = 5;
    size_t grew[2] = {0, 0};
    for (int with_lead = 0; with_lead < 2; with_lead++) {
        SCOPED_TRACE(with_lead ? "after a record of 1 MiB" : "alone");
        std::vector<int> peers;
        std::vector<int> ends;
        std::vector<CLIENT *> clients;
        std::vector<Bytes> rests; /* of each client's next reply */
        size_t before = live_heap();
        for (int i = 0; i < kClients; i++) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            CLIENT *c = nfs4_transport_create(fds[0], 400010, 1);
            ASSERT_NE(c, nullptr);
            ends.push_back(fds[0]);
            peers.push_back(fds[1]);
            clients.push_back(c);
            uint32_t xid = nfs4_transport_next_xid(c);
            Bytes next = fragment(reply_to(xid + 1));
            Bytes tail = fragment(reply_to(xid)) + fragment(be32(xid) + hex("4A554E4B")) +
                         Bytes(next.begin(), next.begin() + 5);
            rests.push_back(Bytes(next.begin() + 5, next.end()));
            std::thread writer([&] {
                if (with_lead) {
                    Bytes record = fragment(lead);
                    ASSERT_EQ(send(fds[1], record.data(), record.size(), MSG_NOSIGNAL),
                              (ssize_t)record.size());
                }
                ASSERT_EQ(send(fds[1], tail.data(), tail.size(), MSG_NOSIGNAL),
                          (ssize_t)tail.size());
            });
            EXPECT_EQ(nfsproc4_null_4(NULL, NULL, c), RPC_SUCCESS);
            writer.join();
        }
        grew[with_lead] = live_heap() - before;
        for (int i = 0; i < kClients; i++) {
            /* The rest of the next reply: the junk record and its start were kept. */
            ASSERT_EQ(write(peers[i], rests[i].data(), rests[i].size()), (ssize_t)rests[i].size());
            EXPECT_EQ(nfsproc4_null_4(NULL, NULL, clients[i]), RPC_SUCCESS) << i;
            clnt_destroy(clients[i]);
            close(ends[i]);
            close(peers[i]);
        }
    }
    gPlugin_rpc_timeout_sec = saved_timeout;
    EXPECT_LE(grew[1], grew[0] + kClients * 1024u)
        << grew[1] << " bytes after a large record, " << grew[0] << " without";
}

/* What follows a large record's reply needs a buffer of its own: without one the stream ends. */
TEST_F(Transport, WhatFollowsAReplyWithoutItsBufferEndsTheStream)
{
    uint32_t xid = nfs4_transport_next_xid(clnt);
    peer_writes(fragment(reply_to(xid)));
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    Bytes stream = fragment(Bytes(64 << 10, 'L')) + fragment(reply_to(xid + 1)) + Bytes{0x80, 0};
    std::thread writer([&] { peer_writes(stream); });
    /* The receive buffer grows to the large record, then the smaller one fails. */
    unsigned long base = gPlugin_alloc_count;
    gPlugin_alloc_fail_at = base + 2;
    EXPECT_EQ(null_call(), RPC_SUCCESS);
    gPlugin_alloc_fail_at = 0;
    writer.join();
    EXPECT_EQ(gPlugin_alloc_count - base, 2u);
    EXPECT_EQ(null_call(), RPC_CANTSEND);
}

/* libtirpc's stream client leaked such a verifier on every call (400 bytes each). */
TEST_F(Transport, VerifierOfARefusedReplyIsFreed)
{
    /* Under ASan the leak checker sees a leak; resident size is the quarantine's. */
#if defined(__SANITIZE_ADDRESS__) || NAS_CLANG_ASAN
    const bool measure = false;
#else
    const bool measure = true;
#endif
    const int kCalls = 100000;
    Bytes refused = hex("00000001 00000000 00000001 00000190") + Bytes(400, 0xAB) + hex("00001800");
    std::thread peer([&] {
        for (int i = 0; i < kCalls; i++) {
            Bytes call = read_call(fds[1]);
            if (call.size() < 4)
                return;
            Bytes reply = fragment(Bytes(call.begin(), call.begin() + 4) + refused);
            if (write(fds[1], reply.data(), reply.size()) != (ssize_t)reply.size())
                return;
        }
    });
    auto resident = [] {
        long pages = 0, rss = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (f != nullptr && fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        if (f != nullptr)
            fclose(f);
        return rss * sysconf(_SC_PAGESIZE);
    };
    long before = 0;
    for (int i = 0; i < kCalls; i++) {
        if (i == 1000)
            before = resident();
        ASSERT_EQ(null_call(), RPC_FAILED) << i;
    }
    long after = resident();
    peer.join();
    if (measure) {
        EXPECT_LT(after - before, 4L << 20) << "resident grew by " << (after - before) << " bytes";
    }
}

} /* namespace */
