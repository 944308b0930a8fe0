// Server-side copy: COPY_NOTIFY grants and COPY_REVOKE, same-appliance and
// cross-appliance COPY (exact, sparse, onto a longer file), the pull between
// two appliances and its faults, background copies paced by COPY_STATUS
// polls, COPY_ABORT and forced final statuses.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "appliance_impl.h"
#include "fixture.h"
#include "pull.h"

namespace nastest {
namespace {

// A sparse file: data, a hole, data, and a hole at the end.
std::string MakeSparse(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    std::string a(100000, 'a'), b(70000, 'b');
    EXPECT_EQ(pwrite(fd, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
    EXPECT_EQ(pwrite(fd, b.data(), b.size(), 8 << 20), static_cast<ssize_t>(b.size()));
    EXPECT_EQ(ftruncate(fd, 12 << 20), 0);
    close(fd);
    return ReadFile(path);
}

uint64_t Allocated(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

stateid4 CallbackId(const Reply &r, size_t i)
{
    const auto &cb = r.op(i).nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id;
    EXPECT_EQ(cb.cr_callback_id_len, 1u);
    return cb.cr_callback_id_len ? cb.cr_callback_id_val[0] : ZeroStateId();
}

class CopyTest : public ApplianceTest {
  protected:
    // COPY_NOTIFY on `src_client` for `path`, naming `dest_host`; returns the
    // source handle and the locations answered.
    nfsstat4 Notify(Client *src_client, const std::string &path, const std::string &dest_host,
                    std::string *fh, std::vector<nas::Location> *locs)
    {
        return Notify(src_client, path, NetAddr(dest_host), fh, locs);
    }
    nfsstat4 Notify(Client *src_client, const std::string &path, const nas::Location &dest,
                    std::string *fh, std::vector<nas::Location> *locs)
    {
        Ops ops;
        ops.Path(path).GetFh().CopyNotify(dest);
        auto r = src_client->Compound("COPY_NOTIFY", ops);
        if (!r->ok)
            return NFS4ERR_IO;
        if (r->status() != NFS4_OK)
            return r->status();
        *fh = Handle(r->op(r->count() - 2));
        const auto &ok =
            r->op(r->count() - 1).nfs_resop4_u.opcopy_notify.COPY_NOTIFY4res_u.cnr_resok;
        locs->clear();
        for (u_int i = 0; i < ok.cnr_source_server.cnr_source_server_len; ++i) {
            const netloc4 &l = ok.cnr_source_server.cnr_source_server_val[i];
            nas::Location x;
            x.type = l.nl_type;
            x.netid = l.netloc4_u.nl_addr.na_r_netid;
            x.addr = l.netloc4_u.nl_addr.na_r_addr;
            locs->push_back(x);
        }
        return NFS4_OK;
    }
    // The plugin's COPY compound; returns the reply.
    std::unique_ptr<Reply> CopyInto(Client *dst_client, uint64_t clientid,
                                    const std::string &src_fh, const std::string &dst_path,
                                    const std::vector<nas::Location> &locs)
    {
        Ops ops;
        ops.Renew(clientid).PutFh(src_fh).SaveFh().Path(dst_path).Copy(locs, 4).GetFh();
        return dst_client->Compound("COPY", ops);
    }
    nfsstat4 Poll(const std::string &fh, const stateid4 &sid, uint64_t *bytes, bool *ended,
                  nfsstat4 *final_status)
    {
        Ops ops;
        ops.PutFh(fh).CopyStatus(sid);
        auto r = client->Compound("COPY_STATUS", ops);
        if (!r->ok)
            return NFS4ERR_IO;
        if (r->status() != NFS4_OK)
            return r->status();
        const auto &ok = r->op(1).nfs_resop4_u.opcopy_status.COPY_STATUS4res_u.csr_resok;
        *bytes = ok.csr_bytes_copied;
        *ended = ok.csr_complete.csr_complete_len == 1;
        if (*ended)
            *final_status = ok.csr_complete.csr_complete_val[0];
        return NFS4_OK;
    }
};

TEST_F(CopyTest, SameApplianceCopyIsExactAndStaysSparse)
{
    uint64_t id = Clientid();
    std::string want = MakeSparse(Local("src.vmdk"));
    WriteFile(Local("dst.vmdk"), std::string(20 << 20, 'z'));  // longer than the source
    std::string src_fh, dst_fh;
    std::vector<nas::Location> locs;
    ASSERT_EQ(Notify(client.get(), "/vol/ds1/src.vmdk", app.address(), &src_fh, &locs), NFS4_OK);
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_EQ(locs[0].type, 2u);
    EXPECT_EQ(locs[0].netid, "tcp");
    EXPECT_EQ(locs[0].addr, app.UniversalAddress());
    auto r = CopyInto(client.get(), id, src_fh, "/vol/ds1/dst.vmdk", locs);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(r->count(), 9u);
    EXPECT_EQ(r->op(7).nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_len, 0u);
    EXPECT_EQ(ReadFile(Local("dst.vmdk")), want);
    EXPECT_LE(Allocated(Local("dst.vmdk")), Allocated(Local("src.vmdk")) + 65536);
    EXPECT_LT(Allocated(Local("dst.vmdk")), 1u << 20);
    auto rec = app.Records().back();
    EXPECT_EQ(rec.tag, "COPY");
    EXPECT_EQ(rec.ops[7].flags, 4u);
    EXPECT_EQ(rec.ops[7].locations, locs);
}

TEST_F(CopyTest, RangeCopyMovesOnlyTheRange)
{
    Clientid();
    WriteFile(Local("src"), "0123456789");
    WriteFile(Local("dst"), "abcdefghij");
    std::string src_fh;
    ASSERT_EQ(client->GetHandle("/vol/ds1/src", &src_fh), NFS4_OK);
    Ops ops;
    ops.PutFh(src_fh).SaveFh().Path("/vol/ds1/dst").Copy({}, 0, 2, 5, 3);
    auto r = Run("COPY", ops);
    ASSERT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(ReadFile(Local("dst")), "abcde234ij");
    Ops beyond;
    beyond.PutFh(src_fh).SaveFh().Path("/vol/ds1/dst").Copy({}, 0, 8, 0, 5);
    auto b = Run("COPY", beyond);
    EXPECT_EQ(b->status(), NFS4ERR_INVAL);
    EXPECT_EQ(b->op(b->count() - 1).nfs_resop4_u.opcopy.COPY4res_u.cr_bytes_copied, 0u);
    Ops nosaved;
    nosaved.Path("/vol/ds1/dst").Copy({});
    EXPECT_EQ(Run("COPY", nosaved)->status(), NFS4ERR_NOFILEHANDLE);
}

class CrossApplianceTest : public CopyTest {
  protected:
    void SetUp() override
    {
        CopyTest::SetUp();
        src.AddExport("/vol/src", src_dir.path());
        src.Start();
        src_client = std::make_unique<Client>(src.address());
    }
    nas::TempDir src_dir;
    nas::Appliance src;
    std::unique_ptr<Client> src_client;
};

TEST_F(CrossApplianceTest, DestinationPullsFromTheSourceUnderAGrant)
{
    uint64_t id = Clientid();
    std::string want = MakeSparse(src_dir.path() + "/disk.vmdk");
    WriteFile(Local("copy.vmdk"), std::string(13 << 20, 'q'));
    std::string src_fh, dst_fh;
    std::vector<nas::Location> locs;
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", app.address(), &src_fh, &locs),
              NFS4_OK);
    EXPECT_EQ(src.Grants(), 1u);
    EXPECT_EQ(locs[0].addr, src.UniversalAddress());
    auto r = CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(ReadFile(Local("copy.vmdk")), want);
    EXPECT_LT(Allocated(Local("copy.vmdk")), 1u << 20);
}

TEST_F(CrossApplianceTest, SourceRefusesWithoutAGrantAndAfterRevoke)
{
    uint64_t id = Clientid();
    WriteFile(src_dir.path() + "/disk.vmdk", "secret");
    WriteFile(Local("copy.vmdk"), "");
    std::string src_fh;
    ASSERT_EQ(src_client->GetHandle("/vol/src/disk.vmdk", &src_fh), NFS4_OK);
    std::vector<nas::Location> locs{NetAddr(src.address())};
    auto none = CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs);
    EXPECT_EQ(none->status(), NFS4ERR_ACCESS);
    // A grant for another destination does not count.
    std::vector<nas::Location> got;
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", "127.0.0.9", &src_fh, &got), NFS4_OK);
    EXPECT_EQ(CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs)->status(),
              NFS4ERR_ACCESS);
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", app.address(), &src_fh, &got),
              NFS4_OK);
    Ops revoke;
    revoke.Path("/vol/src/disk.vmdk").CopyRevoke(NetAddr(app.address()));
    ASSERT_EQ(src_client->Compound("COPY_REVOKE", revoke)->status(), NFS4_OK);
    EXPECT_EQ(CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs)->status(),
              NFS4ERR_ACCESS);
    EXPECT_EQ(ReadFile(Local("copy.vmdk")), "");
    // Without a location that reaches the source, the handle cannot be used.
    EXPECT_EQ(CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", {})->status(),
              NFS4ERR_STALE);
    // The grant matches the destination's address whatever the port: the
    // plugin names the destination with port 0.
    nas::Location port0 = NetAddr(app.address());
    port0.addr = app.address() + ".0.0";
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", port0, &src_fh, &got), NFS4_OK);
    EXPECT_EQ(CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs)->status(), NFS4_OK);
    EXPECT_EQ(ReadFile(Local("copy.vmdk")), "secret");
}

