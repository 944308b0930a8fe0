// The test-hooks build of the plugin against a faulty appliance: the
// NFS4ERR_DELAY schedule (pauses recorded, never slept), a dropped
// connection with SIGPIPE left at its default, and an allocation-failure
// sweep over StartSession, STATX and RESVSPACE.
#include "e2e_fixture.h"

#include <sys/stat.h>

namespace e2e {
namespace {

class Faults : public ApplianceTest {
  protected:
    Faults() : ApplianceTest(true) {}
};

// NFS4ERR_DELAY on STATX: the same request again after each pause of the
// schedule (5, 10, 15, 20 s), busy once five tries were delayed.
TEST_F(Faults, DelayedStatxIsRetriedOnTheScheduleUntilBusy)
{
    const uint64_t kUnset = 77;
    const struct {
        uint32_t delays;
        VixError status;
        std::vector<unsigned> sleeps;
    } rows[] = {
        {1, VIX_OK, {5}},
        {4, VIX_OK, {5, 10, 15, 20}},
        {5, VIX_E_OBJECT_IS_BUSY, {5, 10, 15, 20}},
    };
    std::string file = MakeFile("busy", 1234);
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.delays << " delays");
        VixDiskLibNasPluginSessionID id = StartDefault();
        ASSERT_NE(id, 0u);
        app_.ClearRecords();
        plugin().RecordSleeps();
        app_.InjectDelay({row.delays, "XSTAT", -1});
        VixDiskLibNasPluginStatXResult out = {};
        out.totalBytes = kUnset;
        EXPECT_EQ(plugin().Statx(id, file.c_str(), &out), row.status);
        EXPECT_EQ(out.totalBytes, row.status == VIX_OK ? 1234u : kUnset);
        EXPECT_EQ(plugin().Sleeps(), row.sleeps);
        // The first STATX of a session mounts it first.
        std::vector<nas::CompoundRecord> recs = app_.Records();
        ASSERT_EQ(recs.size(), 1 + row.sleeps.size() + 1);
        EXPECT_EQ(recs[0].tag, "MOUNT");
        for (size_t i = 1; i < recs.size(); i++) {
            EXPECT_EQ(recs[i].tag, "XSTAT") << "try " << i;
            EXPECT_EQ(recs[i].status, i <= row.delays ? 10008u : 0u) << "try " << i;
            EXPECT_EQ(OpNumbers(recs[i]), OpNumbers(recs[1])) << "try " << i;
        }
        EXPECT_EQ(plugin().EndSession(id), VIX_OK);
        app_.ClearFaults();
    }
}

TEST_F(Faults, DroppedConnectionFailsEveryLaterPrimitiveWithoutHanging)
{
    // A hang would end in this time-out rather than the test's.
    plugin().SetRpcTimeout(20);
    std::string file = MakeFile("drop", 100);
    VixDiskLibNasPluginSessionID id = StartDefault();
    ASSERT_NE(id, 0u);
    VixDiskLibNasPluginStatXResult out = {};
    ASSERT_EQ(plugin().Statx(id, file.c_str(), &out), VIX_OK);
    app_.InjectDrop({OP_GETATTR, false, 1, "XSTAT"});
    // RPC_CANTRECV or RPC_CANTSEND, shifted: both are VIX_E_FAIL for the host.
    EXPECT_EQ(plugin().Statx(id, file.c_str(), &out), VIX_E_FAIL);
    // Writing on the dead connection raises SIGPIPE, which the harness keeps
    // deadly: getting here proves the plugin held it off.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(plugin().Statx(id, file.c_str(), &out), VIX_E_FAIL) << "try " << i;
        nas_host::Progress progress;
        EXPECT_EQ(plugin().ResvSpace(id, file.c_str(), &progress), VIX_E_FAIL) << "try " << i;
        EXPECT_TRUE(progress.reports.empty());
    }
    EXPECT_EQ(plugin().SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX), VIX_OK);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(address_), 0);
}

