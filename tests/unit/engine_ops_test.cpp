/*
 * The engine's operations against the in-test server over loopback: the
 * connection, the client identity, sending with the NFS4ERR_DELAY
 * schedule, the mount and attribute operations, SIGPIPE, and every
 * allocation failing in turn.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include "engine_fixture.h"

namespace {

using Ops = std::vector<uint32_t>;

// Gives the numeric local address the kernel chose for the connection on fd, or an empty string
// when getsockname fails. The identity test uses it to predict the client name and callback
// address.
std::string local_address_of(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "";
    if (getsockname(fd, (struct sockaddr *)&ss, &len) != 0)
        return "";
    // Whatever is not AF_INET is read as IPv6, so fd has to be an internet socket.
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)&ss)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&ss)->sin6_addr, text, sizeof text);
    return text;
}

// Returns v as eight bytes, most significant first, which is how XDR puts a 64-bit integer on the
// wire. The handlers join such pieces into the attribute values of a GETATTR reply.
std::string be64(uint64_t v)
{
    std::string s(8, '\0');
    // Works backwards from the last byte, shifting v down by eight bits each time. For 4096, which
    // is 0x1000, s[7] gets 0x00, s[6] gets 0x10 and the rest stay zero.
    for (int i = 7; i >= 0; i--, v >>= 8)
        s[(size_t)i] = (char)(v & 0xff);
    return s;
}

// The low half of a big-endian 64-bit value is its last four bytes, so be32(5) is 00 00 00 05.
std::string be32(uint32_t v) { return be64(v).substr(4); }

/* Replies to every compound with all_ok, but GETATTR answers with these values. */
FakeServer::Handler getattr_answer(std::vector<uint32_t> mask, std::string vals,
                                   nfsstat4 getattr_status = NFS4_OK)
{
    // Mask and values are captured by copy because the handler runs after getattr_answer has
    // returned and its parameters are gone.
    return [=](const COMPOUND4args &args, FakeReply &reply) {
        fake_reply_all_ok(args, reply);
        for (auto &r : reply.results) {
            if (r.resop != OP_GETATTR)
                continue;
            fattr4 *a = &r.nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
            a->attrmask.bitmap4_len = (u_int)mask.size();
            a->attrmask.bitmap4_val = reply.words(mask);
            a->attr_vals.attrlist4_len = (u_int)vals.size();
            a->attr_vals.attrlist4_val = reply.bytes(vals);
            // Changes the status of this one result and leaves reply.status alone. The compound
            // can therefore still report NFS4_OK while its GETATTR failed, a case the tests call
            // "GETATTR failing under NFS4_OK".
            if (getattr_status != NFS4_OK)
                fake_set_status(&r, getattr_status);
        }
    };
}

/* Fails the compound at operation index `at` with status; results up to it. */
FakeServer::Handler fail_at(size_t at, nfsstat4 status)
{
    return [=](const COMPOUND4args &args, FakeReply &reply) {
        fake_reply_all_ok(args, reply);
        // An NFSv4 server stops at the first failing operation, so results after it must not
        // exist. With at = 2, a four-operation compound keeps three results. The min stops resize
        // from adding empty results to a shorter compound, whose last operation then fails
        // instead.
        reply.results.resize(std::min(reply.results.size(), at + 1));
        fake_set_status(&reply.results.back(), status);
        // The status of a compound is that of the last operation evaluated, so both have to be set
        // to the same value.
        reply.status = status;
    };
}

/* ---- Connection ---------------------------------------------------------- */

class Connection : public EngineWithServer {};

TEST_F(Connection, ConnectsPingsAndCallsWithUnixCredentials)
{
    ASSERT_EQ(connect_client(), 0);
    EXPECT_GE(nps->ns_cl_fd, 0);
    ASSERT_NE(nps->ns_clnt, nullptr);
    // Creating the client pings the server with one NULL call and sends no compound, so tests can
    // count compounds from zero after connecting.
    EXPECT_EQ(server.null_calls(), 1);
    EXPECT_EQ(server.compound_count(), 0u);

    statx_args_t st;
    memset(&st, 0, sizeof st);
    // The mask has one bit in each of its three words, and the values follow in the same order: 8
    // + 8 + 4 = 20 bytes.
    server.set_handler(getattr_answer({0x10, 0x2000, 0x2000}, be64(1) + be64(2) + be32(0)));
    ASSERT_EQ(nfs4_statx(nps, "/f", &st), 0);
    ASSERT_EQ(server.compound_count(), 1u);
    EXPECT_EQ(server.compounds()[0].cred_flavor, AUTH_UNIX);
}

