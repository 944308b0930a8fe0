/*
 * The session registry against a fake protocol handler: export-path normal
 * form, initialisation and its failures, list removal, the state machine
 * with mount retry, dispatch, lookups and the registry's assertions.
 */
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "fake_nps.h"
#include "nps_cmds.h"
#include "plugin_util.h"
#include "sync_client_vm.h"
#include "unit_util.h"

namespace {

// Runs the session registry against a fake protocol handler, whose results and call counts the
// tests set and read through gFake. Live gives a session that is initialised, listed and ready to
// mount; session_can_exec then mounts it, cmd_exec dispatches to it and free_sync_session ends it,
// in that order. ExpectList compares the whole list with the expected one. Allocation failures
// come from the global counter and fail-at number, which are set just before the call under test
// and the latter cleared right after it. The export path, handler table and error mapping are
// tested without a session.
class Registry : public FakeHandlerTest {
  protected:
    // Uses non-fatal checks because a function that returns a value can't hold a fatal assertion.
    // The default path "vol" lacks both slashes, so init has to build the normal form.
    static synclient_session_t *Live(const char *rmt = "vol")
    {
        synclient_session_t *s = get_new_sync_session();
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(init_sync_session(s, 0, 400010, 1, 0, "/mnt/ds", rmt, "127.0.0.1"), 0);
        return s;
    }
    /* Head first; every link agrees with its neighbour's. */
    static void ExpectList(std::vector<synclient_session_t *> want)
    {
        std::vector<synclient_session_t *> got = session_list();
        EXPECT_EQ(got, want);
        for (size_t i = 0; i < got.size(); i++) {
            // The lock covers just the two pointer reads; the comparisons work on the copies. For
            // {c, b, a}, the entry at index 1 must have c before it and a after it.
            plugin_session_list_lock();
            synclient_session_t *prev = got[i]->ps_prev, *next = got[i]->ps_next;
            plugin_session_list_unlock();
            EXPECT_EQ(prev, i == 0 ? nullptr : got[i - 1]);
            EXPECT_EQ(next, i + 1 == got.size() ? nullptr : got[i + 1]);
        }
    }
};

TEST(ExportPath, NormalForm)
{
    const struct {
        const char *in;
        const char *out;
        bool same; /* the argument itself comes back */
    } cases[] = {
        {"vol/ds1", "/vol/ds1/", false},
        {"/vol/ds1", "/vol/ds1/", false},
        {"vol/ds1/", "/vol/ds1/", false},
        {"/vol/ds1/", "/vol/ds1/", true},
        {"/", "/", true},
        {"a", "/a/", false},
        {"//", "//", true},
        {"", "/", false},
    };
    // A slash is added at either end only where it is missing, and doubled slashes are not
    // collapsed. "/" already counts as both leading and trailing, so it comes back as it is.
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The function takes over its argument and may free it, so it must be a plugin allocation
        // and not a literal. After the call only res is ours to free.
        char *arg = plugin_strdup(c.in);
        char *res = standardize_remotepath(arg);
        ASSERT_NE(res, nullptr);
        EXPECT_STREQ(res, c.out);
        EXPECT_EQ(res == arg, c.same); /* when not the same, ASan proves the argument freed */
        plugin_free(res);
    }
}

TEST(ExportPath, AllocationFailureConsumesTheArgument)
{
    char *arg = plugin_strdup("vol");
    // Reset after the copy above, so that the first allocation inside the call is number 1 and
    // fails.
    gPlugin_alloc_count = 0;
    gPlugin_alloc_fail_at = 1;
    EXPECT_EQ(standardize_remotepath(arg), nullptr); /* and arg is freed: no leak */
    gPlugin_alloc_fail_at = 0;
}

TEST(ExportPathDeathTest, NullIsABrokenInvariant)
{
    // This style runs the death test in a freshly started process instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        standardize_remotepath(nullptr),
        assertion_output(expected_assertion("nfs_util", "remote_path", "standardize_remotepath")));
}

