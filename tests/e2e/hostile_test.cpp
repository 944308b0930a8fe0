// The test-hooks build of the plugin against a hostile appliance, with a 2 s
// call time-out: replies that never complete, never match or never come,
// streams that never pause (with a 1 s time-out, at a STATX and at a clone's
// poll), an appliance that stops reading, a listener that never accepts,
// replies whose declared lengths would choose the host's memory use, and
// short-hand verifiers. Each ends within a hard ceiling (the host thread is
// free again) with the translated error, and the address space stays where
// it was.
#include "e2e_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "loopback.h"
#include "nfs4_prot.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using nas::TransportFault;

// Far above the 2 s time-out, far below what the faults would hold a thread for.
constexpr auto kCeiling = std::chrono::seconds(6);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Hostile : public ApplianceTest {
  protected:
    Hostile() : ApplianceTest(true) {}
    void SetUp() override
    {
        ApplianceTest::SetUp();
        plugin().SetRpcTimeout(2);
        file_ = MakeFile("disk-flat.vmdk", 100);
    }

    // A session whose export is already mounted, so that the next call is the STATX.
    VixDiskLibNasPluginSessionID MountedSession()
    {
        VixDiskLibNasPluginSessionID id = StartDefault();
        VixDiskLibNasPluginStatXResult out = {};
        EXPECT_EQ(plugin().Statx(id, file_.c_str(), &out), VIX_OK);
        return id;
    }

    std::string file_;
};

struct StallRow {
    const char *name;
    TransportFault::Kind kind;
    VixError expected;
};

// Each would hold the STATX for ever (a byte, a wrong xid or a junk record
// every 100 ms keeps a per-read time-out from ever passing).
TEST_F(Hostile, StallingRepliesEndInTheCallTimeOut)
{
    const StallRow rows[] = {
        {"trickled reply", TransportFault::kTrickle, VIX_E_HOST_CONNECTION_LOST},
        {"endless wrong xids", TransportFault::kWrongXid, VIX_E_HOST_CONNECTION_LOST},
        {"endless junk records", TransportFault::kJunk, VIX_E_HOST_CONNECTION_LOST},
    };
    for (const StallRow &r : rows) {
        SCOPED_TRACE(r.name);
        VixDiskLibNasPluginSessionID id = MountedSession();
        TransportFault f;
        f.kind = r.kind;
        f.proc = 1;
        f.interval = std::chrono::milliseconds(100);
        app_.InjectTransport(f);
        VixDiskLibNasPluginStatXResult out = {};
        Clock::time_point start = Clock::now();
        EXPECT_EQ(plugin().Statx(id, file_.c_str(), &out), r.expected);
        Clock::duration took = Clock::now() - start;
        EXPECT_LT(took, kCeiling) << Seconds(took) << " s";
        // Nothing later waits on the stalled stream beyond the time-out either.
        start = Clock::now();
        EXPECT_NE(plugin().Statx(id, file_.c_str(), &out), VIX_OK);
        EXPECT_LT(Clock::now() - start, kCeiling);
        EXPECT_EQ(plugin().EndSession(id), VIX_OK);
        EXPECT_EQ(ClientSocketsTo(address_), 0);
        app_.ClearFaults();
    }
}

// ---- Streams that never pause ------------------------------------------------

struct FloodRow {
    const char *name;
    TransportFault::Kind kind;
    size_t lead;  // a record of this size under another xid first
};

// Each at full speed: the appliance writes them as fast as the socket takes them.
const FloodRow kFloods[] = {
    {"a record of 1 MiB, then endless 8-byte records", TransportFault::kJunk, 1u << 20},
    {"endless empty fragments", TransportFault::kEmptyFragments, 0},
    {"endless replies under other xids", TransportFault::kWrongXid, 0},
    {"endless junk records", TransportFault::kJunk, 0},
};

TransportFault Flood(const FloodRow &r)
{
    TransportFault f;
    f.kind = r.kind;
    f.proc = 1;
    f.interval = std::chrono::milliseconds(0);
    f.lead = r.lead;
    return f;
}