TEST_F(Connection, RefusedNullGivesTheShiftedStatusAndKeepsTheSocketForStop)
{
    server.set_refuse_null(true);
    // An RPC failure is returned as its status shifted left by 16 bits, here 8 * 65536 = 524288.
    // That keeps it apart from errno values and NFSv4 statuses, which fit in the low half.
    EXPECT_EQ(connect_client(), 8 << 16);
    EXPECT_EQ(nps->ns_clnt, nullptr);
    // The number is copied first because the session that holds it is about to be freed. No RPC
    // client exists at this point, yet the socket is still open, so freeing the session has to
    // close it.
    int fd = nps->ns_cl_fd;
    ASSERT_GE(fd, 0);
    nfs4_free_session(nps);
    nps = nullptr;
    // F_GETFD fails on a closed descriptor. The check relies on nothing having reopened the same
    // number in between.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(Connection, NothingListeningGivesTheConnectErrnoAndLeavesNothing)
{
    server.stop();
    // The connection fails before any RPC is made, so the caller gets the plain errno and not a
    // shifted status.
    EXPECT_EQ(connect_client(), ECONNREFUSED);
    EXPECT_EQ(nps->ns_cl_fd, -1);
    EXPECT_EQ(nps->ns_clnt, nullptr);
}

TEST_F(Connection, UnresolvableNameGivesEinvalAndLeavesNothing)
{
    /* The empty name fails resolution locally, without asking a name server. */
    EXPECT_EQ(nfs4_create_client(nps, "", 400010, 1), EINVAL);
    EXPECT_EQ(nps->ns_cl_fd, -1);
    EXPECT_EQ(nps->ns_clnt, nullptr);
}

TEST_F(Connection, MissingArgumentsAreRefused)
{
    EXPECT_EQ(nfs4_create_client(nullptr, "127.0.0.2", 400010, 1), EINVAL);
    EXPECT_EQ(nfs4_create_client(nps, nullptr, 400010, 1), EINVAL);
    /* No RPC client yet: nothing to send on. */
    EXPECT_EQ(nfs4_setupclient(nps), EINVAL);
    EXPECT_EQ(nfs4_setupclient(nullptr), EINVAL);
}

TEST_F(Connection, DestroyClosesTheSocketAndForgetsBoth)
{
    ASSERT_EQ(connect_client(), 0);
    // Read before the destroy, which resets the field to -1 and would leave nothing to check the
    // close with.
    int fd = nps->ns_cl_fd;
    nfs4_destroy_client(nps);
    EXPECT_EQ(nps->ns_cl_fd, -1);
    EXPECT_EQ(nps->ns_clnt, nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    nfs4_destroy_client(nps); /* idempotent */
}

/* ---- Client identity ----------------------------------------------------- */

TEST(ClientIdentityArguments, VerifierIsTheLastSevenDigitsAndAZero)
{
    // The expected bytes are compared raw, not as a string, so each row spells out its padding.
    // 1766424000 keeps its last seven digits, 6424000, and a zero byte; 123 has fewer than seven,
    // so it starts at the first byte and five zeros follow.
    struct Row {
        uint64_t now;
        const char expected[8];
    } rows[] = {
        {1766424000ULL, {'6', '4', '2', '4', '0', '0', '0', '\0'}},
        {1234567ULL, {'1', '2', '3', '4', '5', '6', '7', '\0'}},
        {12345678ULL, {'2', '3', '4', '5', '6', '7', '8', '\0'}},
        {123ULL, {'1', '2', '3', '\0', '\0', '\0', '\0', '\0'}},
        {0ULL, {'0', '\0', '\0', '\0', '\0', '\0', '\0', '\0'}},
    };
    for (auto &row : rows) {
        verifier4 v;
        // Prefilled with a character no verifier contains, so that any byte nfs4_make_verifier
        // leaves unwritten makes the comparison fail.
        memset(v, 'x', sizeof v);
        nfs4_make_verifier(v, row.now);
        EXPECT_EQ(memcmp(v, row.expected, 8), 0) << row.now;
    }
}

TEST(ClientIdentityArguments, ClientNameFormatAndItsCutAt511)
{
    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);
    synclient_session_t plugin;
    // This object lives on the stack and its address string is not a plugin allocation, so neither
    // may be released through the plugin's allocator.
    memset(&plugin, 0, sizeof plugin);
    plugin.ps_rem_ip = const_cast<char *>("filer.example");
    nps->ns_session = &plugin;

    nfs4_make_clnt_name(nps, "10.1.2.3", 0xbeef, 0x4d2);
    char pointer[32];
    // The name contains the address of the plugin session as %p prints it, so the expected text
    // can only be built at run time. The two numbers appear in hexadecimal without a prefix:
    // 0xbeef becomes beef.
    snprintf(pointer, sizeof pointer, "%p", (void *)&plugin);
    EXPECT_EQ(std::string(nps->ns_clnt_name),
              std::string("TEVRIN_PLUGIN@10.1.2.3,beef,4d2,") + pointer + "->filer.example");

    // 600 characters for the remote address alone exceed the limit, so the cut falls inside that
    // last part and the fields before it survive whole.
    std::string long_ip(600, 'a');
    plugin.ps_rem_ip = const_cast<char *>(long_ip.c_str());
    nfs4_make_clnt_name(nps, "10.1.2.3", 1, 2);
    std::string full = std::string("TEVRIN_PLUGIN@10.1.2.3,1,2,") + pointer + "->" + long_ip;
    EXPECT_EQ(strlen(nps->ns_clnt_name), 511u);
    EXPECT_EQ(std::string(nps->ns_clnt_name), full.substr(0, 511));
    nfs4_free_session(nps);
}

TEST(ClientIdentityArguments, NetidAndUniversalAddress)
{
    EXPECT_STREQ(nfs4_callback_netid("10.20.30.40"), "tcp");
    EXPECT_STREQ(nfs4_callback_netid("fd00::5"), "tcp6");
    // An IPv4-mapped address is written in IPv6 form and counts as IPv6, although it stands for an
    // IPv4 host.
    EXPECT_STREQ(nfs4_callback_netid("::ffff:127.0.0.2"), "tcp6");
    char *u = nullptr;
    ASSERT_EQ(nfs4_make_univ_address(&u, "10.20.30.40"), 0);
    // A universal address ends in the high and low bytes of the port, so ".0.0" means port 0.
    EXPECT_STREQ(u, "10.20.30.40.0.0");
    plugin_free(u);
    ASSERT_EQ(nfs4_make_univ_address(&u, "fd00::5"), 0);
    EXPECT_STREQ(u, "fd00::5.0.0");
    plugin_free(u);
    // The allocation counter runs on through the whole process, so the count plus one selects the
    // very next allocation. Zero switches the failure off again, which has to happen before other
    // code allocates.
    gPlugin_alloc_fail_at = gPlugin_alloc_count + 1;
    EXPECT_EQ(nfs4_make_univ_address(&u, "1.2.3.4"), ENOMEM);
    gPlugin_alloc_fail_at = 0;
    // After a failure the out parameter is null, so a caller cannot take an earlier, already
    // released string for a new one.
    EXPECT_EQ(u, nullptr);
}

class ClientIdentity : public EngineWithServer {};

// Follows one complete nfs4_setupclient: a SETCLIENTID compound built from the socket's address,
// the process and the clock, then a SETCLIENTID_CONFIRM that must return the id and verifier of
// the first reply.
TEST_F(ClientIdentity, SetclientidCarriesNameVerifierAndCallbackThenConfirmsTheReply)
{
    ASSERT_EQ(connect_client(), 0);
    std::string local = local_address_of(nps->ns_cl_fd);
    // The verifier is made from the current second, so the clock is read on both sides of the
    // call. The setup may cross a second boundary, and the verifier of either reading is accepted.
    uint64_t before = (uint64_t)time(NULL);
    ASSERT_EQ(nfs4_setupclient(nps), 0);
    uint64_t after = (uint64_t)time(NULL);

    auto cs = server.compounds();
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].tag, "SETCLIENTID");
    EXPECT_EQ(cs[0].minorversion, 0u);
    EXPECT_EQ(cs[0].cred_flavor, AUTH_UNIX);
    ASSERT_EQ(ops_of(cs[0]), (Ops{OP_SETCLIENTID}));
    const FakeOp &sc = cs[0].ops[0];

    char pointer[32];
    snprintf(pointer, sizeof pointer, "%p", (void *)&plugin);
    // The parts are the local address, a hexadecimal field that is not predictable here, the
    // process id in hexadecimal, the plugin session's address and the server's address. Dots in
    // the addresses are escaped, as a bare dot would match any character.
    std::regex name(
        "TEVRIN_PLUGIN@" + std::regex_replace(local, std::regex("\\."), "\\.") + ",[0-9a-f]+," +
        [] {
            char pid[16];
            snprintf(pid, sizeof pid, "%x", (unsigned)getpid());
            return std::string(pid);
        }() +
        "," + pointer + "->" + std::regex_replace(server.address(), std::regex("\\."), "\\."));
    EXPECT_TRUE(std::regex_match(sc.id, name)) << sc.id;
    EXPECT_EQ(sc.id, std::string(nps->ns_clnt_name));

    verifier4 v_before, v_after;
    nfs4_make_verifier(v_before, before);
    nfs4_make_verifier(v_after, after);
    EXPECT_TRUE(sc.verifier == std::string(v_before, 8) || sc.verifier == std::string(v_after, 8));
    EXPECT_EQ(sc.verifier[7], '\0');

    EXPECT_EQ(sc.netid, "tcp");
    EXPECT_EQ(sc.uaddr, local + ".0.0");
    EXPECT_TRUE(std::regex_match(sc.uaddr, std::regex("([0-9]+\\.){5}[0-9]+")));
    EXPECT_EQ(sc.cb_program, 0u);
    EXPECT_EQ(sc.callback_ident, 0u);

    EXPECT_EQ(cs[1].tag, "SETCLIENTID_CONFIRM");
    ASSERT_EQ(ops_of(cs[1]), (Ops{OP_SETCLIENTID_CONFIRM}));
    // The client can know this id and CONFIRM1 only from the server's SETCLIENTID reply, so
    // finding them here proves that the confirmation echoes the reply.
    EXPECT_EQ(cs[1].ops[0].clientid, 0x1122334455667788ULL);
    EXPECT_EQ(cs[1].ops[0].confirm, "CONFIRM1");
    EXPECT_EQ(nps->clnt_id, 0x1122334455667788ULL);
    EXPECT_EQ(memcmp(nps->clnt_verifier, "CONFIRM1", 8), 0);
}

