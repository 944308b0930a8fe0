// Clones across datastores between appliances that are processes of their
// own, as two sites are: two nas-appliance programs on two loopback
// addresses, and each in a network namespace of its own on a bridge of the
// test's, with nas-host in a third. The destination pulls the file from the
// source over the network; each appliance's trace (--trace, to a file)
// shows what it received and from which address.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "appliance_process.h"
#include "host_fixture.h"
#include "loopback.h"

namespace host_test {
namespace {

using reliability::ApplianceProcess;
using reliability::OpenDescriptorsOf;

// One line of an appliance's trace: a compound ("TIME CLIENT:PORT xid=XID
// "TAG" STATUS: OPS (server ADDR, MS ms)") or a NULL call ("TIME
// CLIENT:PORT xid=XID NULL (server ADDR)").
struct Traced {
    std::string tag;  // "NULL" for a NULL call
    std::string client;
    std::string line;
};

std::vector<Traced> TraceOf(const std::string &path)
{
    std::vector<Traced> out;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string time, client, xid, tag;
        fields >> time >> client >> xid >> tag;
        size_t colon = client.rfind(':');
        EXPECT_TRUE(colon != std::string::npos && xid.compare(0, 4, "xid=") == 0) << line;
        if (colon == std::string::npos)
            continue;
        Traced t;
        t.client = client.substr(0, colon);
        if (t.client.size() > 2 && t.client.front() == '[')
            t.client = t.client.substr(1, t.client.size() - 2);  // IPv6
        t.tag = tag == "NULL" ? tag : tag.substr(1, tag.find('"', 1) - 1);
        t.line = line;
        out.push_back(t);
    }
    return out;
}

// The tags of the compounds from `client` (or, with `except`, from every
// other client), in order.
std::vector<std::string> Tags(const std::vector<Traced> &trace, const std::string &client,
                              bool except = false)
{
    std::vector<std::string> tags;
    for (const Traced &t : trace)
        if ((t.client == client) != except)
            tags.push_back(t.tag);
    return tags;
}

// The data extents of a file and their bytes, by SEEK_DATA and SEEK_HOLE,
// and its size: two files with the same are identical (cmp).
std::string Layout(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "missing";
    struct stat st;
    fstat(fd, &st);
    out = "size " + std::to_string(st.st_size);
    for (off_t at = 0;;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        std::string bytes(static_cast<size_t>(hole - data), '\0');
        if (pread(fd, &bytes[0], bytes.size(), data) != static_cast<ssize_t>(bytes.size()))
            bytes = "unreadable";
        out += "; data at " + std::to_string(data) + ": " + bytes;
        at = hole;
    }
    close(fd);
    return out;
}

uint64_t Blocks(const std::string &path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

void WriteData(const std::string &path, uint64_t size, uint64_t at, uint64_t len)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    std::string chunk(1u << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>('A' + (i * 7) % 26);
    for (uint64_t done = 0; done < len;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - done));
        ASSERT_EQ(pwrite(fd, chunk.data(), n, static_cast<off_t>(at + done)),
                  static_cast<ssize_t>(n));
        done += n;
    }
    close(fd);
}

