// Faults end to end through the test-hooks plugin: an appliance process
// killed during a background copy or restarted between two primitives, a
// connection reset while a reply is awaited, an appliance that stops
// answering, a DELAY storm over every primitive, and malformed replies in
// each compound of a primitive. Each ends with the error mapped for the
// host, no socket left (ASan and valgrind check the memory) and the session,
// or a new one, working.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "common.h"
#include "e2e_fixture.h"
#include "loopback.h"
#include "relay.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::ClientSocketsTo;

// A call bounded by the 2 s time-out ends well within this.
constexpr auto kCeiling = std::chrono::seconds(8);

std::string U32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

// --- A separate appliance process ------------------------------------------------

class ApplianceProcessFaults : public e2e::PluginTest {
  protected:
    ApplianceProcessFaults() : PluginTest(true) {}
    void SetUp() override
    {
        PluginTest::SetUp();
        if (HasFatalFailure())
            return;
        address_ = nas::LoopbackAllocator::Next();
        WriteFile(dir_.path() + "/small", kSmall);
    }
    void StartAppliance(std::vector<std::string> flags = {})
    {
        flags.insert(flags.begin(), {"--export", std::string(e2e::kExport) + "=" + dir_.path()});
        app_ = std::make_unique<ApplianceProcess>(
            std::vector<ApplianceProcess::Listener>{{address_, flags}});
        std::string error;
        ASSERT_TRUE(app_->Start(&error)) << error;
    }
    VixDiskLibNasPluginDataStoreParams Ds() { return Datastore(address_); }
    std::string Host(const std::string &rel) { return std::string(e2e::kLocalMount) + "/" + rel; }
    // A new session on the (restarted) appliance works.
    void NewSessionWorks()
    {
        VixDiskLibNasPluginSessionID id = Start(Ds());
        VixDiskLibNasPluginStatXResult out = {};
        EXPECT_EQ(plugin().Statx(id, Host("small").c_str(), &out), VIX_OK);
        EXPECT_EQ(out.totalBytes, static_cast<uint64_t>(kSmall));
        EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    }

    nas::TempDir dir_;
    std::string address_;
    std::unique_ptr<ApplianceProcess> app_;
};

TEST_F(ApplianceProcessFaults, KilledDuringABackgroundCopy)
{
    WriteFile(dir_.path() + "/big", 8 << 20);
    StartAppliance({"--copy-mode", "async", "--copy-pacing", "rate=1M"});
    VixDiskLibNasPluginSessionID id = Start(Ds());
    nas_host::Progress progress(1);
    progress.answer = [&](size_t n, uint64_t) {
        if (n == 0)
            app_->Kill();
        return true;
    };
    // The next COPY_STATUS finds the connection gone: not sent, or no reply.
    EXPECT_EQ(plugin().Clone(id, Host("big").c_str(), Host("copy").c_str(), 0, nullptr, &progress),
              VIX_E_FAIL);
    EXPECT_EQ(progress.reports.size(), 1u);
    EXPECT_FALSE(app_->running());
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(address_), 0);
    StartAppliance();
    NewSessionWorks();
}

// Sessions never reconnect: the old connection is dead for good.
TEST_F(ApplianceProcessFaults, RestartedBetweenTwoPrimitives)
{
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "stopped by SIGTERM" : "killed");
        StartAppliance();
        VixDiskLibNasPluginSessionID id = Start(Ds());
        VixDiskLibNasPluginStatXResult out = {};
        ASSERT_EQ(plugin().Statx(id, Host("small").c_str(), &out), VIX_OK);
        if (clean) {
            ASSERT_TRUE(app_->Stop());
        } else {
            app_->Kill();
        }
        StartAppliance();
        // RPC_CANTSEND or RPC_CANTRECV, shifted: VIX_E_FAIL for the host.
        out.totalBytes = 3;
        EXPECT_EQ(plugin().Statx(id, Host("small").c_str(), &out), VIX_E_FAIL);
        nas_host::Progress progress;
        EXPECT_EQ(plugin().ResvSpace(id, Host("small").c_str(), &progress), VIX_E_FAIL);
        EXPECT_EQ(
            plugin().Clone(id, Host("small").c_str(), Host("copy").c_str(), 0, nullptr, nullptr),
            VIX_E_FAIL);
        EXPECT_EQ(out.totalBytes, 3u);
        EXPECT_EQ(plugin().EndSession(id), VIX_OK);
        EXPECT_EQ(ClientSocketsTo(address_), 0);
        NewSessionWorks();
        app_->Kill();
    }
}

// --- In-process appliances -----------------------------------------------------