TEST_F(ClientIdentity, EachSetupRegistersItsOwnNameAndConfirmsItsOwnId)
{
    uint64_t next_id = 41;
    // The counter is captured by reference and outlives every call made here. The first setup is
    // given 41 and the second 42; confirmations do not advance it.
    server.set_handler([&next_id](const COMPOUND4args &args, FakeReply &reply) {
        fake_reply_all_ok(args, reply);
        if (reply.results[0].resop == OP_SETCLIENTID)
            reply.results[0].nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4.clientid =
                next_id++;
    });
    ASSERT_EQ(connect_client(), 0);
    ASSERT_EQ(nfs4_setupclient(nps), 0);
    ASSERT_EQ(nfs4_setupclient(nps), 0);
    auto cs = server.compounds();
    ASSERT_EQ(cs.size(), 4u);
    // Compounds 0 and 2 are the two SETCLIENTIDs. Process, plugin session and both addresses are
    // the same for both, so the names can differ only in the hexadecimal field after the local
    // address.
    EXPECT_NE(cs[0].ops[0].id, cs[2].ops[0].id);
    EXPECT_EQ(cs[1].ops[0].clientid, 41u);
    EXPECT_EQ(cs[3].ops[0].clientid, 42u);
    EXPECT_EQ(nps->clnt_id, 42u);
}

TEST_F(ClientIdentity, RefusedSetclientidSendsNoConfirmation)
{
    server.set_handler(fail_at(0, NFS4ERR_CLID_INUSE));
    ASSERT_EQ(connect_client(), 0);
    // A marker value: if it is still there afterwards, the refused SETCLIENTID did not touch the
    // stored id.
    nps->clnt_id = 5;
    EXPECT_EQ(nfs4_setupclient(nps), NFS4ERR_CLID_INUSE);
    EXPECT_EQ(server.compound_count(), 1u);
    EXPECT_EQ(nps->clnt_id, 5u);
    /* The name is written before anything is sent. */
    EXPECT_EQ(strncmp(nps->ns_clnt_name, "TEVRIN_PLUGIN@", 14), 0);
}