// One site: a nas-appliance process exporting a temporary directory, its
// trace in a file; started again on the same address when asked.
class Site {
  public:
    Site(const std::string &address, const std::string &export_path, std::vector<std::string> flags,
         std::vector<std::string> prefix = {})
        : address_(address), export_(export_path)
    {
        trace_ = dir_.path() + ".trace";
        flags.insert(flags.begin(), {"--trace", "--export", export_path + "=" + dir_.path()});
        ApplianceProcess::Options o;
        o.prefix = std::move(prefix);
        o.out_path = trace_;
        process_ = std::make_unique<ApplianceProcess>(
            std::vector<ApplianceProcess::Listener>{{address, flags}}, o);
    }
    ~Site()
    {
        if (process_->running())
            process_->Stop();
        unlink(trace_.c_str());
    }
    bool Start()
    {
        std::string error;
        bool ok = process_->Start(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    void Kill() { process_->Kill(); }
    bool Stop() { return process_->Stop(); }
    int Descriptors() const { return OpenDescriptorsOf(process_->pid()); }
    std::vector<Traced> Trace() const { return TraceOf(trace_); }
    // The trace's length so far, and the wait until a line after `from`
    // holds `what` (at most 10 s).
    size_t TraceLength() const { return ReadFile(trace_).size(); }
    bool WaitForTrace(const std::string &what, size_t from) const
    {
        return test_support::WaitUntil(std::chrono::seconds(10), [&] {
            return ReadFile(trace_).find(what, from) != std::string::npos;
        });
    }
    std::string Local(const std::string &rel) const { return dir_.path() + "/" + rel; }
    const std::string &address() const { return address_; }
    // The datastore options naming it, with `prefix` ("--" or "--src-").
    std::vector<std::string> Datastore(const std::string &prefix, const std::string &mount) const
    {
        return {prefix + "server", address_, prefix + "export", export_, prefix + "mount", mount};
    }

  private:
    nas::TempDir dir_;
    std::string address_, export_, trace_;
    std::unique_ptr<ApplianceProcess> process_;
};

constexpr const char *kSrcMount = "/vmfs/volumes/ds1";
constexpr const char *kDstMount = "/vmfs/volumes/ds2";

// nas-host's clone of `file` from the source site to the destination's.
std::vector<std::string> CloneCommand(const Site &src, const Site &dst, const std::string &file,
                                      const std::string &to, std::vector<std::string> prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {NAS_HOST_BIN, "--plugin", NAS_PLUGIN_SO});
    for (const std::string &a : dst.Datastore("--", kDstMount))
        argv.push_back(a);
    for (const std::string &a : src.Datastore("--src-", kSrcMount))
        argv.push_back(a);
    argv.insert(argv.end(),
                {"clone", std::string(kSrcMount) + "/" + file, std::string(kDstMount) + "/" + to});
    return argv;
}

// What the plugin sends each appliance for one clone across datastores, as
// with appliances in one process; the destination's polls vary in number.
// (nas-host reads the source's size first, on a session of its own.)
const std::vector<std::string> kSourceTags = {"NULL",  "MOUNT",       "XSTAT",       "NULL",
                                              "MOUNT", "COPY_NOTIFY", "COPY_REVOKE", "GETATTR"};

std::vector<std::string> WithoutPolls(std::vector<std::string> tags)
{
    tags.erase(std::remove(tags.begin(), tags.end(), "COPY_STATUS"), tags.end());
    return tags;
}

const std::vector<std::string> kDestinationTags = {"NULL",           "MOUNT",
                                                   "SETCLIENTID",    "SETCLIENTID_CONFIRM",
                                                   "PRE_COPY_STEP1", "PRE_COPY_STEP1.5",
                                                   "PRE_COPY_STEP2", "COPY",
                                                   "SETATTR"};

class TwoProcesses : public ::testing::Test {
  protected:
    // The destination copies in the background above 8 MiB, at `pacing`.
    explicit TwoProcesses(const char *pacing = "free")
        : dst{nas::LoopbackAllocator::Next(),
              "/vol/ds2",
              {"--copy-mode", "async-above=8M", "--copy-pacing", pacing, "--pull-deadline", "2000"}}
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(src.Start());
        ASSERT_TRUE(dst.Start());
        src_fds = src.Descriptors();
        dst_fds = dst.Descriptors();
    }
    // Neither appliance holds more than when it started: no file, no
    // connection of the pull.
    void NothingLeft()
    {
        EXPECT_TRUE(test_support::WaitUntil(
            std::chrono::seconds(5),
            [&] { return src.Descriptors() == src_fds && dst.Descriptors() == dst_fds; }))
            << "source " << src.Descriptors() << " of " << src_fds << ", destination "
            << dst.Descriptors() << " of " << dst_fds;
    }

    Site src{nas::LoopbackAllocator::Next(), "/vol/ds1", {}};
    Site dst;
    int src_fds = 0, dst_fds = 0;
};