class InProcessFaults : public e2e::ApplianceTest {
  protected:
    InProcessFaults() : ApplianceTest(true) {}
    void SetUp() override
    {
        ApplianceTest::SetUp();
        if (HasFatalFailure())
            return;
        small_ = MakeFile("small", kSmall);
        WriteFile(LocalPath("large"), kLarge);
        large_ = HostPath("large");
        app_.SetOptions(RoundOptions(app_.options()));
    }
    // Every primitive on a mounted session: STATX, RESVSPACE, a synchronous
    // and a background clone. Returns their statuses in that order.
    std::vector<VixError> Primitives(VixDiskLibNasPluginSessionID id)
    {
        VixDiskLibNasPluginStatXResult out = {};
        nas_host::Progress resv, progress(1);
        std::vector<VixError> rc;
        rc.push_back(plugin().Statx(id, small_.c_str(), &out));
        rc.push_back(plugin().ResvSpace(id, small_.c_str(), &resv));
        rc.push_back(plugin().Clone(id, small_.c_str(), HostPath("sync-copy").c_str(), 0, nullptr,
                                    &progress));
        rc.push_back(
            plugin().Clone(id, large_.c_str(), HostPath("bg-copy").c_str(), 0, nullptr, &progress));
        unlink(LocalPath("sync-copy").c_str());
        unlink(LocalPath("bg-copy").c_str());
        return rc;
    }
    VixDiskLibNasPluginSessionID Mounted(const VixDiskLibNasPluginDataStoreParams &ds)
    {
        VixDiskLibNasPluginSessionID id = Start(ds);
        VixDiskLibNasPluginStatXResult out = {};
        EXPECT_EQ(plugin().Statx(id, small_.c_str(), &out), VIX_OK);
        return id;
    }
    // Nothing of the plugin's is left at the appliance or in this process.
    void NothingLeft()
    {
        EXPECT_EQ(app_.OpenStates(), 0u);
        EXPECT_EQ(app_.Grants(), 0u);
    }

    std::string small_, large_;
};

const std::vector<VixError> kAllOk(4, VIX_OK);

TEST_F(InProcessFaults, ConnectionResetWhileWaitingForAReply)
{
    Relay relay(address_);
    ASSERT_TRUE(relay.Start());
    VixDiskLibNasPluginDataStoreParams ds = Datastore();
    ds.remoteIP = relay.address().c_str();
    VixDiskLibNasPluginSessionID id = Mounted(ds);
    relay.SetMode(Relay::kResetOnRequest);
    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin().Statx(id, small_.c_str(), &out), VIX_E_FAIL);
    EXPECT_EQ(relay.resets(), 1);
    // Dead for good: no further reset is needed to fail again.
    EXPECT_EQ(plugin().Statx(id, small_.c_str(), &out), VIX_E_FAIL);
    EXPECT_EQ(relay.resets(), 1);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    relay.SetMode(Relay::kPass);
    id = Mounted(ds);
    EXPECT_EQ(Primitives(id), kAllOk);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(relay.address()), 0);
    NothingLeft();
}

TEST_F(InProcessFaults, ApplianceThatStopsAnswering)
{
    plugin().SetRpcTimeout(2);
    Relay relay(address_);
    ASSERT_TRUE(relay.Start());
    VixDiskLibNasPluginDataStoreParams ds = Datastore();
    ds.remoteIP = relay.address().c_str();
    VixDiskLibNasPluginSessionID id = Mounted(ds);
    relay.SetMode(Relay::kSwallow);
    Clock::time_point start = Clock::now();
    std::vector<VixError> rc = Primitives(id);
    // Each primitive is one call ending in the time-out (the clones' first
    // compound, SETCLIENTID, gets no answer either).
    EXPECT_EQ(rc, std::vector<VixError>(4, VIX_E_HOST_CONNECTION_LOST));
    EXPECT_LT(Clock::now() - start, 4 * kCeiling);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    // A new session while it is still silent: the NULL call times out too.
    VixDiskLibNasPluginSessionID none = 0;
    start = Clock::now();
    EXPECT_EQ(plugin().StartSession(&ds, nullptr, &none), VIX_E_HOST_CONNECTION_LOST);
    EXPECT_LT(Clock::now() - start, kCeiling);
    relay.SetMode(Relay::kPass);
    id = Mounted(ds);
    EXPECT_EQ(Primitives(id), kAllOk);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(relay.address()), 0);
}