TEST(HandlerTable, OneRowForProgram400010)
{
    EXPECT_EQ(get_prot(400010, 1, 0), &gProt[0]);
    EXPECT_STREQ(gProt[0].ph_name, "nps");
    EXPECT_EQ(gProt[0].ph_init, nps_init_session);
    EXPECT_EQ(gProt[0].ph_mount, nps_mount);
    EXPECT_EQ(gProt[0].ph_stop, nps_stop_session);
    EXPECT_EQ(gProt[0].ph_cmd_tbl, nps_cmd_table);
    // All three numbers must match: each of the first four rows differs from the good one in a
    // single place.
    for (auto t : {std::array<uint32_t, 3>{400010, 1, 1},
                   {400010, 2, 0},
                   {400010, 0, 0},
                   {100003, 1, 0},
                   {0, 0, 0}})
        EXPECT_EQ(get_prot(t[0], t[1], t[2]), nullptr);
}

TEST(RegistryStatus, MapsToErrorNumbers)
{
    // The last four rows are not named status codes. They must still give an error, never 0,
    // whatever their sign or size.
    const struct {
        int pm, e;
    } rows[] = {{PM_OK, 0},
                {PM_NO_SESSION, EINVAL},
                {PM_NO_PROT_SESSION, EINVAL},
                {PM_BAD_STATE, EPROTO},
                {PM_NO_HANDLER, ENOPROTOOPT},
                {PM_NO_COMMAND, EPROTO},
                {6, EPROTO},
                {-1, EPROTO},
                {INT_MIN, EPROTO},
                {INT_MAX, EPROTO}};
    for (auto &r : rows)
        EXPECT_EQ(map_pmerror_to_errno(r.pm), r.e) << r.pm;
}

TEST_F(Registry, InitialisedSessionIsListedAndMountable)
{
    synclient_session_t *s = get_new_sync_session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ps_state, (uint32_t)PLUGIN_INIT);
    EXPECT_EQ(s->ps_depth, 0u);
    // The timeout needs 33 bits, so storing it in a 32-bit field on the way would leave 0. The
    // path lacks only its trailing slash and gains it.
    ASSERT_EQ(init_sync_session(s, 1ull << 32, 400010, 1, 0, "/mnt/ds", "/vol/ds1", "filer"), 0);
    EXPECT_EQ(s->ps_timeout_ms, 1ull << 32);
    // The ID is the record's own address, which makes it unique among live sessions.
    EXPECT_EQ(s->ps_sess_id, (uint64_t)(uintptr_t)s);
    EXPECT_EQ(s->ps_state, (uint32_t)PLUGIN_CAN_MOUNT);
    EXPECT_EQ(s->ps_depth, 0u);
    EXPECT_STREQ(s->ps_rem_mount, "/vol/ds1/");
    EXPECT_EQ(gFake.init_calls, 1);
    ExpectList({s});
}

TEST_F(Registry, InitFailures)
{
    EXPECT_EQ(init_sync_session(nullptr, 0, 400010, 1, 0, "/m", "/v", "ip"), EINVAL);

    /* No handler for the numbers: 65, unlisted, strings kept; free stops nothing. */
    synclient_session_t *s = get_new_sync_session();
    // The third number has no handler, so init fails after the strings are set but before any
    // protocol session exists. That leaves free with nothing to stop.
    EXPECT_EQ(init_sync_session(s, 0, 400010, 1, 1, "/m", "v", "ip"), ENOPKG);
    EXPECT_EQ(s->ps_state, (uint32_t)PLUGIN_INIT);
    EXPECT_STREQ(s->ps_rem_mount, "/v/");
    EXPECT_EQ(gFake.init_calls, 0);
    ExpectList({});
    free_sync_session(s);
    EXPECT_EQ(gFake.stop_calls, 0);

    /* The handler's own failure passes through; its half-made session is stopped at free. */
    gFake.init_result = 10008;
    s = get_new_sync_session();
    EXPECT_EQ(init_sync_session(s, 0, 400010, 1, 0, "/m", "v", "ip"), 10008);
    EXPECT_EQ(s->ps_state, (uint32_t)PLUGIN_INIT);
    // The handler attached its session before failing. The pointer has to stay on the record,
    // because that is how free can reach the session and stop it.
    EXPECT_NE(s->ps_prot_session, nullptr);
    ExpectList({});
    free_sync_session(s);
    EXPECT_EQ(gFake.stop_calls, 1);
    EXPECT_EQ(gFake.stop_null_calls, 0);

    /* Strings the caller failed to give are refused, not copied. */
    s = get_new_sync_session();
    EXPECT_EQ(init_sync_session(s, 0, 400010, 1, 0, "/m", nullptr, "ip"), EINVAL);
    free_sync_session(s);
}