// The 1 s call time-out and half a second.
constexpr auto kFloodBound = std::chrono::milliseconds(1500);

double Since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

TEST_F(Hostile, FloodsEndTheStatxInTheCallTimeOut)
{
    plugin().SetRpcTimeout(1);
    for (const FloodRow &r : kFloods) {
        SCOPED_TRACE(r.name);
        VixDiskLibNasPluginSessionID id = MountedSession();
        app_.InjectTransport(Flood(r));
        VixDiskLibNasPluginStatXResult out = {};
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(plugin().Statx(id, file_.c_str(), &out), VIX_E_HOST_CONNECTION_LOST);
        double took = Since(start);
        EXPECT_LT(took, std::chrono::duration<double>(kFloodBound).count()) << took << " s";
        EXPECT_EQ(plugin().EndSession(id), VIX_OK);
        app_.ClearFaults();
    }
}

// The same floods at a background copy's second COPY_STATUS, injected as the
// first one is reported. The copy's source is on another appliance, where
// the COPY_REVOKE that follows the failed poll goes.
TEST_F(Hostile, FloodsEndTheCopyStatusPollInTheCallTimeOut)
{
    nas::TempDir src_dir;
    nas::Appliance src_app;
    src_app.AddExport("/vol/ds2", src_dir.path());
    src_app.Start();
    {
        FILE *f = fopen((src_dir.path() + "/src.vmdk").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string data(512 << 10, 's');
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    VixDiskLibNasPluginDataStoreParams src_ds =
        PluginTest::Datastore(src_app.address(), "/vol/ds2", "/vmfs/volumes/ds2");
    nas::CopyPolicy policy;
    policy.mode = nas::CopyMode::kAsync;
    policy.pacing = nas::CopyPacing::kPerPoll;
    policy.bytes_per_poll = 64 << 10;
    app_.SetCopyPolicy(policy);
    plugin().SetRpcTimeout(1);
    for (const FloodRow &r : kFloods) {
        SCOPED_TRACE(r.name);
        VixDiskLibNasPluginSessionID id = MountedSession();
        timespec flooded = {0, 0};
        nas_host::Progress progress(1);
        progress.answer = [&](size_t n, uint64_t) {
            if (n == 0) {
                app_.InjectTransport(Flood(r));
                clock_gettime(CLOCK_MONOTONIC, &flooded);
            }
            return true;
        };
        std::string dst = HostPath(std::string("copy-") + std::to_string(&r - kFloods));
        EXPECT_EQ(plugin().Clone(id, "/vmfs/volumes/ds2/src.vmdk", dst.c_str(),
                                 VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID, &src_ds,
                                 &progress),
                  VIX_E_HOST_CONNECTION_LOST);
        double took = Since(flooded);
        EXPECT_EQ(progress.reports.size(), 1u);
        EXPECT_LT(took, std::chrono::duration<double>(kFloodBound).count()) << took << " s";
        EXPECT_EQ(src_app.Grants(), 0u);
        EXPECT_EQ(plugin().EndSession(id), VIX_OK);
        app_.ClearFaults();
    }
}

// The send buffer of this process's sockets to address:2049 (the plugin's),
// at its smallest: loopback's own would take a whole capped request.
void ShrinkSendBuffers(const std::string &address)
{
    for (int fd = 0; fd < 1024; fd++) {
        sockaddr_storage peer = {};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
            peer.ss_family != AF_INET)
            continue;
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (address == text && ntohs(in->sin_port) == 2049) {
            int size = 4096;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
    }
}

// A request far larger than both socket buffers, which the appliance never
// reads: the write blocks in the middle of the record.
TEST_F(Hostile, ApplianceThatStopsReadingEndsInTheCallTimeOut)
{
    TransportFault f;
    f.kind = TransportFault::kStopReading;
    f.min_record = 64 << 10;
    app_.InjectTransport(f);  // before the connection, which gets the small buffer
    VixDiskLibNasPluginSessionID id = MountedSession();
    ShrinkSendBuffers(address_);
    std::string path = HostPath(std::string(900 << 10, 'n'));
    VixDiskLibNasPluginStatXResult out = {};
    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin().Statx(id, path.c_str(), &out), VIX_E_HOST_CONNECTION_LOST);
    Clock::duration took = Clock::now() - start;
    EXPECT_LT(took, kCeiling) << Seconds(took) << " s";
    // The stream is out of step after half a request: later calls fail at once.
    start = Clock::now();
    EXPECT_EQ(plugin().Statx(id, file_.c_str(), &out), VIX_E_FAIL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    EXPECT_EQ(ClientSocketsTo(address_), 0);
}

// A request over the record cap is refused before a byte is sent.
TEST_F(Hostile, RequestOverTheRecordCapFailsToEncode)
{
    VixDiskLibNasPluginSessionID id = MountedSession();
    size_t before = app_.Records().size();
    std::string path = HostPath(std::string(NFS4_RECORD_MAX + 1, 'n'));
    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin().Statx(id, path.c_str(), &out), VIX_E_FAIL);
    EXPECT_EQ(app_.Records().size(), before);
    EXPECT_EQ(plugin().Statx(id, file_.c_str(), &out), VIX_OK);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
}

// Connections that fill a listen queue of one that nobody accepts: the
// kernel then drops every further SYN, and a blocking connect would wait
// for the SYN retries (over two minutes).
TEST_F(Hostile, ListenerThatNeverAcceptsEndsStartSession)
{
    std::string address;
    int listener = nas::BindListener("", 2049, &address);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 0), 0);
    sockaddr_storage ss;
    socklen_t len;
    ASSERT_TRUE(nas::SocketAddress(address, 2049, &ss, &len));
    std::vector<int> fillers;
    for (int i = 0; i < 2; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        connect(s, reinterpret_cast<sockaddr *>(&ss), len);
        fillers.push_back(s);
    }
    usleep(100 * 1000);
    int connected_before = ClientSocketsTo(address);

    VixDiskLibNasPluginDataStoreParams ds = PluginTest::Datastore(address);
    VixDiskLibNasPluginSessionID id = 0;
    Clock::time_point start = Clock::now();
    // ETIMEDOUT, as a blocking connect reports it, is VIX_E_FAIL for the host.
    EXPECT_EQ(plugin().StartSession(&ds, nullptr, &id), VIX_E_FAIL);
    Clock::duration took = Clock::now() - start;
    EXPECT_LT(took, kCeiling) << Seconds(took) << " s";
    EXPECT_EQ(ClientSocketsTo(address), connected_before);
    for (int s : fillers)
        close(s);
    close(listener);
}

