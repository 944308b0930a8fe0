// Datastore sessions through the shipped plugin against a real appliance:
// the parameter checks, connection failures, independence of sessions,
// EndSession and SupportStatus.
#include "e2e_fixture.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "loopback.h"

namespace e2e {
namespace {

// These tests open sessions through the plugin's own calls and check each outcome from two sides:
// the VixError and session ID returned, and what the appliance counted or the process still holds
// open. Starting a session connects and sends one NULL call. The MOUNT compound waits for the
// first Statx of that session. An ID is preset to kUntouched where a start may be refused, so that
// a stray write to it shows. Sessions that do start are ended within the test, because the last
// Done reports any that are left.
class Sessions : public ApplianceTest {
  protected:
    Sessions() : ApplianceTest(false) {}
};

// Stands for "no ID was written". Unlike 0, it tells a refused start that left the output alone
// from one that cleared it. It also serves as an ID that was never handed out.
constexpr VixDiskLibNasPluginSessionID kUntouched = 0x5e55105e55105eULL;

TEST_F(Sessions, StartSessionChecksTheDatastoreFirst)
{
    struct Row {
        const char *what;
        const char *fs_type;
        bool remote_ip, remote_mount, local_mount;
        const char *export_path;
        VixError expected;
    };
    // The order of the checks matters as well as their results. The row with both a missing local
    // mount point and the bad type NFS3 expects VIX_E_INVALID_ARG, so the mount point is judged
    // before the type. A missing address or export counts as an unsupported datastore instead.
    const Row rows[] = {
        {"NFS", "NFS", true, true, true, kExport, VIX_OK},
        {"NFS41", "NFS41", true, true, true, kExport, VIX_OK},
        {"lower case", "nfs", true, true, true, kExport, VIX_E_NOT_SUPPORTED},
        {"NFS4", "NFS4", true, true, true, kExport, VIX_E_NOT_SUPPORTED},
        {"NFS3", "NFS3", true, true, true, kExport, VIX_E_NOT_SUPPORTED},
        {"trailing blank", "NFS ", true, true, true, kExport, VIX_E_NOT_SUPPORTED},
        {"no type", nullptr, true, true, true, kExport, VIX_E_NOT_SUPPORTED},
        {"no address", "NFS", false, true, true, kExport, VIX_E_NOT_SUPPORTED},
        {"no export", "NFS", true, false, true, kExport, VIX_E_NOT_SUPPORTED},
        {"no mount point before a bad type", "NFS3", true, true, false, kExport, VIX_E_INVALID_ARG},
        {"empty export path", "NFS", true, true, true, "", VIX_E_INVALID_ARG},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Built anew for each row, so that a pointer nulled for one row is not still null in the
        // next.
        VixDiskLibNasPluginDataStoreParams ds = Datastore(r.export_path);
        ds.fsType = r.fs_type;
        ds.fsVersion = 0xffffffffu;  // never looked at
        if (!r.remote_ip)
            ds.remoteIP = nullptr;
        if (!r.remote_mount)
            ds.remoteMountPoint = nullptr;
        if (!r.local_mount)
            ds.localMountPoint = nullptr;
        // The appliance's count runs on over all rows, so each row compares with the value just
        // before its own start.
        uint64_t nulls_before = app_.NullCalls();
        VixDiskLibNasPluginSessionID id = kUntouched;
        ASSERT_EQ(plugin().StartSession(&ds, nullptr, &id), r.expected);
        if (r.expected == VIX_OK) {
            EXPECT_NE(id, kUntouched);
            EXPECT_EQ(app_.NullCalls(), nulls_before + 1);
            EXPECT_EQ(plugin().EndSession(id), VIX_OK);
        } else {
            // A refusal must neither write the ID nor reach the network.
            EXPECT_EQ(id, kUntouched);
            EXPECT_EQ(app_.NullCalls(), nulls_before) << "a refused datastore was contacted";
        }
    }
    // The rows pass a real structure each time, so the null datastore pointer needs its own call.
    VixDiskLibNasPluginSessionID id = kUntouched;
    EXPECT_EQ(plugin().StartSession(nullptr, nullptr, &id), VIX_E_INVALID_ARG);
    EXPECT_EQ(id, kUntouched);
    EXPECT_EQ(ClientSocketsTo(address_), 0);
}

TEST_F(Sessions, SessionParametersAreOptional)
{
    VixDiskLibNasPluginDataStoreParams ds = Datastore();
    // 1 << 32 is 4294967296, whose low 32 bits are all zero: cut to 32 bits it would look like the
    // 0 tried before it. All three values must be accepted.
    for (uint64_t timeout : {0ULL, 1ULL << 32, 5000ULL}) {
        VixDiskLibNasPluginSessionParams params = {timeout};
        VixDiskLibNasPluginSessionID id = kUntouched;
        ASSERT_EQ(plugin().StartSession(&ds, &params, &id), VIX_OK);
        EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    }
}

TEST_F(Sessions, NothingListeningCannotConnect)
{
    // A fresh loopback address where nothing is bound.
    VixDiskLibNasPluginDataStoreParams ds = PluginTest::Datastore(nas::LoopbackAllocator::Next());
    VixDiskLibNasPluginSessionID id = kUntouched;
    EXPECT_EQ(plugin().StartSession(&ds, nullptr, &id), VIX_E_CANNOT_CONNECT_TO_HOST);
    EXPECT_EQ(id, kUntouched);
}

TEST_F(Sessions, RefusedNullLeavesNothingBehind)
{
    // Here the connection succeeds and the NULL call is what fails, so the plugin has an open
    // socket to give up. That is why the result differs from the one for an address where nothing
    // listens.
    app_.RefuseNull(true);
    VixDiskLibNasPluginDataStoreParams ds = Datastore();
    VixDiskLibNasPluginSessionID id = kUntouched;
    EXPECT_EQ(plugin().StartSession(&ds, nullptr, &id), VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT);
    EXPECT_EQ(id, kUntouched);
    EXPECT_EQ(app_.NullCalls(), 1u);
    // The socket is closed and no session is listed (the fixture's Done
    // would report it).
    EXPECT_EQ(ClientSocketsTo(address_), 0);
    EXPECT_TRUE(app_.Records().empty());

    // A start after the refusal must work as usual on the same appliance.
    app_.RefuseNull(false);
    VixDiskLibNasPluginSessionID ok = StartDefault();
    EXPECT_EQ(plugin().EndSession(ok), VIX_OK);
}

TEST_F(Sessions, TwoSessionsOnOneDatastoreAreIndependent)
{
    std::string file = MakeFile("a.vmdk", 5000);
    VixDiskLibNasPluginSessionID a = StartDefault();
    VixDiskLibNasPluginSessionID b = StartDefault();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    // Both sockets exist before any Statx: the connection belongs to the start of a session, not
    // to its first operation.
    EXPECT_EQ(ClientSocketsTo(address_), 2);

    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin().Statx(a, file.c_str(), &out), VIX_OK);
    EXPECT_EQ(plugin().Statx(b, file.c_str(), &out), VIX_OK);
    // Each session mounted for itself, over its own connection.
    EXPECT_EQ(Tags(), (std::vector<std::string>{"MOUNT", "XSTAT", "MOUNT", "XSTAT"}));
    EXPECT_EQ(app_.ConnectionsAccepted(), 2u);