TEST_F(Registry, InitAllocationFailuresClearTheStrings)
{
    /* Allocations inside init: three copies (1-3), the normal form (4), the protocol session (5).
     */
    for (unsigned long n = 1; n <= 5; n++) {
        SCOPED_TRACE(n);
        synclient_session_t *s = get_new_sync_session();
        ASSERT_NE(s, nullptr);
        // Reset after the record was allocated, so n counts only the allocations made by init.
        gPlugin_alloc_count = 0;
        gPlugin_alloc_fail_at = n;
        EXPECT_EQ(init_sync_session(s, 0, 400010, 1, 0, "/m", "v", "ip"), ENOMEM);
        gPlugin_alloc_fail_at = 0;
        // At n = 5 the strings are complete and the handler has been entered, so these checks hold
        // only for the earlier failures.
        if (n <= 4) {
            EXPECT_EQ(s->ps_local_mount, nullptr);
            EXPECT_EQ(s->ps_rem_mount, nullptr);
            EXPECT_EQ(s->ps_rem_ip, nullptr);
            EXPECT_EQ(gFake.init_calls, 0);
        }
        EXPECT_EQ(s->ps_state, (uint32_t)PLUGIN_INIT);
        ExpectList({});
        free_sync_session(s); /* each string released exactly once (ASan) */
        fake_nps_reset();
    }
}

TEST_F(Registry, RemovalOfHeadMiddleAndTail)
{
    for (int victim = 0; victim < 3; victim++) {
        SCOPED_TRACE(victim);
        // New sessions go in at the head, so creating a, b, c lists them as c, b, a. Victim 1 then
        // removes b and must leave c linked directly to a.
        synclient_session_t *a = Live(), *b = Live(), *c = Live();
        std::vector<synclient_session_t *> order = {c, b, a};
        ExpectList(order);
        free_sync_session(order[victim]);
        order.erase(order.begin() + victim);
        ExpectList(order);
        free_sync_session(order[0]);
        ExpectList({order[1]});
        free_sync_session(order[1]);
        ExpectList({});
    }
    /* A record never listed passes through free without touching the list. */
    synclient_session_t *a = Live();
    synclient_session_t *stray = get_new_sync_session();
    free_sync_session(stray);
    ExpectList({a});
}

TEST_F(Registry, MountOnceAndRetryAfterFailure)
{
    synclient_session_t *s = Live();
    gFake.mount_result = 70000; /* passed through unchanged */
    EXPECT_EQ(session_can_exec(s), 70000);
    EXPECT_EQ(s->ps_state, (uint32_t)PLUGIN_CAN_MOUNT);
    // A failed mount leaves the state at PLUGIN_CAN_MOUNT, so this call mounts again and the count
    // reaches 2. The third call succeeds, and the fourth finds PLUGIN_CAN_EXEC and doesn't mount,
    // which keeps the count at 3.
    EXPECT_EQ(session_can_exec(s), 70000);
    EXPECT_EQ(gFake.mount_calls, 2);
    gFake.mount_result = 0;
    EXPECT_EQ(session_can_exec(s), 0);
    EXPECT_EQ(s->ps_state, (uint32_t)PLUGIN_CAN_EXEC);
    EXPECT_EQ(session_can_exec(s), 0);
    EXPECT_EQ(gFake.mount_calls, 3);

    synclient_session_t *t = Live();
    EXPECT_EQ(session_can_exec(t), 0);
    EXPECT_EQ(session_can_exec(t), 0);
    EXPECT_EQ(gFake.mount_calls, 4); /* a fresh session mounts once */
}