// A synchronous and a background clone of a file with data and holes, and
// a sparse 4 GiB one: identical, as sparse, the same compounds from the
// plugin, and the pull in the source's trace as reads from the
// destination's address, with the notice withdrawn each time.
TEST_F(TwoProcesses, ClonesAreIdenticalAndPulledFromTheDestinationsAddress)
{
    WriteData(src.Local("small.vmdk"), 6u << 20, 1u << 20, 3u << 20);    // synchronous
    WriteData(src.Local("large.vmdk"), 24u << 20, 4u << 20, 12u << 20);  // background
    WriteData(src.Local("sparse.vmdk"), 4ull << 30, 3ull << 30, 2u << 20);
    for (const char *file : {"small.vmdk", "large.vmdk", "sparse.vmdk"}) {
        SCOPED_TRACE(file);
        const size_t src_lines = src.Trace().size(), dst_lines = dst.Trace().size();
        RunResult r = RunToEnd(CloneCommand(src, dst, file, file));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Layout(dst.Local(file)), Layout(src.Local(file)));
        EXPECT_LE(Blocks(dst.Local(file)), Blocks(src.Local(file)) + (64u << 10));
        std::vector<Traced> at_src = src.Trace(), at_dst = dst.Trace();
        at_src.erase(at_src.begin(), at_src.begin() + src_lines);
        at_dst.erase(at_dst.begin(), at_dst.begin() + dst_lines);
        // The plugin's compounds, by the address the destination has not.
        EXPECT_EQ(Tags(at_src, dst.address(), true), kSourceTags);
        std::vector<std::string> to_dst = Tags(at_dst, src.address(), true);
        EXPECT_EQ(WithoutPolls(to_dst), kDestinationTags);
        EXPECT_EQ(to_dst.size() > kDestinationTags.size(), std::string(file) != "small.vmdk");
        EXPECT_TRUE(Tags(at_dst, src.address()).empty()) << "the source reads nothing";
        // The pull: the length, the data found and read, from the destination.
        std::vector<std::string> pulled = Tags(at_src, dst.address());
        ASSERT_FALSE(pulled.empty());
        EXPECT_EQ(pulled.front(), "GETATTR");
        EXPECT_NE(std::find(pulled.begin(), pulled.end(), "SEEK"), pulled.end());
        EXPECT_NE(std::find(pulled.begin(), pulled.end(), "READ"), pulled.end());
        for (const Traced &t : at_src) {
            if (t.tag == "READ") {
                EXPECT_NE(t.line.find("\"READ\" NFS4_OK"), std::string::npos) << t.line;
            }
        }
        NothingLeft();
    }
}

// Background pulls at 32 MiB/s, which last long enough to overlap or to be cut.
class TwoProcessesPaced : public TwoProcesses {
  protected:
    TwoProcessesPaced() : TwoProcesses("rate=32M") {}
};

// One template cloned to two virtual machines at once: each notice counted,
// the first withdrawal leaves the other clone's grant, both finish.
TEST_F(TwoProcessesPaced, OverlappingClonesOfOneFileBothFinish)
{
    WriteData(src.Local("template.vmdk"), 32u << 20, 0, 32u << 20);
    Child one, two;
    ASSERT_TRUE(one.Start(CloneCommand(src, dst, "template.vmdk", "vm1.vmdk")));
    ASSERT_TRUE(two.Start(CloneCommand(src, dst, "template.vmdk", "vm2.vmdk")));
    one.ReadAll();
    two.ReadAll();
    EXPECT_EQ(one.Wait(), 0) << one.Stderr();
    EXPECT_EQ(two.Wait(), 0) << two.Stderr();
    EXPECT_EQ(Layout(dst.Local("vm1.vmdk")), Layout(src.Local("template.vmdk")));
    EXPECT_EQ(Layout(dst.Local("vm2.vmdk")), Layout(src.Local("template.vmdk")));
    std::vector<std::string> tags = Tags(src.Trace(), dst.address(), true);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "COPY_NOTIFY"), 2);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "COPY_REVOKE"), 2);
    // The two pulls overlapped (each lasts a second at 32 MiB/s): the second notice came before the
    // first withdrawal.
    auto second_notice = std::find(std::find(tags.begin(), tags.end(), "COPY_NOTIFY") + 1,
                                   tags.end(), "COPY_NOTIFY");
    EXPECT_LT(second_notice - tags.begin(),
              std::find(tags.begin(), tags.end(), "COPY_REVOKE") - tags.begin());
    NothingLeft();
}

// Ctrl-C during a clone pulled in the background: the plugin aborts the
// copy at the destination, which stops its pull, and withdraws the notice
// at the source; nas-host exits with 130 and nothing is left on either side.
TEST_F(TwoProcessesPaced, ACancelledCloneStopsThePull)
{
    WriteData(src.Local("disk.vmdk"), 64u << 20, 0, 64u << 20);  // two seconds
    const size_t from = src.TraceLength();
    Child clone;
    ASSERT_TRUE(clone.Start(CloneCommand(src, dst, "disk.vmdk", "copy.vmdk")));
    ASSERT_TRUE(src.WaitForTrace("\"READ\" NFS4_OK", from));
    clone.Signal(SIGINT);
    std::string out = clone.ReadAll();
    EXPECT_EQ(clone.Wait(), 130) << out << clone.Stderr();
    std::vector<std::string> to_dst = Tags(dst.Trace(), src.address(), true);
    EXPECT_NE(std::find(to_dst.begin(), to_dst.end(), "COPY_ABORT"), to_dst.end());
    std::vector<std::string> to_src = Tags(src.Trace(), dst.address(), true);
    EXPECT_EQ(to_src.back(), "COPY_REVOKE");
    NothingLeft();
    // The pull ended with the abort: no read came after it.
    const size_t reads = Tags(src.Trace(), dst.address()).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Tags(src.Trace(), dst.address()).size(), reads);
    EXPECT_LT(Blocks(dst.Local("copy.vmdk")), 64u << 20);
}