TEST_F(ClientIdentity, FailedConfirmationLeavesTheUnconfirmedIdentity)
{
    server.set_handler([](const COMPOUND4args &args, FakeReply &reply) {
        if (args.argarray.argarray_val[0].argop == OP_SETCLIENTID_CONFIRM)
            fail_at(0, NFS4ERR_STALE_CLIENTID)(args, reply);
        else
            fake_reply_all_ok(args, reply);
    });
    ASSERT_EQ(connect_client(), 0);
    EXPECT_EQ(nfs4_setupclient(nps), NFS4ERR_STALE_CLIENTID);
    EXPECT_EQ(server.compound_count(), 2u);
    // The id is stored as soon as SETCLIENTID succeeds and is not taken back when the confirmation
    // fails. A clnt_id in the session is therefore no proof of a confirmed client; only the return
    // value is.
    EXPECT_EQ(nps->clnt_id, 0x1122334455667788ULL);
}

/* ---- Sending and the NFS4ERR_DELAY schedule ------------------------------ */

class Sending : public EngineWithServer {
  protected:
    // Connects before each test of this fixture and of those derived from it. A fatal failure here
    // makes GoogleTest skip the test body, so the bodies can rely on a live client.
    void SetUp() override
    {
        EngineWithServer::SetUp();
        ASSERT_EQ(connect_client(), 0);
    }

    /* NFS4ERR_DELAY for the first `n` compounds, then getattr_answer. */
    void delay_first(int n)
    {
        auto ok = getattr_answer({0x10, 0x2000, 0x2000}, be64(4096) + be64(8192) + be32(1));
        // The count is held by a shared pointer because the handler is copied when it is stored:
        // all copies must advance one count. A plain captured int could not be changed in a lambda
        // that is not mutable.
        auto count = std::make_shared<int>(0);
        server.set_handler([=](const COMPOUND4args &args, FakeReply &reply) {
            // The count is compared before it is advanced. With n = 1 the first compound sees 0 <
            // 1 and is delayed, and the second sees 1 and gets the attributes.
            if ((*count)++ < n)
                fail_at(0, NFS4ERR_DELAY)(args, reply);
            else
                ok(args, reply);
        });
    }
};

/*
 * NFS4ERR_DELAY for the first `delays` tries: a pause of 5, 10, 15, 20 s
 * before each next try, at most five tries, each the same request again;
 * the last try's reply is the result (a fifth DELAY reaches the caller).
 */
TEST_F(Sending, DelaysPauseOnTheScheduleThenTheLastTrysResultCounts)
{
    struct Row {
        int delays;
        int error;
        std::vector<unsigned> sleeps;
        size_t tries;
    } rows[] = {
        {1, 0, {5}, 2},
        {5, NFS4ERR_DELAY, {5, 10, 15, 20}, 5},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.delays);
        recorded_sleeps().clear();
        // The server keeps the compounds of earlier rows, so each row looks only at those from
        // this index on. The second row starts at 2 and ends with 7 recorded.
        size_t before = server.compound_count();
        delay_first(row.delays);
        statx_args_t st;
        memset(&st, 0, sizeof st);
        EXPECT_EQ(nfs4_statx(nps, "/vol/f", &st), row.error);
        EXPECT_EQ(recorded_sleeps(), row.sleeps);
        auto cs = server.compounds();
        ASSERT_EQ(cs.size() - before, row.tries);
        for (size_t i = before + 1; i < cs.size(); i++)
            EXPECT_EQ(ops_of(cs[i]), ops_of(cs[before])); /* the same request again */
        if (row.error == 0) {
            EXPECT_EQ(st.stx_total_bytes, 4096u);
            EXPECT_EQ(st.stx_alloced_bytes, 8192u);
            EXPECT_EQ(st.stx_space_reserved, 1u);
        } else {
            EXPECT_EQ(st.stx_total_bytes, 0u);
        }
    }
}

TEST_F(Sending, RetryCarriesTheNextSequenceNumberInTheOpen)
{
    auto count = std::make_shared<int>(0);
    server.set_handler([=](const COMPOUND4args &args, FakeReply &reply) {
        if ((*count)++ == 0)
            fail_at(1, NFS4ERR_DELAY)(args, reply);
        else
            fake_reply_all_ok(args, reply);
    });
    nfs_argop4 ops[3];
    memset(ops, 0, sizeof ops);
    encode_nfs4_putrootfh(&ops[0]);
    ops[1].argop = OP_OPEN; /* zero-filled: no create, CLAIM_NULL */
    ops[1].nfs_argop4_u.opopen.seqid = 0;
    encode_nfs4_getfh(&ops[2]);
    nps->cur_seqid = 1; /* as after building the OPEN */
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    encode_nfs4_utf8string(&args.tag, "PRE_COPY_STEP1");
    args.argarray.argarray_len = 3;
    args.argarray.argarray_val = ops;
    COMPOUND4res res;
    // XDR decoding allocates memory only where it finds null pointers, so the result must be
    // zeroed before the call. What was decoded is released by xdr_free below.
    memset(&res, 0, sizeof res);

    EXPECT_EQ(nfs4_send_compound(nps, &args, &res), 0);
    EXPECT_EQ(res.status, NFS4_OK);
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);

    auto cs = server.compounds();
    ASSERT_EQ(cs.size(), 2u);
    // The first try carries the 0 placed in the OPEN. The retry takes cur_seqid, which is 1, and
    // moves it on to 2 for the next operation.
    EXPECT_EQ(cs[0].ops[1].seqid, 0u);
    EXPECT_EQ(cs[1].ops[1].seqid, 1u);
    EXPECT_EQ(nps->cur_seqid, 2u);
}

TEST_F(Sending, MissingArgumentsAreRefused)
{
    COMPOUND4args args;
    COMPOUND4res res;
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    EXPECT_EQ(nfs4_send_compound(nullptr, &args, &res), EINVAL);
    EXPECT_EQ(nfs4_send_compound(nps, nullptr, &res), EINVAL);
    EXPECT_EQ(nfs4_send_compound(nps, &args, nullptr), EINVAL);
    EXPECT_EQ(server.compound_count(), 0u);
}