// --- The pull between two appliances, faults on the way ------------------------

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

// Sockets of this process connected to address:2049.
int SocketsTo(const std::string &address)
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        int fd = atoi(e->d_name);
        sockaddr_storage peer = {};
        socklen_t len = sizeof peer;
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
            peer.ss_family != AF_INET)
            continue;
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        count += ntohs(in->sin_port) == nas::kNfsPort && address == text;
    }
    if (d != nullptr)
        closedir(d);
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
        baseline_fds = OpenFds();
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
        // The source's end of a connection closes as its thread sees the end.
        for (int i = 0; i < 500 && OpenFds() != baseline_fds; ++i)
            usleep(2000);
        EXPECT_EQ(SocketsTo(src_address), 1) << "only the test's client";
        EXPECT_EQ(OpenFds(), baseline_fds);
        EXPECT_EQ(src.Grants(), grants);
        EXPECT_EQ(app.RunningCopies(), 0u);
    }

    uint64_t id = 0;
    std::string src_address;
    int baseline_fds = 0;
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
        EXPECT_EQ(ports.size(), 1u) << "one connection";
        Revoke("big.vmdk");
        NothingLeft(0);
    }
}

// Each fault on the way ends the copy with a status, never as complete
// while it is not; the destination goes on, and once the fault is gone a
// new copy succeeds. Nothing of the pull is left on either side.
TEST_F(PullTest, FaultsEndInAStatusAndLeaveNothing)
{
    deadline = std::chrono::milliseconds(300);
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
             src.InjectRead({1000, UINT64_MAX, nas::ReadFault::kServe});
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
            EXPECT_LT(std::chrono::steady_clock::now() - start, deadline + std::chrono::seconds(1));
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

class BackgroundCopyTest : public CopyTest {
  protected:
    void Policy(nas::CopyMode mode, uint64_t per_poll, uint32_t final_status = 0,
                nas::CopyPacing pacing = nas::CopyPacing::kPerPoll)
    {
        nas::CopyPolicy p;
        p.mode = mode;
        p.async_threshold = 1u << 20;
        p.pacing = pacing;
        p.bytes_per_poll = per_poll;
        p.final_status = final_status;
        app.SetCopyPolicy(p);
    }
    std::unique_ptr<Reply> Start(const std::string &src, const std::string &dst)
    {
        std::string src_fh;
        std::vector<nas::Location> locs;
        EXPECT_EQ(Notify(client.get(), "/vol/ds1/" + src, app.address(), &src_fh, &locs), NFS4_OK);
        return CopyInto(client.get(), clientid, src_fh, "/vol/ds1/" + dst, locs);
    }
    void SetUp() override
    {
        CopyTest::SetUp();
        clientid = Clientid();
    }
    uint64_t clientid = 0;
};

TEST_F(BackgroundCopyTest, ProgressGrowsPerPollUntilTheFinalStatus)
{
    Policy(nas::CopyMode::kAsync, 1u << 20);
    std::string want = MakeSparse(Local("src"));  // 12 MiB
    WriteFile(Local("dst"), "");
    auto r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    std::string fh = Handle(r->op(8));
    EXPECT_EQ(app.RunningCopies(), 1u);
    uint64_t last = 0, bytes = 0;
    bool ended = false;
    nfsstat4 fin = NFS4ERR_IO;
    int polls = 0;
    while (!ended) {
        ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
        ++polls;
        EXPECT_EQ(bytes, std::min<uint64_t>(last + (1u << 20), 12u << 20));
        last = bytes;
        ASSERT_LE(polls, 12);
    }
    EXPECT_EQ(polls, 12);
    EXPECT_EQ(fin, NFS4_OK);
    EXPECT_EQ(bytes, 12u << 20);
    EXPECT_EQ(ReadFile(Local("dst")), want);
    EXPECT_LT(Allocated(Local("dst")), 1u << 20);
    // Later polls repeat the final answer.
    ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
    EXPECT_TRUE(ended);
    EXPECT_EQ(app.RunningCopies(), 0u);
}

// With polls_per_step K only every K-th poll moves the copy: in between
// the count stands still, as a frozen or creeping copy's does.
TEST_F(BackgroundCopyTest, PerPollPacingCanStepEveryKthPoll)
{
    nas::CopyPolicy p;
    p.mode = nas::CopyMode::kAsync;
    p.bytes_per_poll = 10;
    p.polls_per_step = 3;
    app.SetCopyPolicy(p);
    WriteFile(Local("src"), std::string(20, 's'));
    WriteFile(Local("dst"), "");
    auto r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    std::string fh = Handle(r->op(8));
    std::vector<uint64_t> counts;
    uint64_t bytes = 0;
    bool ended = false;
    nfsstat4 fin = NFS4ERR_IO;
    while (!ended && counts.size() < 10) {
        ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
        counts.push_back(bytes);
    }
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 0, 10, 10, 10, 20}));
    EXPECT_EQ(fin, NFS4_OK);
    EXPECT_EQ(ReadFile(Local("dst")), std::string(20, 's'));
}