    EXPECT_EQ(plugin().EndSession(a), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(address_), 1);
    // Ending a must make its ID unknown without touching b, which still answers over the one
    // socket left.
    EXPECT_EQ(plugin().Statx(a, file.c_str(), &out), VIX_E_INVALID_ARG);
    EXPECT_EQ(plugin().Statx(b, file.c_str(), &out), VIX_OK);
    EXPECT_EQ(out.totalBytes, 5000u);
    EXPECT_EQ(plugin().EndSession(b), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(address_), 0);
}

TEST_F(Sessions, EndSessionTwice)
{
    VixDiskLibNasPluginSessionID id = StartDefault();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(ClientSocketsTo(address_), 1);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(address_), 0);
    // An ID that has been ended is treated like one that never existed, and so is 0.
    EXPECT_EQ(plugin().EndSession(id), VIX_E_INVALID_ARG);
    EXPECT_EQ(plugin().EndSession(0), VIX_E_INVALID_ARG);
    // Ending sends nothing to the appliance.
    EXPECT_TRUE(app_.Records().empty());
}

// The last Done reports live sessions, newest first, then panics once; it
// ends nothing, so the sessions still work after a new Init.
TEST_F(Sessions, LastDoneReportsLiveSessions)
{
    std::string file = MakeFile("live", 10);
    VixDiskLibNasPluginSessionID a = StartDefault();
    VixDiskLibNasPluginSessionID b = StartDefault();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    plugin().Done();
    // Taken between Done and Init, so that nothing logged by the later calls gets into the
    // comparison.
    nas_host::HostLog log = nas_host::TakeLog();
    char wa[64], wb[64];
    // The text must match the plugin's message to the last character, so the ID is printed as a
    // pointer too. The cast goes through uintptr_t because the ID is an integer type that need not
    // be as wide as a pointer.
    snprintf(wa, sizeof(wa), "TevrinNasPlugin::session %p is active.\n",
             reinterpret_cast<void *>(static_cast<uintptr_t>(a)));
    snprintf(wb, sizeof(wb), "TevrinNasPlugin::session %p is active.\n",
             reinterpret_cast<void *>(static_cast<uintptr_t>(b)));
    EXPECT_EQ(log.warnings, (std::vector<std::string>{wb, wa}));
    // The two blanks in "are  still" are part of the compared text.
    EXPECT_EQ(log.panics,
              (std::vector<std::string>{"TevrinNasPlugin::some sessions are  still active.\n"}));
    EXPECT_TRUE(log.logs.empty());
    EXPECT_EQ(ClientSocketsTo(address_), 2);

    // The sessions can only be used again after a new Init, which also gives the fixture's own
    // Done its counterpart.
    ASSERT_EQ(plugin().Init(), VIX_OK);
    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin().Statx(a, file.c_str(), &out), VIX_OK);
    EXPECT_EQ(plugin().EndSession(a), VIX_OK);
    EXPECT_EQ(plugin().EndSession(b), VIX_OK);
}