// A signal stays pending only while it is blocked, so this reports a SIGPIPE that was raised but
// held back by the mask.
bool sigpipe_pending()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked()
{
    sigset_t mask;
    // With a null new set the first argument is ignored and the mask is only read.
    pthread_sigmask(SIG_SETMASK, NULL, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

TEST_F(Sending, DroppedConnectionFailsEveryCallAndRaisesNoSigpipe)
{
    /* SIGPIPE at its default: were one delivered, this process would die. */
    struct sigaction dfl, old;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    server.set_handler([](const COMPOUND4args &, FakeReply &reply) { reply.drop = true; });
    statx_args_t st;
    memset(&st, 0, sizeof st);
    // A marker value, checked after all the failed calls to show that none of them wrote to the
    // caller's structure.
    st.stx_total_bytes = 77;
    int first = nfs4_statx(nps, "/vol/f", &st);
    // Any RPC status is accepted, as long as it is in the high half and the low half is empty.
    EXPECT_GE(first, 1 << 16);
    EXPECT_EQ(first & 0xffff, 0);
    /* Further calls write on the dead connection. */
    for (int i = 0; i < 3; i++) {
        int again = nfs4_statx(nps, "/vol/f", &st);
        EXPECT_GE(again, 1 << 16);
        EXPECT_EQ(again & 0xffff, 0);
    }
    EXPECT_EQ(st.stx_total_bytes, 77u);
    EXPECT_FALSE(sigpipe_pending());
    EXPECT_FALSE(sigpipe_blocked());
    // The signal disposition belongs to the whole process, so the tests that follow would inherit
    // the default if it were not put back.
    sigaction(SIGPIPE, &old, NULL);
}

TEST_F(Sending, SigpipePendingBeforeTheCallIsLeftPending)
{
    sigset_t pipe_set, saved;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocking has to come before the raise; otherwise the signal would be delivered at once, and
    // its default action ends the process.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &saved);
    raise(SIGPIPE);
    ASSERT_TRUE(sigpipe_pending());

    statx_args_t st;
    memset(&st, 0, sizeof st);
    server.set_handler(getattr_answer({0x10, 0x2000, 0x2000}, be64(1) + be64(1) + be32(0)));
    EXPECT_EQ(nfs4_statx(nps, "/vol/f", &st), 0);
    EXPECT_TRUE(sigpipe_pending());
    EXPECT_TRUE(sigpipe_blocked()); /* the caller's mask is restored as it was */

    struct timespec zero = {0, 0};
    // Takes the pending signal off the queue while it is still blocked. Restoring the mask first
    // would deliver it. The zero timeout makes this fail at once, not hang, if the signal has been
    // lost.
    EXPECT_EQ(sigtimedwait(&pipe_set, NULL, &zero), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
}

/* ---- Mount --------------------------------------------------------------- */

class Mount : public Sending {};

TEST_F(Mount, ResolvesTheExportFromTheRootAndReplacesTheEntry)
{
    nfs4_dirent_t *before = nps->ns_mount_dir;
    ASSERT_EQ(nfs4_do_mount(nps), 0);
    auto cs = server.compounds();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].tag, "MOUNT");
    EXPECT_EQ(cs[0].minorversion, 0u);
    EXPECT_EQ(ops_of(cs[0]), (Ops{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_GETFH}));
    EXPECT_EQ(cs[0].ops[1].name, "vol");
    EXPECT_EQ(cs[0].ops[2].name, "ds1");
    EXPECT_NE(nps->ns_mount_dir, before);
    const nfs_fh4 &fh = nps->ns_mount_dir->nd_fh;
    // The fake server names a handle after the path walked to it, so the text shows which
    // directory the mount ended in. The root, reached without a LOOKUP, is just "fh:".
    EXPECT_EQ(std::string(fh.nfs_fh4_val, fh.nfs_fh4_len), "fh:/vol/ds1");
    EXPECT_STREQ(nps->ns_cur_file->nd_name, "ds1");

    /* A second mount replaces the entry again (the old one is released). */
    plugin_free(plugin.ps_rem_mount);
    // The field is released with plugin_free, so its replacement has to come from the plugin's own
    // allocator.
    plugin.ps_rem_mount = plugin_strdup("/");
    ASSERT_EQ(nfs4_do_mount(nps), 0);
    cs = server.compounds();
    EXPECT_EQ(ops_of(cs[1]), (Ops{OP_PUTROOTFH, OP_GETFH}));
    EXPECT_EQ(
        std::string(nps->ns_mount_dir->nd_fh.nfs_fh4_val, nps->ns_mount_dir->nd_fh.nfs_fh4_len),
        "fh:");
    EXPECT_STREQ(nps->ns_cur_file->nd_name, "/");
}

TEST_F(Mount, ExportWithoutLeadingSlashStillStartsAtTheRoot)
{
    plugin_free(plugin.ps_rem_mount);
    // Neither the missing leading slash nor the trailing one matters: the path yields just vol and
    // x. This differs from nfs4_statx, where a path without a leading slash starts from the
    // current directory.
    plugin.ps_rem_mount = plugin_strdup("vol/x/");
    ASSERT_EQ(nfs4_do_mount(nps), 0);
    EXPECT_EQ(ops_of(server.compounds()[0]), (Ops{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_GETFH}));
}

TEST_F(Mount, FailedMountKeepsThePreviousEntry)
{
    nfs4_dirent_t *before = nps->ns_mount_dir;
    // Index 2 is the LOOKUP of the second component, after PUTROOTFH and the first LOOKUP, so the
    // mount fails before it gets a file handle.
    server.set_handler(fail_at(2, NFS4ERR_NOENT));
    EXPECT_EQ(nfs4_do_mount(nps), NFS4ERR_NOENT);
    EXPECT_EQ(nps->ns_mount_dir, before);
    EXPECT_EQ(nps->ns_mount_dir->nd_fh.nfs_fh4_val, nullptr);
}

TEST_F(Mount, MissingExportOrSession)
{
    plugin_free(plugin.ps_rem_mount);
    plugin.ps_rem_mount = nullptr;
    EXPECT_EQ(nfs4_do_mount(nps), EPROTO);
    EXPECT_EQ(nfs4_do_mount(nullptr), EINVAL);
    EXPECT_EQ(server.compound_count(), 0u);
}

/* ---- Extended statistics and the reservation ----------------------------- */

class Attributes : public Sending {};

TEST_F(Attributes, StatxLooksUpEachComponentAndAsksForThreeAttributes)
{
    server.set_handler(
        getattr_answer({0x10, 0x2000, 0x2000}, be64(1 << 20) + be64(4096) + be32(1)));
    statx_args_t st;
    memset(&st, 0, sizeof st);
    // Empty and "." components are dropped, which leaves vol, ds1, vm and disk.vmdk. These are
    // operations 1 to 4, between PUTROOTFH at 0 and GETATTR at 5.
    ASSERT_EQ(nfs4_statx(nps, "/vol/ds1//vm/./disk.vmdk", &st), 0);
    EXPECT_EQ(st.stx_total_bytes, 1u << 20);
    EXPECT_EQ(st.stx_alloced_bytes, 4096u);
    EXPECT_EQ(st.stx_space_reserved, 1u);
    auto cs = server.compounds();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].tag, "XSTAT");
    EXPECT_EQ(ops_of(cs[0]),
              (Ops{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP, OP_GETATTR}));
    EXPECT_EQ(cs[0].ops[4].name, "disk.vmdk");
    EXPECT_EQ(cs[0].ops[5].mask, (std::vector<uint32_t>{0x10, 0x2000, 0x2000}));
    EXPECT_STREQ(nps->ns_cur_file->nd_name, "disk.vmdk");
}