// ---- Declared lengths ------------------------------------------------------

// VmSize and VmPeak of this process, in bytes.
struct AddressSpace {
    uint64_t size = 0, peak = 0;
};

AddressSpace ReadAddressSpace()
{
    AddressSpace a;
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kb;
        if (sscanf(line, "VmSize: %llu kB", &kb) == 1)
            a.size = kb << 10;
        if (sscanf(line, "VmPeak: %llu kB", &kb) == 1)
            a.peak = kb << 10;
    }
    if (f != nullptr)
        fclose(f);
    return a;
}

std::string Words(std::initializer_list<uint32_t> words)
{
    std::string s;
    for (uint32_t w : words) {
        uint32_t be = htonl(w);
        s.append(reinterpret_cast<const char *>(&be), 4);
    }
    return s;
}

// After the xid: REPLY, MSG_ACCEPTED, an empty AUTH_NONE verifier, SUCCESS.
const std::string kAcceptedHeader = Words({1, 0, 0, 0, 0});

struct ClaimRow {
    const char *name;
    std::string body;   // after the accepted header
    uint32_t declared;  // record mark length (0: honest)
    uint64_t bound;     // growth allowed, bytes
    VixError expected;
};

TEST_F(Hostile, DeclaredLengthsDoNotChooseTheHostsMemory)
{
    const ClaimRow rows[] = {
        {"GETATTR values of 2 GiB", Words({0, 0, 1, 9, 0, 0, 0x80000000u}), 0, 2u << 20,
         VIX_E_FAIL},
        {"tag of 2 GiB", Words({0, 0x80000000u}), 0, 2u << 20, VIX_E_FAIL},
        {"netid of 2 GiB", Words({0, 0, 1, 59, 0, 0, 0, 0, 1, 2, 0x80000000u}), 0, 2u << 20,
         VIX_E_FAIL},
        {"record of 2 GiB", Words({0, 0, 1, 9, 0, 0, 0x7ffff000u}), 0x7fffffffu, 2u << 20,
         VIX_E_FAIL},
        {"65536 results", Words({0, 0, 65536}), 0, 16u << 20, VIX_E_FAIL},
    };
    VixDiskLibNasPluginSessionID id = MountedSession();
    for (const ClaimRow &r : rows) {
        SCOPED_TRACE(r.name);
        // A lying record mark leaves the stream out of step: a fresh session each time.
        VixDiskLibNasPluginSessionID use = r.declared != 0 ? MountedSession() : id;
        TransportFault f;
        f.kind = TransportFault::kRecord;
        f.proc = 1;
        f.bytes = kAcceptedHeader + r.body;
        f.declared = r.declared;
        app_.InjectTransport(f);
        VixDiskLibNasPluginStatXResult out = {};
        AddressSpace before = ReadAddressSpace();
        EXPECT_EQ(plugin().Statx(use, file_.c_str(), &out), r.expected);
        AddressSpace after = ReadAddressSpace();
        uint64_t base = std::max(before.peak, before.size);
        EXPECT_LT(after.peak > base ? after.peak - base : 0, r.bound);
        EXPECT_LT(after.size > before.size ? after.size - before.size : 0, r.bound);
        if (use != id) {
            EXPECT_EQ(plugin().EndSession(use), VIX_OK);
        }
        app_.ClearFaults();
    }
    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin().Statx(id, file_.c_str(), &out), VIX_OK);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
}