TEST_F(Registry, CanExecRefusals)
{
    EXPECT_EQ(session_can_exec(nullptr), EINVAL);

    // A bare record, never listed, lets each refusal be reached by setting fields one at a time:
    // first the missing protocol session, then the wrong state, then version 2, which has no
    // handler.
    synclient_session_t rec;
    memset(&rec, 0, sizeof(rec));
    EXPECT_EQ(session_can_exec(&rec), EINVAL); /* no protocol session */
    int dummy;
    // Any non-null address will do, because every call below is refused before the handler is
    // asked to mount.
    rec.ps_prot_session = &dummy;
    rec.ps_state = PLUGIN_INIT;
    rec.ps_prognum = 400010;
    rec.ps_version = 1;
    EXPECT_EQ(session_can_exec(&rec), EPROTO);
    rec.ps_state = PLUGIN_CAN_MOUNT;
    rec.ps_version = 2;
    EXPECT_EQ(session_can_exec(&rec), ENOPROTOOPT);
    EXPECT_EQ(gFake.mount_calls, 0);
}

TEST_F(Registry, Dispatch)
{
    int arg;
    synclient_session_t *s = Live();

    EXPECT_EQ(cmd_exec(nullptr, CMD_COPY, &arg), EINVAL);
    // Dispatch doesn't mount on its own: session_can_exec must have succeeded first, and the
    // handler isn't called until then.
    EXPECT_EQ(cmd_exec(s, CMD_COPY, &arg), EPROTO); /* still PLUGIN_CAN_MOUNT */
    EXPECT_EQ(gFake.copy_calls, 0);
    ASSERT_EQ(session_can_exec(s), 0);

    const struct {
        plugin_cmd_t cmd;
        std::atomic<int> *calls;
    } rows[] = {{CMD_COPY, &gFake.copy_calls},
                {CMD_SPACE_RESERVE, &gFake.space_calls},
                {CMD_STATX, &gFake.statx_calls}};
    // Results must come back unchanged. 5 << 16 has its low 16 bits clear, so cutting it to 16
    // bits would turn the failure into 0.
    for (int result : {0, 4, 10008, 5 << 16}) {
        gFake.cmd_result = result;
        for (auto &r : rows) {
            int before = *r.calls;
            // Cleared each time so that the pointer from the previous command can't satisfy the
            // check below.
            gFake.last_cmd_arg = nullptr;
            EXPECT_EQ(cmd_exec(s, r.cmd, &arg), result) << r.cmd;
            EXPECT_EQ(*r.calls, before + 1);
            EXPECT_EQ(gFake.last_cmd_session, s->ps_prot_session);
            EXPECT_EQ(gFake.last_cmd_arg, &arg);
        }
    }
    // The total is taken before the unsupported commands, to show that none of them reaches a
    // handler function.
    int total = gFake.copy_calls + gFake.space_calls + gFake.statx_calls;
    for (plugin_cmd_t c : {CMD_LIST, CMD_STAT, CMD_DF, CMD_INVALID, (plugin_cmd_t)21})
        EXPECT_EQ(cmd_exec(s, c, &arg), EPROTO) << c;
    EXPECT_EQ(gFake.copy_calls + gFake.space_calls + gFake.statx_calls, total);

    void *prot = s->ps_prot_session;
    s->ps_prot_session = nullptr;
    EXPECT_EQ(cmd_exec(s, CMD_COPY, &arg), EINVAL);
    // Put back so that the protocol session is still attached to its record when the test body
    // ends.
    s->ps_prot_session = prot;
}