TEST_F(BackgroundCopyTest, AbortStopsTheCopyAndLeavesThePartialFile)
{
    Policy(nas::CopyMode::kAsync, 1u << 20);
    std::string data(4u << 20, 'd');
    WriteFile(Local("src"), data);
    auto r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4ERR_NOENT);  // the destination must exist first
    WriteFile(Local("dst"), "");
    r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    std::string fh = Handle(r->op(8));
    uint64_t bytes = 0;
    bool ended = false;
    nfsstat4 fin;
    ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
    EXPECT_EQ(bytes, 1u << 20);
    EXPECT_FALSE(ended);
    Ops abort;
    abort.PutFh(fh).CopyAbort(sid);
    ASSERT_EQ(client->Compound("COPY_ABORT", abort)->status(), NFS4_OK);
    EXPECT_EQ(app.RunningCopies(), 0u);
    // What was copied before the abort stays.
    EXPECT_EQ(ReadFile(Local("dst")), data.substr(0, 1u << 20));
    EXPECT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4ERR_BAD_STATEID);
    EXPECT_EQ(client->Compound("COPY_ABORT", abort)->status(), NFS4ERR_BAD_STATEID);
}

TEST_F(BackgroundCopyTest, ForcedFinalStatusAndSizeThreshold)
{
    Policy(nas::CopyMode::kAsyncAbove, 8u << 20, 10006);
    WriteFile(Local("small"), std::string(1u << 20, 's'));  // at the threshold: synchronous
    WriteFile(Local("big"), std::string(2u << 20, 'b'));
    WriteFile(Local("d1"), "");
    WriteFile(Local("d2"), "");
    auto s = Start("small", "d1");
    ASSERT_EQ(s->status(), NFS4_OK);
    EXPECT_EQ(s->op(7).nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_len, 0u);
    auto b = Start("big", "d2");
    ASSERT_EQ(b->status(), NFS4_OK);
    stateid4 sid = CallbackId(*b, 7);
    uint64_t bytes;
    bool ended = false;
    nfsstat4 fin = NFS4_OK;
    ASSERT_EQ(Poll(Handle(b->op(8)), sid, &bytes, &ended, &fin), NFS4_OK);
    EXPECT_TRUE(ended);
    EXPECT_EQ(fin, static_cast<nfsstat4>(10006));
    EXPECT_EQ(ReadFile(Local("d2")), std::string(2u << 20, 'b'));
    // A stateid polled through another file's handle is not found.
    std::string other;
    ASSERT_EQ(client->GetHandle("/vol/ds1/d1", &other), NFS4_OK);
    EXPECT_EQ(Poll(other, sid, &bytes, &ended, &fin), NFS4ERR_BAD_STATEID);
}

