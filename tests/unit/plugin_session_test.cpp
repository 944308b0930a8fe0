/*
 * The datastore-session entry points through the descriptor: the parameter
 * checks, what a started session holds, failures leaving nothing behind,
 * EndSession and SupportStatus, and an allocation-failure sweep.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_nps.h"
#include "sync_client_vm.h"
#include "unit_util.h"

namespace {

// The tests go through the descriptor's entry points with the fake handler underneath, then look
// into the registry to see what happened. A successful StartSession checks the parameters, copies
// them into a listed record, has nps_init_session make the protocol session and returns the
// record's address as the ID. EndSession takes the record off the list and stops the protocol
// session once. A failed start must leave the caller's ID as it was and the list empty. The
// CopyProgress tests stand apart and call the progress reporter directly.
class PluginSession : public FakeHandlerTest {
  protected:
    static VixError Start(const VixDiskLibNasPluginDataStoreParams *p,
                          const VixDiskLibNasPluginSessionParams *sp,
                          VixDiskLibNasPluginSessionID *id)
    {
        return vendor_nas_plugin.StartSession(p, sp, id);
    }
    static VixError End(VixDiskLibNasPluginSessionID id)
    {
        return vendor_nas_plugin.EndSession(id);
    }
    // Takes a bare number so that tests can also pass values the enum does not name.
    static VixError Support(VixDiskLibNasPluginSessionID id, uint32_t prim)
    {
        return vendor_nas_plugin.SupportStatus(id, (VixDiskLibNasPluginPrimitiveID)prim);
    }
    // A valid record for tests that are not about parameters. The export has no outer slashes, so
    // StartSession has to normalise it.
    VixDiskLibNasPluginDataStoreParams ds_ = {"NFS", 3, "127.0.0.1", "vol/ds1",
                                              "/vmfs/volumes/ds1"};
};

// The fields follow the order of the datastore record, without its version number, which the test
// fills in itself.
struct ParamCase {
    const char *what;
    const char *fsType;
    const char *remoteIP;
    const char *remoteMountPoint;
    const char *localMountPoint;
    VixError expected;
};

TEST_F(PluginSession, ParametersAreCheckedInOrder)
{
    const char *ip = "10.0.0.1", *rmt = "/vol", *lcl = "/vmfs/volumes/x";
    // A missing local mount is the only fault in these rows that gives VIX_E_INVALID_ARG, so the
    // rows pairing it with a second fault prove that it is checked first. Types must match
    // exactly: another case or a trailing blank is enough for a refusal.
    const ParamCase cases[] = {
        {"NFS accepted", "NFS", ip, rmt, lcl, VIX_OK},
        {"NFS41 accepted", "NFS41", ip, rmt, lcl, VIX_OK},
        {"lower case", "nfs", ip, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"NFS4", "NFS4", ip, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"NFS3", "NFS3", ip, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"trailing blank", "NFS ", ip, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"NFS41 with blank", "NFS41 ", ip, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"lower case NFS41", "nfs41", ip, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"empty type", "", ip, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"null type", nullptr, ip, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"no local mount", "NFS", ip, rmt, nullptr, VIX_E_INVALID_ARG},
        {"no local mount beats bad type", "nfs", ip, rmt, nullptr, VIX_E_INVALID_ARG},
        {"no local mount beats null type", nullptr, nullptr, nullptr, nullptr, VIX_E_INVALID_ARG},
        {"no address", "NFS", nullptr, rmt, lcl, VIX_E_NOT_SUPPORTED},
        {"no export", "NFS41", ip, nullptr, lcl, VIX_E_NOT_SUPPORTED},
        {"bad type beats no address", "NFS3", nullptr, rmt, lcl, VIX_E_NOT_SUPPORTED},
    };
    for (const ParamCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The version is set to the largest 32-bit value in every row, and the accepted rows pass
        // with it, so it plays no part in the check.
        VixDiskLibNasPluginDataStoreParams p = {c.fsType, 0xffffffffu, c.remoteIP,
                                                c.remoteMountPoint, c.localMountPoint};
        // The check is called alone and then through StartSession, and both must give the same
        // code.
        EXPECT_EQ(check_configdata_params(&p), c.expected);
        // A marker that cannot be mistaken for a real ID, as those are addresses of allocated
        // records and 77 is odd.
        VixDiskLibNasPluginSessionID id = 77;
        EXPECT_EQ(Start(&p, nullptr, &id), c.expected);
        if (c.expected == VIX_OK) {
            EXPECT_NE(id, 77u);
            // Ended within the row, so that the list must be empty after accepted and refused rows
            // alike.
            EXPECT_EQ(End(id), VIX_OK);
        } else {
            EXPECT_EQ(id, 77u);
        }
        EXPECT_TRUE(session_list().empty());
    }
    EXPECT_EQ(check_configdata_params(nullptr), VIX_E_INVALID_ARG);
    VixDiskLibNasPluginSessionID id = 77;
    EXPECT_EQ(Start(nullptr, nullptr, &id), VIX_E_INVALID_ARG);
    EXPECT_EQ(id, 77u);
    /* Only the two accepted records reach the handler. */
    EXPECT_EQ(gFake.init_calls, 2);
}

