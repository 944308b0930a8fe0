// The pull of a copy from another appliance, both in this process and
// reaching each other over loopback: only the data read, from the
// destination's address, under counted grants; the faults on the way, each
// ending the copy with a status and leaving nothing; a withdrawal and an
// abort during the pull; two appliances copying from each other at once
// (also under tsan, by the label concurrency).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "appliance_impl.h"
#include "copy_fixture.h"
#include "pull.h"

namespace nastest {
namespace {

// Descriptors this process holds.
int OpenFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// "host:port" of a socket's own end (or its peer's): empty when it is not
// an IPv4 socket or has no peer.
std::string EndOf(int fd, bool peer)
{
    sockaddr_storage ss = {};
    socklen_t len = sizeof ss;
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0 ||
        ss.ss_family != AF_INET)
        return "";
    const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// Calls `f` with each descriptor of this process above the standard three.
void ForEachFd(const std::function<void(int)> &f)
{
    DIR *d = opendir("/proc/self/fd");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != dirfd(d))
            f(fd);
    }
    if (d != nullptr)
        closedir(d);
}

// What this process's descriptors are, for a failure's message.
std::string DescribeFds()
{
    std::string out;
    ForEachFd([&](int fd) {
        char target[256] = "";
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        out += std::to_string(fd) + " " + (n > 0 ? std::string(target, n) : "?");
        std::string own = EndOf(fd, false), other = EndOf(fd, true);
        if (!own.empty())
            out += " " + own + (other.empty() ? "" : " to " + other);
        out += "\n";
    });
    return out;
}

// Sockets of this process connected to address:2049.
int SocketsTo(const std::string &address)
{
    int count = 0;
    ForEachFd(
        [&](int fd) { count += EndOf(fd, true) == address + ":" + std::to_string(nas::kNfsPort); });
    return count;
}

// The data extents of a file (offset and bytes), by SEEK_DATA and SEEK_HOLE.
std::vector<std::pair<uint64_t, std::string>> DataOf(const std::string &path)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    int fd = open(path.c_str(), O_RDONLY);
    for (off_t at = 0; fd >= 0;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        std::string bytes(static_cast<size_t>(hole - data), '\0');
        EXPECT_EQ(pread(fd, &bytes[0], bytes.size(), data), static_cast<ssize_t>(bytes.size()));
        out.emplace_back(static_cast<uint64_t>(data), bytes);
        at = hole;
    }
    if (fd >= 0)
        close(fd);
    return out;
}

uint64_t SizeOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
}

class PullTest : public CrossApplianceTest {
  protected:
    void SetUp() override
    {
        CrossApplianceTest::SetUp();
        id = Clientid();
        src_address = src.address();
        // Counted once both appliances have accepted the test's connections:
        // no call has reached the source yet, and its server end of
        // src_client would otherwise come in after the count.
        ReplyHeader h;
        EXPECT_TRUE(src_client->Null(&h));
        EXPECT_TRUE(client->Null(&h));
        baseline_fds = OpenFds();
        baseline_desc = DescribeFds();
    }
    void Policy(nas::CopyMode mode, nas::CopyPacing pacing = nas::CopyPacing::kFree,
                uint64_t per_second = 0)
    {
        nas::ApplianceOptions o = app.options();
        o.copy.mode = mode;
        o.copy.pacing = pacing;
        o.copy.bytes_per_second = per_second;
        o.pull_deadline = deadline;
        app.SetOptions(o);
    }
    // The notice and the COPY of /vol/src/`name` into the destination's
    // `name`: the COPY's reply.
    std::unique_ptr<Reply> Pull(const std::string &name)
    {
        std::string fh;
        std::vector<nas::Location> locs;
        EXPECT_EQ(Notify(src_client.get(), "/vol/src/" + name, app.address(), &fh, &locs), NFS4_OK);
        if (access(Local(name).c_str(), F_OK) != 0)
            WriteFile(Local(name), "");
        return CopyInto(client.get(), id, fh, "/vol/ds1/" + name, locs);
    }
    // The status a copy ended with: the COPY's own, or for one in the
    // background the final status its polls give.
    nfsstat4 Outcome(const Reply &r, uint64_t *bytes)
    {
        if (r.status() != NFS4_OK) {
            *bytes = r.op(r.count() - 1).nfs_resop4_u.opcopy.COPY4res_u.cr_bytes_copied;
            return r.status();
        }
        const auto &cb = r.op(7).nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id;
        if (cb.cr_callback_id_len == 0)
            return NFS4_OK;
        bool ended = false;
        nfsstat4 fin = NFS4ERR_IO;
        for (int i = 0; i < 2000 && !ended; ++i) {
            EXPECT_EQ(Poll(Handle(r.op(8)), cb.cr_callback_id_val[0], bytes, &ended, &fin),
                      NFS4_OK);
            if (!ended)
                usleep(5000);
        }
        EXPECT_TRUE(ended);
        return fin;
    }
    void Revoke(const std::string &name)
    {
        Ops ops;
        ops.Path("/vol/src/" + name).CopyRevoke(NetAddr(app.address()));
        EXPECT_EQ(src_client->Compound("COPY_REVOKE", ops)->status(), NFS4_OK);
    }
    // What a copy leaves once it has ended: no connection to the source but
    // the test's own, no descriptor of the pull, the source's grants as given.
    void NothingLeft(size_t grants)
    {
        // The source's end of a connection closes as its thread sees the end
        // (a held one within 100 ms; slower under valgrind).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (OpenFds() != baseline_fds && std::chrono::steady_clock::now() < until)
            usleep(5000);
        EXPECT_EQ(SocketsTo(src_address), 1) << "only the test's client";
        EXPECT_EQ(OpenFds(), baseline_fds) << DescribeFds() << "at the start:\n" << baseline_desc;
        EXPECT_EQ(src.Grants(), grants);
        EXPECT_EQ(app.RunningCopies(), 0u);
    }