// The source killed in the middle of a background pull, then restarted in
// the middle of another: each clone fails with the plugin's error for it
// within the pull's deadline and a poll, and once the source is back a
// new clone succeeds.
TEST_F(TwoProcessesPaced, ASourceKilledOrRestartedMidPullFailsTheClone)
{
    WriteData(src.Local("disk.vmdk"), 32u << 20, 0, 32u << 20);
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted" : "killed");
        Child clone;
        const size_t from = src.TraceLength();
        ASSERT_TRUE(clone.Start(CloneCommand(src, dst, "disk.vmdk", "copy.vmdk")));
        ASSERT_TRUE(src.WaitForTrace("\"READ\" NFS4_OK", from));
        const auto cut = std::chrono::steady_clock::now();
        if (restart) {
            ASSERT_TRUE(src.Stop());
            ASSERT_TRUE(src.Start());
        } else {
            src.Kill();
        }
        std::string out = clone.ReadAll();
        EXPECT_EQ(clone.Wait(), 1) << "VIX_E_FAIL; " << out << clone.Stderr();
        // The pull's deadline (2 s), a poll (1 s), and the start again.
        EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(5));
        if (restart) {
            // The handle of the earlier run is stale at the new one.
            bool stale = false;
            for (const Traced &t : src.Trace())
                stale |=
                    t.client == dst.address() && t.line.find("NFS4ERR_STALE") != std::string::npos;
            EXPECT_TRUE(stale);
        } else {
            ASSERT_TRUE(src.Start());
        }
        src_fds = src.Descriptors();
        RunResult again = RunToEnd(CloneCommand(src, dst, "disk.vmdk", "again.vmdk"));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(Layout(dst.Local("again.vmdk")), Layout(src.Local("disk.vmdk")));
        NothingLeft();
    }
}

// --- Two sites in network namespaces of their own -------------------------------

// iproute2's ip (a path: children are started by path).
std::string IpProgram()
{
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (access((std::string(dir) + "ip").c_str(), X_OK) == 0)
            return std::string(dir) + "ip";
    return "ip";
}

// A command run to its end; its failure fails the test.
bool RunCommand(const std::vector<std::string> &argv)
{
    RunResult r = RunToEnd(argv);
    std::string cmd;
    for (const std::string &a : argv)
        cmd += a + " ";
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.out << r.err;
    return r.status == 0;
}