// NFS4ERR_DELAY for every compound: each one is tried five times with the
// four pauses, then the host is told the appliance is busy.
TEST_F(InProcessFaults, DelayStorm)
{
    VixDiskLibNasPluginSessionID id = Mounted(Datastore());
    VixDiskLibNasPluginSessionID unmounted = StartDefault();
    app_.InjectDelay({100000});
    plugin().RecordSleeps();
    EXPECT_EQ(Primitives(id), std::vector<VixError>(4, VIX_E_OBJECT_IS_BUSY));
    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin().Statx(unmounted, small_.c_str(), &out), VIX_E_OBJECT_IS_BUSY);
    std::vector<unsigned> sleeps = plugin().Sleeps();
    ASSERT_EQ(sleeps.size() % 4, 0u);
    EXPECT_GE(sleeps.size(), 5 * 4u);
    for (size_t i = 0; i < sleeps.size(); i++)
        EXPECT_EQ(sleeps[i], 5 * (i % 4 + 1)) << "pause " << i;

    // A storm that starts while a background copy runs: the polls give up.
    app_.ClearFaults();
    nas_host::Progress progress(1);
    progress.answer = [&](size_t n, uint64_t) {
        if (n == 0)
            app_.InjectDelay({100000, "COPY_STATUS"});
        return true;
    };
    EXPECT_EQ(plugin().Clone(id, large_.c_str(), HostPath("storm").c_str(), 0, nullptr, &progress),
              VIX_E_OBJECT_IS_BUSY);
    EXPECT_EQ(progress.reports.size(), 1u);

    app_.ClearFaults();
    EXPECT_EQ(Primitives(id), kAllOk);
    EXPECT_EQ(plugin().Statx(unmounted, small_.c_str(), &out), VIX_OK);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    EXPECT_EQ(plugin().EndSession(unmounted), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(address_), 0);
    NothingLeft();
}

// COMPOUND4res bytes that no well-formed reply to any of the plugin's
// compounds can be, each in place of the reply to each compound a primitive
// sends. The RPC layer refuses what cannot be decoded (RPC_CANTDECODERES),
// the reply check what does not match (EPROTO): VIX_E_FAIL either way.
TEST_F(InProcessFaults, MalformedReplies)
{
    const std::string ok = U32(0) + U32(0);  // NFS4_OK, empty tag
    struct Row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"nothing", ""},
        {"status alone", U32(0)},
        {"tag longer than the reply", U32(0) + U32(0xffffffff)},
        {"more results than the record holds", ok + U32(0x7fffffff)},
        {"one result, a PUTROOTFH, for a longer compound", ok + U32(1) + U32(24) + U32(0)},
        {"an operation number the codec does not know", ok + U32(1) + U32(9999) + U32(0)},
        {"a status that nfsstat4 does not define", U32(99999) + U32(0) + U32(0)},
        {"a handle over 128 bytes",
         ok + U32(1) + U32(10) + U32(0) + U32(129) + std::string(132, 'h')},
        {"cut inside a result", ok + U32(3) + U32(24) + U32(0) + U32(15)},
        {"bytes of no reply at all", std::string("\x13\x37\xde\xad\xbe\xef\x00\x01\x02", 9)},
    };
    // The compounds of the primitives, by tag; the COPY_NOTIFY's source and
    // the COPY are the same appliance here.
    const char *tags[] = {"MOUNT",       "XSTAT",          "SPACE_RESERVE", "SETCLIENTID",
                          "COPY_NOTIFY", "PRE_COPY_STEP1", "COPY",          "COPY_STATUS"};
    for (const Row &row : rows) {
        for (const char *tag : tags) {
            SCOPED_TRACE(testing::Message() << row.name << " for " << tag);
            app_.ClearFaults();
            app_.InjectRawReply({row.bytes, 1, tag});
            VixDiskLibNasPluginSessionID id = StartDefault();
            VixDiskLibNasPluginStatXResult out = {};
            out.totalBytes = 9;
            nas_host::Progress resv, progress(1);
            VixError statx = plugin().Statx(id, small_.c_str(), &out);
            VixError reserve = plugin().ResvSpace(id, small_.c_str(), &resv);
            VixError clone =
                plugin().Clone(id, large_.c_str(), HostPath("copy").c_str(), 0, nullptr, &progress);
            std::string t = tag;
            // The mount comes with the first STATX; the reservation reads the
            // statistics afterwards, whose failure it does not report.
            EXPECT_EQ(statx, t == "MOUNT" || t == "XSTAT" ? VIX_E_FAIL : VIX_OK);
            EXPECT_EQ(out.totalBytes,
                      t == "MOUNT" || t == "XSTAT" ? 9u : static_cast<uint64_t>(kSmall));
            EXPECT_EQ(reserve, t == "SPACE_RESERVE" ? VIX_E_FAIL : VIX_OK);
            bool clone_tag = t == "SETCLIENTID" || t == "COPY_NOTIFY" || t == "PRE_COPY_STEP1" ||
                             t == "COPY" || t == "COPY_STATUS";
            EXPECT_EQ(clone, clone_tag ? VIX_E_FAIL : VIX_OK);
            // The same session goes on as if nothing had happened.
            unlink(LocalPath("copy").c_str());
            EXPECT_EQ(Primitives(id), kAllOk);
            EXPECT_EQ(plugin().EndSession(id), VIX_OK);
            unlink(LocalPath("copy").c_str());
            if (HasFailure())
                return;
        }
    }
    EXPECT_EQ(ClientSocketsTo(address_), 0);
    // A COPY refused in its reply still ran at the appliance; its copies end.
    // A notice whose answer the plugin could not read was given all the same,
    // and is never withdrawn: one grant for each row, every other one revoked.
    EXPECT_EQ(app_.Grants(), sizeof rows / sizeof rows[0]);
}

}  // namespace
}  // namespace reliability