TEST_F(Attributes, StatxReadsTwentyBytesByPositionOrFailsUntouched)
{
    const std::vector<uint32_t> mask = {0x10, 0x2000, 0x2000};
    // A good reply has exactly 20 bytes of values and a reservation flag of 0 or 1. The bad rows
    // break this one way at a time: a flag of 2, 16 bytes, 24 bytes, or a GETATTR that failed.
    // Each gives 71, which is EPROTO on Linux.
    struct Row {
        const char *what;
        FakeServer::Handler handler;
        int error;
        uint64_t total, alloced, reserved;
    } rows[] = {
        {"reserved", getattr_answer(mask, be64(10) + be64(20) + be32(1)), 0, 10, 20, 1},
        {"not reserved", getattr_answer(mask, be64(0) + be64(0) + be32(0)), 0, 0, 0, 0},
        {"largest figures", getattr_answer(mask, be64(~0ULL) + be64(~0ULL - 1) + be32(0)), 0, ~0ULL,
         ~0ULL - 1, 0},
        {"flag 2", getattr_answer(mask, be64(10) + be64(20) + be32(2)), 71, 7, 7, 7},
        {"reservation omitted", getattr_answer(mask, be64(10) + be64(20)), 71, 7, 7, 7},
        {"24 bytes", getattr_answer(mask, be64(10) + be64(20) + be64(1)), 71, 7, 7, 7},
        {"GETATTR failing under NFS4_OK", getattr_answer(mask, "", NFS4ERR_ACCESS), 71, 7, 7, 7},
        {"missing file", fail_at(2, NFS4ERR_NOENT), 2, 7, 7, 7},
    };
    for (auto &row : rows) {
        server.set_handler(row.handler);
        // The sevens are markers. Failing rows expect them back unchanged, so a reply must be
        // checked completely before any figure is stored.
        statx_args_t st = {nullptr, 7, 7, 7};
        EXPECT_EQ(nfs4_statx(nps, "/vol/f", &st), row.error) << row.what;
        EXPECT_EQ(st.stx_total_bytes, row.total) << row.what;
        EXPECT_EQ(st.stx_alloced_bytes, row.alloced) << row.what;
        EXPECT_EQ(st.stx_space_reserved, row.reserved) << row.what;
    }
}

TEST_F(Attributes, RelativePathStartsFromTheCurrentDirectory)
{
    statx_args_t st;
    memset(&st, 0, sizeof st);
    server.set_handler(getattr_answer({0x10, 0x2000, 0x2000}, be64(1) + be64(1) + be32(0)));
    ASSERT_EQ(nfs4_statx(nps, "dir/f", &st), 0);
    auto cs = server.compounds();
    // A relative path begins with PUTFH and the session's stored handle where an absolute one
    // begins with PUTROOTFH.
    EXPECT_EQ(ops_of(cs[0]), (Ops{OP_PUTFH, OP_LOOKUP, OP_LOOKUP, OP_GETATTR}));
    EXPECT_EQ(cs[0].ops[0].fh, ""); /* nothing fills the current directory */
}