TEST_F(BackgroundCopyTest, FreeRunningWorkerFinishes)
{
    Policy(nas::CopyMode::kAsync, 0, 0, nas::CopyPacing::kFree);
    std::string data(3u << 20, 'w');
    WriteFile(Local("src"), data);
    WriteFile(Local("dst"), "");
    auto r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    std::string fh = Handle(r->op(8));
    uint64_t bytes = 0;
    bool ended = false;
    nfsstat4 fin = NFS4ERR_IO;
    // Each poll is a round trip; the worker needs only a few of them.
    for (int i = 0; i < 100000 && !ended; ++i)
        ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
    ASSERT_TRUE(ended);
    EXPECT_EQ(fin, NFS4_OK);
    EXPECT_EQ(ReadFile(Local("dst")), data);
}

TEST_F(BackgroundCopyTest, StopEndsRunningCopies)
{
    Policy(nas::CopyMode::kAsync, 1, 0, nas::CopyPacing::kRate);
    WriteFile(Local("src"), std::string(1u << 20, 'r'));
    WriteFile(Local("dst"), "");
    nas::CopyPolicy p = app.options().copy;
    p.bytes_per_second = 1000;  // would take about 17 minutes
    app.SetCopyPolicy(p);
    ASSERT_EQ(Start("src", "dst")->status(), NFS4_OK);
    EXPECT_EQ(app.RunningCopies(), 1u);
    app.Stop();
    EXPECT_EQ(app.RunningCopies(), 0u);
}

}  // namespace
}  // namespace nastest