TEST_F(PluginSession, StartedSessionOwnsCopiesAndIsListed)
{
    std::string ip = "127.0.0.1", rmt = "vol/ds1", lcl = "/vmfs/volumes/ds1";
    VixDiskLibNasPluginDataStoreParams p = {"NFS", 0, ip.c_str(), rmt.c_str(), lcl.c_str()};
    VixDiskLibNasPluginSessionID id = 0;

    ASSERT_EQ(Start(&p, nullptr, &id), VIX_OK);
    // The new texts are as long as the old ones, so the same buffers are overwritten in place. A
    // session that had kept the host's pointers instead of copies would now show x's.
    ip.assign("xxxxxxxxx"); /* the host may reuse its buffers at once */
    rmt.assign("xxxxxxx");
    lcl.assign("xxxxxxxxxxxxxxxxx");

    synclient_session_t *s = get_sync_session(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(id, (VixDiskLibNasPluginSessionID)(uintptr_t)s);
    EXPECT_EQ(session_list(), std::vector<synclient_session_t *>{s});
    EXPECT_STREQ(s->ps_rem_ip, "127.0.0.1");
    // The export gains a slash at both ends, "vol/ds1" becoming "/vol/ds1/", while the local mount
    // is kept as given.
    EXPECT_STREQ(s->ps_rem_mount, "/vol/ds1/");
    EXPECT_STREQ(s->ps_local_mount, "/vmfs/volumes/ds1");
    EXPECT_EQ(s->ps_timeout_ms, 3000u);
    EXPECT_EQ(s->ps_prognum, 400010u);
    EXPECT_EQ(s->ps_version, 1u);
    EXPECT_EQ(s->ps_minor_version, 0u);
    EXPECT_EQ(s->ps_state, (uint32_t)PLUGIN_CAN_MOUNT);
    EXPECT_EQ(s->ps_use, 1u);
    ASSERT_NE(s->ps_prot_session, nullptr);
    // The handler was given the registry's own record, so the link between the two sessions holds
    // in both directions.
    EXPECT_EQ(static_cast<fake_prot_session *>(s->ps_prot_session)->fp_owner, s);
    EXPECT_EQ(gFake.mount_calls, 0); /* the export is resolved at the first primitive */
    EXPECT_EQ(End(id), VIX_OK);
}

TEST_F(PluginSession, TimeoutZeroOrAbsentBecomes3000)
{
    // The timeout is 64 bits wide. 1 << 32 has a low half of zero, so code that cut it to 32 bits
    // would take it for "not set" and store 3000.
    struct {
        const char *what;
        bool given;
        uint64_t ms;
        uint64_t stored;
    } cases[] = {
        {"no session parameters", false, 0, 3000},
        {"zero", true, 0, 3000},
        {"low half zero", true, 1ull << 32, 1ull << 32},
        {"one", true, 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        VixDiskLibNasPluginSessionParams sp = {c.ms};
        VixDiskLibNasPluginSessionID id = 0;
        // sp is built for each row but passed only when the row says so, which separates an absent
        // record from one holding zero.
        ASSERT_EQ(Start(&ds_, c.given ? &sp : nullptr, &id), VIX_OK);
        EXPECT_EQ(get_sync_session(id)->ps_timeout_ms, c.stored);
        EXPECT_EQ(End(id), VIX_OK);
    }
}

TEST_F(PluginSession, FailedStartLeavesNothingBehind)
{
    // The handler's result can be an errno or an RPC status in the upper half, 5 << 16 being
    // 327680, and StartSession must translate both kinds.
    struct {
        uint32_t init_result;
        VixError expected;
    } cases[] = {
        {ECONNREFUSED, VIX_E_CANNOT_CONNECT_TO_HOST},
        {EHOSTUNREACH, VIX_E_CANNOT_CONNECT_TO_HOST},
        {5u << 16, VIX_E_HOST_CONNECTION_LOST}, /* RPC_TIMEDOUT */
        {ENOMEM, VIX_E_OUT_OF_MEMORY},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.init_result);
        // The counters start again for each row, so one stop is expected every time. The reset
        // also clears init_result, so the row's value has to be set after it.
        fake_nps_reset();
        gFake.init_result = c.init_result;
        VixDiskLibNasPluginSessionID id = 99;
        EXPECT_EQ(Start(&ds_, nullptr, &id), c.expected);
        EXPECT_EQ(id, 99u);
        EXPECT_TRUE(session_list().empty());
        /* The half-made protocol session is stopped (and freed: ASan would see a leak). */
        EXPECT_EQ(gFake.stop_calls, 1);
        // The stop received the real pointer, because the handler stores it before it reports the
        // failed connection.
        EXPECT_EQ(gFake.stop_null_calls, 0);
    }
}

TEST_F(PluginSession, EmptyExportPathIsRefusedBeforeTheHandler)
{
    VixDiskLibNasPluginDataStoreParams p = ds_;
    // An empty path is not the same as a missing one: a null export gives VIX_E_NOT_SUPPORTED in
    // the parameter table.
    p.remoteMountPoint = "";
    VixDiskLibNasPluginSessionID id = 99;
    EXPECT_EQ(Start(&p, nullptr, &id), VIX_E_INVALID_ARG);
    EXPECT_EQ(id, 99u);
    // Refused while the record is being filled in, so no protocol session exists that would need a
    // stop.
    EXPECT_EQ(gFake.init_calls, 0);
    EXPECT_TRUE(session_list().empty());
}

TEST_F(PluginSession, EndSessionOnceThenInvalid)
{
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(Start(&ds_, nullptr, &id), VIX_OK);
    EXPECT_EQ(End(id), VIX_OK);
    EXPECT_EQ(gFake.stop_calls, 1);
    // The ID is the address of a record that has been given up, so it has to be looked up in the
    // list and never simply followed as a pointer.
    EXPECT_EQ(End(id), VIX_E_INVALID_ARG);
    EXPECT_EQ(End(0), VIX_E_INVALID_ARG);
    EXPECT_EQ(End(0x123456789abcdef0ull), VIX_E_INVALID_ARG);
    // None of the three refused calls reached the handler.
    EXPECT_EQ(gFake.stop_calls, 1);
}

TEST_F(PluginSession, SessionsOnTheSameDatastoreAreIndependent)
{
    VixDiskLibNasPluginSessionID a = 0, b = 0;
    ASSERT_EQ(Start(&ds_, nullptr, &a), VIX_OK);
    ASSERT_EQ(Start(&ds_, nullptr, &b), VIX_OK);
    EXPECT_NE(a, b);
    // Equal parameters do not lead to a shared connection: each session has its own protocol
    // session.
    EXPECT_NE(get_sync_session(a)->ps_prot_session, get_sync_session(b)->ps_prot_session);
    EXPECT_EQ(End(a), VIX_OK);
    // Ending a must leave b listed and usable.
    EXPECT_EQ(Support(b, VIXDISKLIB_NASPLUGIN_PRIM_STATX), VIX_OK);
    EXPECT_EQ(End(b), VIX_OK);
}

/* The host's record for the reporters: counts and answers each call. */
struct HostProgress {
    VixDiskLibNasPluginProgressRecord rec = {};
    std::vector<uint64_t> calls;
    bool answer = true;
    explicit HostProgress(uint64_t update_bytes)
    {
        // The record points back at this object, so a HostProgress must stay where it was built: a
        // copy's record would still report into the original.
        rec.private_ = this;
        rec.updateBytes = update_bytes;
        // The host interface takes a plain function pointer, so the lambda captures nothing and
        // finds its object through private_.
        rec.callback = [](VixDiskLibNasPluginProgressRecord *r) -> Bool {
            HostProgress *self = static_cast<HostProgress *>(r->private_);
            self->calls.push_back(r->progressBytes);
            return self->answer;
        };
    }
};

TEST(CopyProgress, ReportsOnlyStrictlyMoreThanTheStep)
{
    struct Row {
        const char *what;
        uint64_t update_bytes;
        std::vector<uint64_t> copied;   /* successive totals */
        std::vector<uint64_t> reported; /* progressBytes of the reports */
        uint64_t last;                  /* the position after the last total */
    } rows[] = {
        {"the worked example", 100, {50, 150, 201, 251}, {150, 101}, 251},
        {"a delta of exactly the step", 100, {100, 200, 300}, {200}, 200},
        {"no step: never", 0, {50, 5000, 1u << 30}, {}, 0},
        /* A count below the last report tells of nothing, and the position stays... */
        {"a count going back", 100, {500, 300, 450, 601}, {500, 101}, 601},
        {"a dip that recovers", 100, {500, 300, 700}, {500, 200}, 700},
        /* ... unless it stays below for three polls in a row: then it is the truth. */
        {"three polls below", 100, {500, 300, 350, 400, 501}, {500, 101}, 501},
        {"below twice, twice over", 100, {500, 300, 350, 550, 400, 450, 601}, {500, 101}, 601},
        {"an impossible count",
         1,
         {64, UINT64_MAX, 128, 192, 256, 320},
         {64, UINT64_MAX - 64, 64},
         320},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HostProgress host(row.update_bytes);
        uint64_t last = 0;
        uint32_t below = 0;
        for (uint64_t total : row.copied)
            EXPECT_TRUE(plugin_report_copy_progress(&host.rec, total, &last, &below));
        EXPECT_EQ(host.calls, row.reported);
        EXPECT_EQ(last, row.last);
    }
}

TEST(CopyProgress, TheHostsAnswerIsPassedBackOnlyWithAReport)
{
    HostProgress host(10);
    host.answer = false;
    uint64_t last = 0;
    uint32_t below = 0;
    EXPECT_TRUE(plugin_report_copy_progress(&host.rec, 10, &last, &below)) << "no report is due";
    EXPECT_FALSE(plugin_report_copy_progress(&host.rec, 11, &last, &below));
    EXPECT_EQ(host.calls, (std::vector<uint64_t>{11}));
    VixDiskLibNasPluginProgressRecord no_callback = {};
    no_callback.updateBytes = 1;
    EXPECT_TRUE(plugin_report_copy_progress(&no_callback, 100, &last, &below));
}

TEST_F(PluginSession, SupportStatusByPrimitiveAndSession)
{
    VixDiskLibNasPluginSessionID id = 0, ended = 0;
    ASSERT_EQ(Start(&ds_, nullptr, &id), VIX_OK);
    ASSERT_EQ(Start(&ds_, nullptr, &ended), VIX_OK);
    // Its ID is kept as a stale one for the loop below.
    ASSERT_EQ(End(ended), VIX_OK);

    // Besides the three supported primitives, the rows try the named invalid one, the neighbour of
    // a valid value and both ends of the 32-bit range.
    const struct {
        uint32_t prim;
        VixError expected;
    } cases[] = {
        {VIXDISKLIB_NASPLUGIN_PRIM_INVALID, VIX_E_NOT_SUPPORTED},
        {VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE, VIX_OK},
        {VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE, VIX_OK},
        {VIXDISKLIB_NASPLUGIN_PRIM_STATX, VIX_OK},
        {VIXDISKLIB_NASPLUGIN_PRIM_STATX + 1, VIX_E_NOT_SUPPORTED},
        {0, VIX_E_NOT_SUPPORTED},
        {0xffffffffu, VIX_E_NOT_SUPPORTED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.prim);
        EXPECT_EQ(Support(id, c.prim), c.expected);
        // The session is checked before the primitive: an ended, zero or unknown ID gives
        // VIX_E_INVALID_ARG even with a primitive that is itself unsupported.
        for (VixDiskLibNasPluginSessionID bad :
             {ended, (VixDiskLibNasPluginSessionID)0, (VixDiskLibNasPluginSessionID)12345})
            EXPECT_EQ(Support(bad, c.prim), VIX_E_INVALID_ARG);
    }
    EXPECT_EQ(gFake.mount_calls, 0); /* nothing is mounted or contacted */
    EXPECT_EQ(End(id), VIX_OK);
}

/* Every allocation of a StartSession made to fail in turn: out of memory, nothing left. */
TEST_F(PluginSession, AllocationFailureSweep)
{
    // There is no upper bound in the loop head: n rises until a start succeeds because it makes
    // fewer than n allocations.
    for (unsigned long n = 1;; n++) {
        SCOPED_TRACE(n);
        // The failure is placed by the running count, so the count must restart at 0 for n to mean
        // the nth allocation of this start.
        gPlugin_alloc_count = 0;
        gPlugin_alloc_fail_at = n;
        VixDiskLibNasPluginSessionID id = 99;
        VixError rc = Start(&ds_, nullptr, &id);
        // Turned off at once, so that the checks and the EndSession below run with a working
        // allocator.
        gPlugin_alloc_fail_at = 0;
        if (rc == VIX_OK) {
            /* Record, three copies, normal form, protocol session: each one's failure walked. */
            EXPECT_EQ(gPlugin_alloc_count, 6u);
            // Six allocations are made and each has failed once, so the seventh round is the first
            // in which nothing fails.
            EXPECT_EQ(n, 7u);
            EXPECT_EQ(End(id), VIX_OK);
            break;
        }
        EXPECT_EQ(rc, VIX_E_OUT_OF_MEMORY);
        EXPECT_EQ(id, 99u);
        EXPECT_TRUE(session_list().empty());
        // Ends the test if StartSession reports out of memory for ever, which would otherwise keep
        // the loop running.
        ASSERT_LT(n, 50u);
    }
}

}  // namespace