TEST_F(Attributes, FortyNineComponentsAreSentFiftyAreRefusedUnsent)
{
    std::string p49, p50;
    for (int i = 0; i < 49; i++)
        p49 += "/c" + std::to_string(i);
    p50 = p49 + "/last";
    server.set_handler(getattr_answer({0x10, 0x2000, 0x2000}, be64(1) + be64(1) + be32(0)));
    statx_args_t st;
    memset(&st, 0, sizeof st);
    ASSERT_EQ(nfs4_statx(nps, p49.c_str(), &st), 0);
    auto cs = server.compounds();
    ASSERT_EQ(cs.size(), 1u);
    // PUTROOTFH, 49 LOOKUPs and GETATTR make 51 operations. The components are numbered from c0,
    // so the last, c48, is operation 49.
    EXPECT_EQ(cs[0].ops.size(), 51u);
    EXPECT_EQ(cs[0].ops[49].name, "c48");

    EXPECT_EQ(nfs4_statx(nps, p50.c_str(), &st), ENOMEM);
    EXPECT_EQ(nfs4_spacereserve(nps, p50.c_str(), 1), ENOMEM);
    fattr4 attr = {{0, nullptr}, {0, nullptr}};
    bitmap4 mask = {0, nullptr};
    EXPECT_EQ(nfs4_getattr(nps, p50.c_str(), &mask, &attr, 0), ENOMEM);
    // Still the one compound of the 49-component path: all three operations refused the longer
    // path before sending.
    EXPECT_EQ(server.compound_count(), 1u);
}

TEST_F(Attributes, MissingArgumentsAreRefusedUnsent)
{
    statx_args_t st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(nfs4_statx(nullptr, "/f", &st), EINVAL);
    EXPECT_EQ(nfs4_statx(nps, nullptr, &st), EINVAL);
    EXPECT_EQ(nfs4_statx(nps, "/f", nullptr), EINVAL);
    EXPECT_EQ(nfs4_spacereserve(nullptr, "/f", 1), EINVAL);
    EXPECT_EQ(nfs4_spacereserve(nps, nullptr, 1), EINVAL);
    EXPECT_EQ(server.compound_count(), 0u);
}

TEST_F(Attributes, SpaceReservationSetsTheAttributeTrueWhateverTheValue)
{
    ASSERT_EQ(nfs4_spacereserve(nps, "/vol/f", 1), 0);
    // Passing 0 sends the same request as passing 1, so this call cannot be used to clear a
    // reservation.
    ASSERT_EQ(nfs4_spacereserve(nps, "/vol/f", 0), 0);
    auto cs = server.compounds();
    ASSERT_EQ(cs.size(), 2u);
    for (auto &c : cs) {
        EXPECT_EQ(c.tag, "SPACE_RESERVE");
        ASSERT_EQ(ops_of(c), (Ops{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_SETATTR}));
        EXPECT_EQ(c.ops[3].stateid, std::string(16, '\0'));
        EXPECT_EQ(c.ops[3].mask, (std::vector<uint32_t>{0, 0, 0x2000}));
        // The length is given because the literal begins with zero bytes; without it the string
        // would end up empty. The four bytes are an XDR boolean true.
        EXPECT_EQ(c.ops[3].vals, std::string("\0\0\0\1", 4));
    }
    server.set_handler(fail_at(3, NFS4ERR_NOTSUPP));
    EXPECT_EQ(nfs4_spacereserve(nps, "/vol/f", 1), NFS4ERR_NOTSUPP);
}

/* ---- nfs4_getattr -------------------------------------------------------- */

TEST_F(Attributes, GetattrReadsTheCallersMaskIntoTheCallersBuffers)
{
    uint32_t request[2] = {0, 0x30};
    bitmap4 mask = {2, request};
    // Two XDR strings, each a length followed by bytes padded to a multiple of four: 4 + 4 for
    // "root" and 4 + 5 + 3 for "wheel", 20 bytes together.
    std::string vals = be32(4) + "root" + be32(5) + std::string("wheel\0\0\0", 8);
    server.set_handler(getattr_answer({0, 0x30}, vals));
    uint32_t words[3] = {9, 9, 9};
    char values[NFS4_GETATTR_MAXVALS];
    // The caller owns the memory behind both pointers. The mask's capacity of three words is
    // passed as the last argument, and the value buffer must hold NFS4_GETATTR_MAXVALS bytes.
    fattr4 attr = {{0, words}, {0, values}};
    ASSERT_EQ(nfs4_getattr(nps, "/vol/src.vmdk", &mask, &attr, 3), 0);
    EXPECT_EQ(attr.attrmask.bitmap4_len, 2u);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0x30u);
    // The reply's mask has two words, so the third keeps its marker.
    EXPECT_EQ(words[2], 9u);
    ASSERT_EQ(attr.attr_vals.attrlist4_len, 20u);
    EXPECT_EQ(std::string(values, 20), vals);

    auto cs = server.compounds();
    EXPECT_EQ(cs[0].tag, "GETATTR");
    EXPECT_EQ(ops_of(cs[0]), (Ops{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_GETFH, OP_GETATTR}));
    EXPECT_EQ(cs[0].ops[4].mask, (std::vector<uint32_t>{0, 0x30}));
    /* The GETFH updates the current file. */
    EXPECT_EQ(std::string(nps->ns_cur_file->nd_fh.nfs_fh4_val, nps->ns_cur_file->nd_fh.nfs_fh4_len),
              "fh:/vol/src.vmdk");
}