// Descriptor 0 is a socket like any other: ending the session closes it.
TEST_F(Sessions, SocketOnDescriptorZeroIsClosed)
{
    // POSIX hands out the lowest free descriptor, so closing 0 makes the next socket land there.
    // The duplicate keeps standard input to be put back later.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(close(0), 0);
    VixDiskLibNasPluginSessionID id = StartDefault();
    // Kept in a variable rather than asserted: a fatal failure here would leave the test with
    // descriptor 0 still missing for those that follow.
    int zero_was_socket = ClientSocketsTo(address_) == 1 && fcntl(0, F_GETFD) != -1;
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(address_), 0);
    // Must be read before dup2, which fills descriptor 0 again whatever its state was.
    bool zero_closed = fcntl(0, F_GETFD) == -1;
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
    EXPECT_TRUE(zero_was_socket) << "the plugin's socket did not get descriptor 0";
    EXPECT_TRUE(zero_closed);
}

TEST_F(Sessions, SupportStatusNeitherContactsNorMounts)
{
    VixDiskLibNasPluginSessionID id = StartDefault();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(plugin().SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE), VIX_OK);
    EXPECT_EQ(plugin().SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE), VIX_OK);
    EXPECT_EQ(plugin().SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX), VIX_OK);
    // The session is valid in these calls, so the refusal is about the primitive alone.
    EXPECT_EQ(plugin().SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_INVALID), VIX_E_NOT_SUPPORTED);
    EXPECT_EQ(plugin().SupportStatus(id, static_cast<VixDiskLibNasPluginPrimitiveID>(0x4E415334)),
              VIX_E_NOT_SUPPORTED);
    EXPECT_EQ(plugin().SupportStatus(id, static_cast<VixDiskLibNasPluginPrimitiveID>(0)),
              VIX_E_NOT_SUPPORTED);
    EXPECT_TRUE(app_.Records().empty());
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    // An ended ID, 0 and one never issued. The primitive is a supported one, so the error can only
    // come from the session check.
    for (VixDiskLibNasPluginSessionID bad : {id, VixDiskLibNasPluginSessionID(0), kUntouched})
        EXPECT_EQ(plugin().SupportStatus(bad, VIXDISKLIB_NASPLUGIN_PRIM_STATX), VIX_E_INVALID_ARG);
}

}  // namespace
}  // namespace e2e