    uint64_t id = 0;
    std::string src_address;
    int baseline_fds = 0;
    std::string baseline_desc;
    std::chrono::milliseconds deadline{120000};
};

// A sparse 4 GiB file: the destination reads only its data, from its own
// address, and the copy is identical and as sparse.
TEST_F(PullTest, ReadsOnlyTheDataFromTheDestinationsAddress)
{
    const std::string path = src_dir.path() + "/big.vmdk";
    const uint64_t size = 4ull << 30;
    {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        std::string a(3u << 20, 'a'), b(100000, 'b'), c(12345, 'c');
        ASSERT_EQ(pwrite(fd, a.data(), a.size(), 1u << 30), static_cast<ssize_t>(a.size()));
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), (3ull << 30) + 4096), 100000);
        ASSERT_EQ(pwrite(fd, c.data(), c.size(), size - c.size()), 12345);
        close(fd);
    }
    WriteFile(Local("big.vmdk"), std::string(1u << 20, 'z'));  // old bytes under a hole
    for (nas::CopyMode mode : {nas::CopyMode::kSync, nas::CopyMode::kAsync}) {
        SCOPED_TRACE(mode == nas::CopyMode::kSync ? "synchronous" : "background");
        Policy(mode);
        src.ClearRecords();
        auto r = Pull("big.vmdk");
        ASSERT_TRUE(r->ok);
        uint64_t bytes = 0;
        ASSERT_EQ(Outcome(*r, &bytes), NFS4_OK);
        EXPECT_EQ(SizeOf(Local("big.vmdk")), size);
        EXPECT_EQ(DataOf(Local("big.vmdk")), DataOf(path));
        EXPECT_LE(Allocated(Local("big.vmdk")), Allocated(path) + (64u << 10));
        uint64_t read = 0;
        std::set<uint16_t> ports;
        for (const nas::CompoundRecord &rec : src.Records()) {
            if (rec.tag == "COPY_NOTIFY")
                continue;
            EXPECT_EQ(rec.peer, app.address()) << rec.tag;
            ports.insert(rec.peer_port);
            if (rec.tag == "READ") {
                EXPECT_EQ(rec.ops[1].stateid, nas::StateId()) << "the anonymous stateid";
                EXPECT_LE(rec.ops[1].count, 1u << 20);
                read += rec.ops[1].count;
            }
        }
        uint64_t data = 0;
        for (const auto &extent : DataOf(path))
            data += extent.second.size();
        EXPECT_EQ(read, data) << "the data, once";
        // The reads' connection and the layout's, whose SEEKs run ahead of them.
        EXPECT_EQ(ports.size(), 2u) << "two connections";
        Revoke("big.vmdk");
        NothingLeft(0);
    }
}