TEST_F(Attributes, GetattrRefusesWhatWouldOverrunTheCallersBuffers)
{
    // Rows come in pairs around each limit: 256 value bytes fit and 257 do not, three mask words
    // fit and four do not. The error 12 is ENOMEM on Linux.
    struct Row {
        const char *what;
        std::vector<uint32_t> mask;
        size_t vals;
        nfsstat4 getattr_status;
        int error;
    } rows[] = {
        {"256 value bytes", {0, 0x30}, 256, NFS4_OK, 0},
        {"257 value bytes", {0, 0x30}, 257, NFS4_OK, 12},
        {"mask as long as the buffer", {0, 0x30, 0}, 4, NFS4_OK, 0},
        {"mask longer than the buffer", {0, 0x30, 0, 0}, 4, NFS4_OK, 12},
        {"GETATTR failing under NFS4_OK", {0, 0x30}, 4, NFS4ERR_ACCESS, 71},
    };
    uint32_t request[2] = {0, 0x30};
    bitmap4 mask = {2, request};
    for (auto &row : rows) {
        server.set_handler(
            getattr_answer(row.mask, std::string(row.vals, 'v'), row.getattr_status));
        /* Canaries after the three words and the 256 bytes the caller owns. */
        uint32_t words[4] = {7, 7, 7, 0xCAFE};
        char values[NFS4_GETATTR_MAXVALS + 4];
        memset(values, 'c', sizeof values);
        // The lengths of 99 are markers and not capacities: success replaces them with the reply's
        // lengths, and a refusal leaves them.
        fattr4 attr = {{99, words}, {99, values}};
        EXPECT_EQ(nfs4_getattr(nps, "/vol/f", &mask, &attr, 3), row.error) << row.what;
        EXPECT_EQ(words[3], 0xCAFEu) << row.what;
        EXPECT_EQ(std::string(values + NFS4_GETATTR_MAXVALS, 4), "cccc") << row.what;
        if (row.error == 0) {
            EXPECT_EQ(attr.attrmask.bitmap4_len, row.mask.size()) << row.what;
            EXPECT_EQ(attr.attr_vals.attrlist4_len, row.vals) << row.what;
        } else {
            /* Nothing of a refused reply reaches the caller. */
            EXPECT_EQ(attr.attrmask.bitmap4_len, 99u) << row.what;
            EXPECT_EQ(attr.attr_vals.attrlist4_len, 99u) << row.what;
            EXPECT_EQ(words[0], 7u) << row.what;
            EXPECT_EQ(values[0], 'c') << row.what;
        }
    }
}

TEST_F(Attributes, GetattrWithoutMaskIsRefusedUnsent)
{
    uint32_t words[3];
    char values[NFS4_GETATTR_MAXVALS];
    fattr4 attr = {{0, words}, {0, values}};
    EXPECT_EQ(nfs4_getattr(nps, "/vol/f", nullptr, &attr, 3), EPROTO);
    // With both pointers null the answer is EINVAL, so the missing result is noticed before the
    // missing mask, which alone gives EPROTO.
    EXPECT_EQ(nfs4_getattr(nps, "/vol/f", nullptr, nullptr, 3), EINVAL);
    EXPECT_EQ(server.compound_count(), 0u);
}

/* ---- Every allocation failing in turn ------------------------------------ */

class AllocationFailures : public EngineWithServer {};

// Runs each operation again and again, failing its first allocation, then its second and so on,
// until a run gets through. The session is shared by all the runs, so whatever a failed run leaves
// behind must not spoil the next.
TEST_F(AllocationFailures, EveryOperationFailsCleanlyThenWorks)
{
    ASSERT_EQ(connect_client(), 0);
    uint32_t request[2] = {0, 0x30};
    bitmap4 mask = {2, request};
    uint32_t words[3];
    char values[NFS4_GETATTR_MAXVALS];
    /* Too long for the in-place request: the path copy and the operations come from the heap. */
    std::string deep = "/vol/ds1";
    // Adds twelve components of 30 different-letter characters, 31 bytes each with the slash: 8 +
    // 12 * 31 = 380 bytes and 14 components, well below the limit of 49.
    for (int i = 0; i < 12; i++)
        deep += "/" + std::string(30, (char)('a' + i));
    /*
     * allocates: whether a run reaches an allocation of the plugin's at
     * all. A short path repeated needs none: the request is built in place
     * and the session's name buffer is reused.
     */
    struct Op {
        const char *what;
        bool allocates;
        std::function<int()> run;
    } ops[] = {
        {"setupclient", true, [&] { return nfs4_setupclient(nps); }},
        {"mount", true, [&] { return nfs4_do_mount(nps); }},
        {"statx", false,
         [&] {
             statx_args_t st;
             memset(&st, 0, sizeof st);
             return nfs4_statx(nps, "/vol/ds1/f", &st);
         }},
        {"statx of a deep path", true,
         [&] {
             statx_args_t st;
             memset(&st, 0, sizeof st);
             return nfs4_statx(nps, deep.c_str(), &st);
         }},
        {"spacereserve", false, [&] { return nfs4_spacereserve(nps, "/vol/ds1/f", 1); }},
        {"spacereserve of a deep path", true,
         [&] { return nfs4_spacereserve(nps, deep.c_str(), 1); }},
        {"getattr", true,
         [&] {
             fattr4 attr = {{0, words}, {0, values}};
             return nfs4_getattr(nps, "/vol/ds1/f", &mask, &attr, 3);
         }},
    };
    // One handler serves every operation: only GETATTR results are replaced. Its three mask words
    // and 20 value bytes also fit the buffers of the getattr entry.
    server.set_handler(getattr_answer({0x10, 0x2000, 0x2000}, be64(1) + be64(2) + be32(1)));
    for (auto &op : ops) {
        int error = -1;
        unsigned long nth = 1;
        // An operation with three allocations fails for nth 1, 2 and 3 and succeeds at 4, where
        // the chosen allocation is never reached. The bound ends the loop for an operation that
        // never succeeds.
        for (; nth < 100; nth++) {
            gPlugin_alloc_fail_at = gPlugin_alloc_count + nth;
            error = op.run();
            // Switched off before anything else runs, so that the checks and the next round start
            // with a working allocator.
            gPlugin_alloc_fail_at = 0;
            if (error == 0)
                break;
            /* The transport growing its buffer for a long request: the call cannot be encoded. */
            EXPECT_TRUE(error == ENOMEM || error == EPROTO ||
                        error == translate_rpc_error(RPC_CANTENCODEARGS))
                << op.what << " allocation " << nth << ": " << error;
        }
        EXPECT_EQ(error, 0) << op.what;
        if (op.allocates) {
            // Success on the first round would mean the injected failure was never met and the
            // loop had tested nothing for this operation.
            EXPECT_GT(nth, 1u) << op.what << " allocates";
        }
        EXPECT_EQ(op.run(), 0) << op.what << " afterwards";
    }
}

}  // namespace