// ---- Short-hand verifiers ------------------------------------------------------

// Every reply with a verifier that offers a short-hand credential of 400
// bytes, the most a credential may hold: it is never adopted, so that every
// compound still carries the AUTH_UNIX credential, the primitives succeed,
// and a clone's cancel and revoke reach the appliance.
TEST_F(Hostile, ShortHandVerifiersAreIgnored)
{
    TransportFault f;
    f.kind = TransportFault::kShortVerifier;
    f.count = UINT32_MAX;
    f.bytes = Words({2, 392}) + std::string(392, 's');
    ASSERT_EQ(f.bytes.size(), 400u);
    app_.InjectTransport(f);
    VixDiskLibNasPluginSessionID id = StartDefault();
    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin().Statx(id, file_.c_str(), &out), VIX_OK);
    EXPECT_EQ(plugin().Statx(id, file_.c_str(), &out), VIX_OK);
    EXPECT_EQ(plugin().ResvSpace(id, file_.c_str(), nullptr), VIX_OK);

    nas::CopyPolicy policy;
    policy.mode = nas::CopyMode::kAsync;
    policy.pacing = nas::CopyPacing::kPerPoll;
    policy.bytes_per_poll = 16 << 10;
    app_.SetCopyPolicy(policy);
    nas_host::Progress progress(1);
    progress.answer = [](size_t n, uint64_t) { return n < 1; };
    std::string big = MakeFile("big.vmdk", 256 << 10);
    EXPECT_EQ(plugin().Clone(id, big.c_str(), HostPath("copy").c_str(), 0, nullptr, &progress),
              VIX_E_CANCELLED);
    EXPECT_EQ(progress.reports.size(), 2u);
    std::vector<std::string> tags = Tags();
    ASSERT_GE(tags.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(tags.end() - 3, tags.end()),
              (std::vector<std::string>{"COPY_STATUS", "COPY_ABORT", "COPY_REVOKE"}));
    for (const nas::CompoundRecord &rec : app_.Records()) {
        EXPECT_EQ(rec.cred_flavor, 1u) << rec.tag;
        EXPECT_EQ(rec.status, 0u) << rec.tag;
    }
    EXPECT_EQ(app_.RunningCopies(), 0u);
    EXPECT_EQ(app_.Grants(), 0u);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
}

}  // namespace
}  // namespace e2e
