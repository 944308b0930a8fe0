// The test-hooks build of the plugin against a hostile appliance, with a 2 s
// call time-out: replies that never complete, never match or never come,
// an appliance that stops reading, a listener that never accepts, and
// replies whose declared lengths would choose the host's memory use. Each
// ends within a hard ceiling (the host thread is free again) with the
// translated error, and the address space stays where it was.
#include "e2e_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

}  // namespace
}  // namespace e2e