namespace nastest {
namespace {

TEST(CopyNotifyLocations, ConfiguredListIsAnsweredInOrder)
{
    nas::ApplianceOptions o;
    nas::Location name, url, addr;
    name.type = 0;
    name.text = "filer.example";
    url.type = 1;
    url.text = "nfs://filer.example/vol";
    addr.type = 2;
    addr.netid = "tcp";
    addr.addr = "127.9.9.9.8.1";
    o.locations = {name, url, addr};
    nas::TempDir dir;
    nas::Appliance app(o);
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    WriteFile(dir.path() + "/f", "x");
    Client c(app.address());
    Ops ops;
    ops.Path("/vol/ds1/f").CopyNotify(NetAddr("127.0.0.2"));
    auto r = c.Compound("COPY_NOTIFY", ops);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->status(), NFS4_OK);
    const auto &ok = r->op(4).nfs_resop4_u.opcopy_notify.COPY_NOTIFY4res_u.cnr_resok;
    EXPECT_EQ(ok.cnr_lease_time.seconds, 90);
    ASSERT_EQ(ok.cnr_source_server.cnr_source_server_len, 3u);
    const netloc4 *l = ok.cnr_source_server.cnr_source_server_val;
    EXPECT_EQ(l[0].nl_type, NL4_NAME);
    EXPECT_EQ(
        std::string(l[0].netloc4_u.nl_name.utf8string_val, l[0].netloc4_u.nl_name.utf8string_len),
        "filer.example");
    EXPECT_EQ(l[1].nl_type, NL4_URL);
    EXPECT_EQ(l[2].nl_type, NL4_NETADDR);
    EXPECT_STREQ(l[2].netloc4_u.nl_addr.na_r_addr, "127.9.9.9.8.1");
    // A destination that names no readable address is refused.
    Ops bad;
    nas::Location unnamed;
    unnamed.type = 0;
    unnamed.text = "some.host.elsewhere";
    bad.Path("/vol/ds1/f").CopyNotify(unnamed);
    EXPECT_EQ(c.Compound("COPY_NOTIFY", bad)->status(), NFS4ERR_INVAL);
    EXPECT_EQ(app.Grants(), 1u);
}

}  // namespace
}  // namespace nastest