TEST_F(Registry, LookupByIdentifier)
{
    synclient_session_t *a = Live(), *b = Live(), *ended = Live();
    // The ID is saved first because the record can't be read once it is freed.
    uint64_t ended_id = ended->ps_sess_id;
    free_sync_session(ended);

    EXPECT_EQ(get_sync_session(a->ps_sess_id), a);
    EXPECT_EQ(get_sync_session(b->ps_sess_id), b);
    EXPECT_EQ(get_sync_session(0), nullptr);
    EXPECT_EQ(get_sync_session(ended_id), nullptr);
    EXPECT_EQ(get_sync_session(0xdeadbeefcafef00dull), nullptr);
    /* All 64 bits count: the address with a high bit set is another ID. */
    EXPECT_EQ(get_sync_session(a->ps_sess_id | (1ull << 63)), nullptr);

    /* More sessions than the table has buckets, so that chains form; ending
     * every third unlinks it from the middle, head or tail of its chain. */
    std::vector<synclient_session_t *> many;
    std::vector<uint64_t> gone;
    for (int i = 0; i < 2500; i++)
        many.push_back(Live());
    // Indexes 0, 3, ... 2499 are ended, which is 834 of the 2500, so 1666 must still be found.
    for (size_t i = 0; i < many.size(); i += 3) {
        gone.push_back(many[i]->ps_sess_id);
        free_sync_session(many[i]);
        // Nulled so that the later loops skip the freed records instead of reading them.
        many[i] = nullptr;
    }
    size_t found = 0;
    for (synclient_session_t *s : many)
        found += s != nullptr && get_sync_session(s->ps_sess_id) == s;
    EXPECT_EQ(found, many.size() - gone.size());
    for (uint64_t id : gone) {
        /* An ID reused by a newer record is that record's. */
        synclient_session_t *now = get_sync_session(id);
        EXPECT_TRUE(now == nullptr || now->ps_sess_id == id);
    }
    for (synclient_session_t *s : many)
        if (s != nullptr)
            free_sync_session(s);
    // Made before the 2500 and never ended, so it must have survived all the unlinking around it.
    EXPECT_EQ(get_sync_session(a->ps_sess_id), a);
}

TEST_F(Registry, ProtocolSessionByCallback)
{
    synclient_session_t *a = Live(), *b = Live();
    uint32_t ia = fake_ident_of(a->ps_prot_session), ib = fake_ident_of(b->ps_prot_session);

    // The registry doesn't know the protocol's identifiers; it asks the callback for each
    // session's and compares the answer with the one wanted.
    EXPECT_EQ(get_prot_session(ia, fake_ident_of), a->ps_prot_session);
    EXPECT_EQ(get_prot_session(ib, fake_ident_of), b->ps_prot_session);
    EXPECT_EQ(get_prot_session(0xffffffffu, fake_ident_of), nullptr);
    EXPECT_EQ(get_prot_session(ia, nullptr), nullptr);

    /* A session being torn down is passed over, not asked. */
    void *prot = b->ps_prot_session;
    // The record stays listed with its pointer cleared, so the walk meets it and must skip it
    // without passing null to the callback.
    b->ps_prot_session = nullptr;
    EXPECT_EQ(get_prot_session(ib, fake_ident_of), nullptr);
    b->ps_prot_session = prot;
}

/* While the handler stops a session it is still listed, but what is being freed is not handed
 * out to a concurrent get_prot_session. */
TEST_F(Registry, SessionBeingStoppedIsNotHandedOut)
{
    // Static because the lambda below captures nothing and can reach only variables of this kind.
    static uint32_t ident;
    static void *found;
    synclient_session_t *a = Live();
    ident = fake_ident_of(a->ps_prot_session);
    found = a; /* anything but NULL */
    // Runs the lookup from inside free_sync_session, at the moment another thread could make the
    // same call.
    gFake.on_stop = [](void *) { found = get_prot_session(ident, fake_ident_of); };
    free_sync_session(a);
    EXPECT_EQ(gFake.stop_calls, 1);
    // found started as a, so null here also proves that the callback ran.
    EXPECT_EQ(found, nullptr);
}

TEST_F(Registry, InvariantDeathTests)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, so the session it creates and damages never reaches
    // this process's list.
    EXPECT_DEATH(
        {
            synclient_session_t *s = Live();
            s->ps_state = PLUGIN_INVALID;
            session_can_exec(s);
        },
        assertion_output(expected_assertion("sync_client_pm", "plugin->ps_state != PLUGIN_INVALID",
                                            "session_can_exec")));
    // A listed record whose ID is no longer its address must abort the lookup, not be returned or
    // reported as missing.
    EXPECT_DEATH(
        {
            synclient_session_t *s = Live();
            s->ps_sess_id = 42; /* the registry's own bookkeeping gone wrong */
            get_sync_session(42);
        },
        assertion_output(expected_assertion(
            "sync_client_pm",
            "sc_sess->ps_sess_id == ((VixDiskLibNasPluginSessionID) (uintptr_t) (sc_sess))",
            "get_sync_session")));
}

}  // namespace