// Three namespaces named from this process's ID: one for each appliance,
// each with an address on a bridge in the third, where nas-host runs and
// which has an address of its own. IPv4 and IPv6 (fd00:: on the bridge only,
// without duplicate detection) addresses; nothing outside the namespaces
// is touched, and removing them removes the links and the bridge.
class Namespaces : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        Sweep();
        const unsigned pid = static_cast<unsigned>(getpid());
        prefix_ = "nas-cross-" + std::to_string(pid) + "-";
        char v4[32], v6[48];
        snprintf(v4, sizeof v4, "10.%u.%u.", (pid >> 8) & 255, pid & 255);
        snprintf(v6, sizeof v6, "fd00:0:%x:%x::", pid >> 16, pid & 0xffff);
        subnet4_ = v4;
        subnet6_ = v6;
        const std::string bridge = "nasbr" + std::to_string(pid);
        for (const char *ns : {"host", "src", "dst"})
            ASSERT_TRUE(RunCommand({IpProgram(), "netns", "add", Name(ns)}));
        made_ = true;
        ASSERT_TRUE(Ip("host", {"link", "set", "lo", "up"}));
        ASSERT_TRUE(Ip("host", {"link", "add", bridge, "type", "bridge"}));
        ASSERT_TRUE(Ip("host", {"link", "set", bridge, "up"}));
        ASSERT_TRUE(Ip("host", {"addr", "add", subnet4_ + "1/24", "dev", bridge}));
        ASSERT_TRUE(Ip("host", {"addr", "add", subnet6_ + "1/64", "dev", bridge, "nodad"}));
        const char *sites[] = {"src", "dst"};
        for (int i = 0; i < 2; ++i) {
            const std::string leg = "nv" + std::to_string(pid) + sites[i][0];
            const std::string n = std::to_string(i + 2);
            ASSERT_TRUE(Ip("host", {"link", "add", leg, "type", "veth", "peer", "name", "site0",
                                    "netns", Name(sites[i])}));
            ASSERT_TRUE(Ip("host", {"link", "set", leg, "master", bridge}));
            ASSERT_TRUE(Ip("host", {"link", "set", leg, "up"}));
            ASSERT_TRUE(Ip(sites[i], {"link", "set", "lo", "up"}));
            ASSERT_TRUE(Ip(sites[i], {"link", "set", "site0", "up"}));
            ASSERT_TRUE(Ip(sites[i], {"addr", "add", subnet4_ + n + "/24", "dev", "site0"}));
            ASSERT_TRUE(
                Ip(sites[i], {"addr", "add", subnet6_ + n + "/64", "dev", "site0", "nodad"}));
        }
    }
    void TearDown() override
    {
        if (!made_)
            return;
        for (const char *ns : {"host", "src", "dst"})
            RunCommand({IpProgram(), "netns", "del", Name(ns)});
    }
    std::string Name(const char *ns) const { return prefix_ + ns; }
    bool Ip(const char *ns, std::vector<std::string> args)
    {
        args.insert(args.begin(), {IpProgram(), "-n", Name(ns)});
        return RunCommand(args);
    }
    std::vector<std::string> In(const char *ns) const
    {
        return {IpProgram(), "netns", "exec", Name(ns)};
    }
    // The namespaces of runs killed before their end: their process is gone.
    static void Sweep()
    {
        RunResult r = RunToEnd({IpProgram(), "netns", "list"});
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            std::string name = line.substr(0, line.find(' '));
            if (name.compare(0, 10, "nas-cross-") != 0)
                continue;
            const std::string pid = name.substr(10, name.find('-', 10) - 10);
            if (kill(std::atoi(pid.c_str()), 0) != 0 && errno == ESRCH)
                RunCommand({IpProgram(), "netns", "del", name});
        }
    }

    std::string prefix_, subnet4_, subnet6_;
    bool made_ = false;
};

// The destination's address is one address seen from three namespaces: the
// one nas-host names it by (in the notice to the source), the one it
// connects to the source from, and the one the source checks its reads
// against (and serves). Over IPv4 and over IPv6; the copy is identical.
TEST_F(Namespaces, TheDestinationIsOneAddressSeenFromThreeNamespaces)
{
    for (const std::string &subnet : {subnet4_, subnet6_}) {
        const bool v6 = subnet == subnet6_;
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::string host = subnet + "1", src_address = subnet + "2",
                          dst_address = subnet + "3";
        Site src(src_address, "/vol/ds1", {}, In("src"));
        Site dst(dst_address, "/vol/ds2",
                 {"--copy-mode", "async-above=4M", "--copy-pacing", "free"}, In("dst"));
        ASSERT_TRUE(src.Start());
        ASSERT_TRUE(dst.Start());
        WriteData(src.Local("disk.vmdk"), 64u << 20, 8u << 20, 6u << 20);
        RunResult r = RunToEnd(CloneCommand(src, dst, "disk.vmdk", "disk.vmdk", In("host")));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Layout(dst.Local("disk.vmdk")), Layout(src.Local("disk.vmdk")));

        std::vector<Traced> at_src = src.Trace();
        // Named by the host: the notice and its withdrawal, from nas-host's namespace.
        const std::string named = "(" + std::string(v6 ? "tcp6 " : "tcp ") + dst_address + ".0.0)";
        int notices = 0;
        for (const Traced &t : at_src) {
            if (t.tag == "COPY_NOTIFY" || t.tag == "COPY_REVOKE") {
                EXPECT_EQ(t.client, host) << t.line;
                EXPECT_NE(t.line.find(t.tag + named + " NFS4_OK"), std::string::npos) << t.line;
                ++notices;
            }
        }
        EXPECT_EQ(notices, 2);
        // Connected from by the destination, and checked and served by the source.
        int reads = 0;
        for (const Traced &t : at_src) {
            if (t.tag == "READ" || t.tag == "SEEK") {
                EXPECT_EQ(t.client, dst_address) << t.line;
                EXPECT_NE(t.line.find(" NFS4_OK: PUTFH NFS4_OK, " + t.tag + " NFS4_OK"),
                          std::string::npos)
                    << t.line;
                ++reads;
            }
        }
        EXPECT_GT(reads, 0);
        EXPECT_EQ(Tags(at_src, host), kSourceTags);
        // The plugin reaches the destination from the host's namespace only.
        for (const Traced &t : dst.Trace())
            EXPECT_EQ(t.client, host) << t.line;
    }
}

}  // namespace
}  // namespace host_test