// Each fault on the way ends the copy with a status, never as complete
// while it is not; the destination goes on, and once the fault is gone a
// new copy succeeds. Nothing of the pull is left on either side.
TEST_F(PullTest, FaultsEndInAStatusAndLeaveNothing)
{
    // Long enough for four reads in flight under tsan or valgrind, short for a test.
    deadline = std::chrono::milliseconds(1500);
    const std::string data = [] {
        std::string d(3000000, '\0');
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<char>('a' + i % 23);
        return d;
    }();
    WriteFile(src_dir.path() + "/f", data);
    struct Row {
        const char *what;
        std::function<void(nas::Appliance &, const std::string &)> fault;  // on the source
        nfsstat4 status;
    } rows[] = {
        {"short reads go on from their end",
         [](nas::Appliance &src, const std::string &) {
             src.InjectRead({100000, UINT64_MAX, nas::ReadFault::kServe});
         },
         NFS4_OK},
        {"a connection lost once is opened again",
         [](nas::Appliance &src, const std::string &) {
             src.InjectDrop({static_cast<int>(OP_READ), false, 1});
         },
         NFS4_OK},
        {"eof before the length",
         [](nas::Appliance &src, const std::string &) {
             src.InjectRead({0, 1u << 20, nas::ReadFault::kEof});
         },
         NFS4ERR_IO},
        {"no bytes before the length",
         [](nas::Appliance &src, const std::string &) {
             src.InjectRead({0, 1u << 20, nas::ReadFault::kEmpty});
         },
         NFS4ERR_IO},
        {"a silent source, past the deadline",
         [](nas::Appliance &src, const std::string &) {
             src.InjectRead({0, 1u << 20, nas::ReadFault::kSilent});
         },
         NFS4ERR_IO},
        {"a malformed reply",
         [](nas::Appliance &src, const std::string &) {
             src.InjectRawReply({"\x01\x02", 1, "READ"});
         },
         NFS4ERR_IO},
        {"connections lost again and again",
         [](nas::Appliance &src, const std::string &) {
             src.InjectDrop({static_cast<int>(OP_READ), false, 4});
         },
         NFS4ERR_IO},
        {"the source gone", [](nas::Appliance &src, const std::string &) { src.Stop(); },
         NFS4ERR_IO},
        {"the source restarted",
         [](nas::Appliance &src, const std::string &address) {
             src.Stop();
             src.Start(address);
         },
         NFS4ERR_STALE},
    };
    for (nas::CopyMode mode : {nas::CopyMode::kSync, nas::CopyMode::kAsync}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message()
                         << row.what
                         << (mode == nas::CopyMode::kSync ? ", synchronous" : ", background"));
            Policy(mode);
            std::string fh;
            std::vector<nas::Location> locs;
            ASSERT_EQ(Notify(src_client.get(), "/vol/src/f", app.address(), &fh, &locs), NFS4_OK);
            WriteFile(Local("f"), "");
            row.fault(src, src_address);
            const auto start = std::chrono::steady_clock::now();
            auto r = CopyInto(client.get(), id, fh, "/vol/ds1/f", locs);
            ASSERT_TRUE(r->ok);
            uint64_t bytes = 0;
            EXPECT_EQ(Outcome(*r, &bytes), row.status);
            // A failure within the read's deadline and a little.
            if (row.status != NFS4_OK) {
                EXPECT_LT(std::chrono::steady_clock::now() - start,
                          deadline + std::chrono::seconds(1));
            }
            if (row.status == NFS4_OK)
                EXPECT_TRUE(ReadFile(Local("f")) == data);
            else
                EXPECT_LT(bytes, data.size());
            // The source back as it was; the withdrawal that the plugin sends.
            src.ClearFaults();
            if (!src.running())
                src.Start(src_address);
            src_client = std::make_unique<Client>(src_address);
            Revoke("f");
            NothingLeft(0);
            // The destination's session goes on: a new copy succeeds.
            auto again = Pull("f");
            ASSERT_TRUE(again->ok);
            EXPECT_EQ(Outcome(*again, &bytes), NFS4_OK);
            EXPECT_TRUE(ReadFile(Local("f")) == data);
            Revoke("f");
            NothingLeft(0);
            if (HasFailure())
                return;
        }
    }
}

// Grants are counted: two clones of one file to one destination overlap,
// the first withdrawal leaves the second running to its end; the last
// withdrawal ends a pull still running with NFS4ERR_ACCESS.
TEST_F(PullTest, CountedGrantsAndAWithdrawalDuringThePull)
{
    const std::string data(1u << 20, 'g');
    WriteFile(src_dir.path() + "/t.vmdk", data);
    Policy(nas::CopyMode::kAsync, nas::CopyPacing::kRate, 4u << 20);  // 1/4 s each
    std::string fh;
    std::vector<nas::Location> locs;
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/t.vmdk", app.address(), &fh, &locs), NFS4_OK);
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/t.vmdk", app.address(), &fh, &locs), NFS4_OK);
    EXPECT_EQ(src.Grants(), 2u);
    WriteFile(Local("vm1"), "");
    WriteFile(Local("vm2"), "");
    auto one = CopyInto(client.get(), id, fh, "/vol/ds1/vm1", locs);
    auto two = CopyInto(client.get(), id, fh, "/vol/ds1/vm2", locs);
    ASSERT_EQ(one->status(), NFS4_OK);
    ASSERT_EQ(two->status(), NFS4_OK);
    Revoke("t.vmdk");  // the first clone's withdrawal, while both run
    uint64_t bytes = 0;
    EXPECT_EQ(Outcome(*one, &bytes), NFS4_OK);
    EXPECT_EQ(Outcome(*two, &bytes), NFS4_OK);
    EXPECT_TRUE(ReadFile(Local("vm1")) == data);
    EXPECT_TRUE(ReadFile(Local("vm2")) == data);
    Revoke("t.vmdk");
    NothingLeft(0);

    ASSERT_EQ(Notify(src_client.get(), "/vol/src/t.vmdk", app.address(), &fh, &locs), NFS4_OK);
    auto three = CopyInto(client.get(), id, fh, "/vol/ds1/vm1", locs);
    ASSERT_EQ(three->status(), NFS4_OK);
    Revoke("t.vmdk");
    EXPECT_EQ(Outcome(*three, &bytes), NFS4ERR_ACCESS);
    EXPECT_LT(bytes, data.size());
    NothingLeft(0);
}