// The call time-out of the seam (lowered from 120 s) ends a call whose reply
// is late: RPC_TIMEDOUT, which the host sees as a lost connection.
TEST_F(Faults, LateReplyEndsInTheCallTimeOut)
{
    std::string file = MakeFile("late", 100);
    VixDiskLibNasPluginSessionID id = StartDefault();
    ASSERT_NE(id, 0u);
    plugin().SetRpcTimeout(1);
    app_.DelayReplies(std::chrono::milliseconds(2500));
    VixDiskLibNasPluginStatXResult out = {};
    out.totalBytes = 5;
    EXPECT_EQ(plugin().Statx(id, file.c_str(), &out), VIX_E_HOST_CONNECTION_LOST);
    EXPECT_EQ(out.totalBytes, 5u);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
}

TEST_F(Faults, AllocationFailureSweep)
{
    const uint64_t size = 4096 * 3;
    std::string file = MakeFile("sweep", size);
    VixDiskLibNasPluginDataStoreParams ds = Datastore();
    VixDiskLibNasPluginStatXResult out = {};

    Sweep(
        plugin(), "StartSession",
        [&](Arm &arm) {
            VixDiskLibNasPluginSessionID id = 0;
            arm();
            VixError rc = plugin().StartSession(&ds, nullptr, &id);
            arm.off();
            if (rc == VIX_OK) {
                EXPECT_EQ(plugin().EndSession(id), VIX_OK);
            }
            return rc == VIX_OK;
        },
        [&](bool ok) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(ClientSocketsTo(address_), 0);
        });

    // The first STATX of a session also mounts; after a failure the session
    // mounts (again) and works.
    Sweep(
        plugin(), "first STATX",
        [&](Arm &arm) {
            VixDiskLibNasPluginSessionID id = StartDefault();
            out.totalBytes = 1;
            arm();
            VixError rc = plugin().Statx(id, file.c_str(), &out);
            arm.off();
            if (rc != VIX_OK) {
                EXPECT_EQ(out.totalBytes, 1u);
                EXPECT_EQ(plugin().Statx(id, file.c_str(), &out), VIX_OK);
                EXPECT_EQ(out.totalBytes, size);
            }
            EXPECT_EQ(plugin().EndSession(id), VIX_OK);
            return rc == VIX_OK;
        },
        [&](bool ok) { EXPECT_FALSE(ok); });

    VixDiskLibNasPluginSessionID id = StartDefault();
    ASSERT_EQ(plugin().Statx(id, file.c_str(), &out), VIX_OK);
    Sweep(
        plugin(), "STATX",
        [&](Arm &arm) {
            out.totalBytes = 1;
            arm();
            VixError rc = plugin().Statx(id, file.c_str(), &out);
            arm.off();
            if (rc != VIX_OK) {
                EXPECT_EQ(out.totalBytes, 1u);
            }
            return rc == VIX_OK;
        },
        [&](bool ok) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(plugin().Statx(id, file.c_str(), &out), VIX_OK);
            EXPECT_EQ(out.totalBytes, size);
        });

    // A failure inside the statistics that follow a successful reservation
    // leaves the reservation's own success, without a report; that run counts
    // as failed here too.
    Sweep(
        plugin(), "RESVSPACE",
        [&](Arm &arm) {
            nas_host::Progress progress;
            arm();
            VixError rc = plugin().ResvSpace(id, file.c_str(), &progress);
            arm.off();
            // The size is reported whenever the statistics were read, even
            // after a failed reservation; never more than once.
            EXPECT_LE(progress.reports.size(), 1u);
            for (uint64_t r : progress.reports)
                EXPECT_EQ(r, size);
            return rc == VIX_OK && progress.reports.size() == 1;
        },
        [&](bool) {
            nas_host::Progress progress;
            EXPECT_EQ(plugin().ResvSpace(id, file.c_str(), &progress), VIX_OK);
            EXPECT_EQ(progress.reports, (std::vector<uint64_t>{size}));
        });
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
}

}  // namespace
}  // namespace e2e