// COPY_ABORT ends a background pull waiting on a silent source at once, not
// at the read's deadline; the connection goes with it.
TEST_F(PullTest, AbortStopsThePullWithinOneRead)
{
    WriteFile(src_dir.path() + "/s", std::string(3u << 20, 's'));
    Policy(nas::CopyMode::kAsync);
    src.InjectRead({0, 1u << 20, nas::ReadFault::kSilent});
    auto r = Pull("s");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    uint64_t bytes = 0;
    bool ended = false;
    nfsstat4 fin;
    for (int i = 0; i < 1000 && bytes < (1u << 20); ++i) {
        ASSERT_EQ(Poll(Handle(r->op(8)), sid, &bytes, &ended, &fin), NFS4_OK);
        usleep(2000);
    }
    EXPECT_EQ(bytes, 1u << 20);
    EXPECT_FALSE(ended);
    const auto start = std::chrono::steady_clock::now();
    Ops abort;
    abort.PutFh(Handle(r->op(8))).CopyAbort(sid);
    ASSERT_EQ(client->Compound("COPY_ABORT", abort)->status(), NFS4_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    src.ClearFaults();
    Revoke("s");
    NothingLeft(0);
}

// Two appliances copying from each other at once: neither holds its lock
// while it pulls, so each serves the other's reads meanwhile. The first
// pull waits on a silent source; the second one, the other way, ends first.
TEST_F(PullTest, TwoAppliancesCopyFromEachOtherAtOnce)
{
    deadline = std::chrono::milliseconds(3000);
    Policy(nas::CopyMode::kSync);
    WriteFile(src_dir.path() + "/to-dst", std::string(2u << 20, 'x'));
    WriteFile(Local("to-src"), std::string(2u << 20, 'y'));
    src.InjectRead({0, 1u << 20, nas::ReadFault::kSilent});
    std::chrono::steady_clock::time_point first_end;
    std::thread first([&] {
        auto r = Pull("to-dst");  // src to app, held by src's silence
        EXPECT_EQ(r->status(), NFS4ERR_IO);
        first_end = std::chrono::steady_clock::now();
    });
    for (int i = 0; i < 1000 && SocketsTo(src_address) < 2; ++i)
        usleep(2000);  // until app's pull has connected
    // app to src, on clients of their own.
    Client src_side(src_address), app_side(app.address());
    uint64_t src_id = 0;
    ASSERT_TRUE(src_side.SetupClient(&src_id, "other-way"));
    WriteFile(src_dir.path() + "/to-src", "");
    std::string fh;
    std::vector<nas::Location> locs;
    ASSERT_EQ(Notify(&app_side, "/vol/ds1/to-src", src_address, &fh, &locs), NFS4_OK);
    auto other = CopyInto(&src_side, src_id, fh, "/vol/src/to-src", locs);
    const auto second_end = std::chrono::steady_clock::now();
    first.join();
    ASSERT_TRUE(other->ok);
    EXPECT_EQ(other->status(), NFS4_OK);
    EXPECT_TRUE(ReadFile(src_dir.path() + "/to-src") == std::string(2u << 20, 'y'));
    EXPECT_LT(second_end, first_end);
}

TEST(PullAddresses, MappedAddressesAreIpv4AndZonesAreDropped)
{
    EXPECT_EQ(nas::CanonicalHost("::ffff:127.1.2.3"), "127.1.2.3");
    EXPECT_EQ(nas::CanonicalHost("fe80::1%eth0"), "fe80::1");
    EXPECT_EQ(nas::CanonicalHost("[::1]"), "::1");
    nas::Location l;
    l.type = 2;
    l.addr = "10.1.2.3.8.2";
    const std::vector<nas::Endpoint> e = nas::EndpointsOf({l});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].host, "10.1.2.3");
    EXPECT_EQ(e[0].port, 2050);
}

}  // namespace
}  // namespace nastest
