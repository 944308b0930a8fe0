// A clone across sites: the shipped plugin's synchronous CLONEFILE between two
// separately started nas-appliance processes on two loopback addresses, the
// destination's appliance pulling the file from the source's over TCP. Held
// against the same bytes moved over one loopback TCP connection between the
// same two addresses by a plain sender (read/send, 1 MiB buffers) and a plain
// receiver (recv/write), and, for a file without holes, against
// copy_file_range. A sparse file's clone is held against the same pair
// sending only the data extents, and its blocks against the source's.
// Prints the figures and, with --out, writes them as a Markdown section.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "bench_util.h"
#include "loopback.h"
#include "plugin_wire.h"

namespace {

constexpr size_t kBuf = 1u << 20;

// What goes before each extent on the plain pair's connection; an extent of
// no bytes ends the file, its offset being the file's length.
struct Header {
    uint64_t off, len;
};

// All of [p, p + n) out: by send() on a socket (the plain sender's way,
// no signal for a reader gone), by write() on a file (the receiver's).
bool PutAll(int fd, const void *p, size_t n, bool socket)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t k = socket ? send(fd, c, n, MSG_NOSIGNAL) : write(fd, c, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        c += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The plain sender: accepts one connection on `listener` and sends `path`
// through it, every byte (extents_only false) or only the data extents that
// SEEK_DATA and SEEK_HOLE find, each after its Header.
bool PlainSend(int listener, const std::string &path, bool extents_only)
{
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<char[]> buf(new char[kBuf]);
    struct stat st;
    bool ok = s >= 0 && in >= 0 && fstat(in, &st) == 0;
    const off_t size = ok ? st.st_size : 0;
    for (off_t pos = 0; ok && pos < size;) {
        off_t data = extents_only ? lseek(in, pos, SEEK_DATA) : pos;
        if (data < 0)
            break;  // only a hole is left
        off_t hole = extents_only ? lseek(in, data, SEEK_HOLE) : size;
        Header h = {static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data)};
        ok = hole > data && PutAll(s, &h, sizeof h, true) && lseek(in, data, SEEK_SET) == data;
        for (off_t at = data; ok && at < hole;) {
            ssize_t n = read(in, buf.get(), static_cast<size_t>(std::min<off_t>(hole - at, kBuf)));
            ok = n > 0 && PutAll(s, buf.get(), static_cast<size_t>(n), true);
            at += n;
        }
        pos = hole;
    }
    Header end = {static_cast<uint64_t>(size), 0};
    ok = ok && PutAll(s, &end, sizeof end, true);
    if (in >= 0)
        close(in);
    if (s >= 0)
        close(s);
    return ok;
}

bool RecvAll(int s, void *p, size_t n)
{
    return recv(s, p, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// The plain receiver: connects from `from` to `to` and writes what arrives
// into `path` (which must exist) at the offsets the headers give, then sets
// the length.
bool PlainReceive(const std::string &from, const sockaddr_storage &to, socklen_t to_len,
                  const std::string &path)
{
    sockaddr_storage local;
    socklen_t local_len;
    int s = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int out = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::unique_ptr<char[]> buf(new char[kBuf]);
    bool ok = s >= 0 && out >= 0 && nas::SocketAddress(from, 0, &local, &local_len) &&
              bind(s, reinterpret_cast<sockaddr *>(&local), local_len) == 0 &&
              connect(s, reinterpret_cast<const sockaddr *>(&to), to_len) == 0;
    Header h = {0, 1};
    while (ok && h.len != 0) {
        ok = RecvAll(s, &h, sizeof h) &&
             (h.len == 0 || lseek(out, static_cast<off_t>(h.off), SEEK_SET) >= 0);
        for (uint64_t left = h.len; ok && left > 0;) {
            ssize_t n = recv(s, buf.get(), static_cast<size_t>(std::min<uint64_t>(left, kBuf)), 0);
            ok = n > 0 && PutAll(out, buf.get(), static_cast<size_t>(n), false);
            left -= static_cast<uint64_t>(n);
        }
    }
    ok = ok && ftruncate(out, static_cast<off_t>(h.off)) == 0;
    if (out >= 0)
        close(out);
    if (s >= 0)
        close(s);
    return ok;
}

// The plain pair between the appliances' two addresses, the receiver in the
// calling thread.
class PlainPair {
  public:
    PlainPair(const std::string &src_address, const std::string &dst_address)
        : dst_address_(dst_address)
    {
        listener_ = nas::BindListener(src_address, 0, nullptr);
        ready_ = listener_ >= 0 &&
                 getsockname(listener_, reinterpret_cast<sockaddr *>(&to_), &to_len_) == 0;
    }
    ~PlainPair()
    {
        if (listener_ >= 0)
            close(listener_);
    }
    PlainPair(const PlainPair &) = delete;
    PlainPair &operator=(const PlainPair &) = delete;
    bool ready() const { return ready_; }
    // Moves `src` into the existing file `dst`, the sender on `sender_cpus`.
    bool Move(const std::string &src, const std::string &dst, bool extents_only,
              const std::vector<int> &sender_cpus)
    {
        bool sent = false;
        std::thread sender(
            [&] { sent = bench::PinTo(sender_cpus) && PlainSend(listener_, src, extents_only); });
        bool received = PlainReceive(dst_address_, to_, to_len_, dst);
        sender.join();
        return sent && received;
    }

  private:
    std::string dst_address_;
    int listener_ = -1;
    sockaddr_storage to_ = {};
    socklen_t to_len_ = sizeof to_;
    bool ready_ = false;
};

// The allowed CPUs in two halves: the source's side (its appliance, the
// plain sender) and the destination's (its appliance, the plain receiver and
// the plugin), so that each side of either pair runs where its counterpart
// in the other does.
struct Halves {
    std::vector<int> src, dst;
    Halves() { bench::SplitCpus(&src, &dst); }
};

// The two appliance processes, the plugin's session on the destination's and
// the plain pair between their addresses.
struct Sites {
    nas::TempDir src_dir, dst_dir;
    Halves cpus;
    bench::ApplianceProcess src, dst;
    bench::PluginSession session;
    std::string src_address;
    VixDiskLibNasPluginDataStoreParams src_ds;
    PlainPair pair;
    Sites()
        : src(NAS_APPLIANCE, src_dir.path(), cpus.src),
          dst(NAS_APPLIANCE, dst_dir.path(), cpus.dst), session(NAS_PLUGIN_SO, dst.address()),
          src_address(src.address()),
          src_ds(bench::Datastore(src_address, "/vol/ds1", "/vmfs/volumes/ds2")),
          pair(src.address(), dst.address())
    {
    }
    bool ready() const
    {
        return src.ready() && dst.ready() && session.ready() && pair.ready() &&
               bench::PinTo(cpus.dst);
    }
    std::string Clone(const std::string &name) const { return dst_dir.path() + "/" + name; }
    // The synchronous clone of the source's `name` to the destination's
    // clone.vmdk.
    bool CloneFile(const std::string &name)
    {
        const std::string from = "/vmfs/volumes/ds2/" + name, to = "/vmfs/volumes/ds1/clone.vmdk";
        return session.plugin().Clone(session.id(), from.c_str(), to.c_str(),
                                      VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID,
                                      &src_ds, nullptr) == VIX_OK;
    }
};

enum Side { kClone, kPlain, kCopyFileRange };
const char *const kSideName[] = {"the clone", "the plain pair", "copy_file_range"};

struct Samples {
    std::vector<double> t[3], vs_plain, vs_cfr, blocks, plain_blocks;
    // CPU seconds per run: the source's and the destination's appliance
    // during a clone, the plain pair's sender and receiver together.
    std::vector<double> src_cpu, dst_cpu, plain_cpu;
};

// `rounds` timed rounds after a warm-up round of `sides` sides (the clone,
// the plain pair, and copy_file_range when there are three) on the source's
// `name`, the sides taking turns in every order; before each side every
// earlier result is removed and sync() run (not timed). The warm-up round's
// results are compared with the source byte for byte.
bool Run(Sites *sites, const std::string &name, int sides, uint64_t rounds, Samples *out)
{
    const std::string src = sites->src_dir.path() + "/" + name;
    const std::string clone = sites->Clone("clone.vmdk"), copy = sites->Clone("copy.vmdk");
    const bool sparse = sides == 2;
    for (uint64_t round = 0; round < rounds + 1; ++round) {
        double took[3] = {0, 0, 0};
        for (int side : bench::TurnOrder(static_cast<int>(round), sides)) {
            unlink(clone.c_str());
            unlink(copy.c_str());
            if (side != kClone && !bench::Empty(copy))
                return false;
            sync();
            const double src_cpu = bench::ProcessCpuSeconds(sites->src.pid());
            const double dst_cpu = bench::ProcessCpuSeconds(sites->dst.pid());
            const bench::Cpu own = bench::CpuNow(RUSAGE_SELF);
            auto start = bench::Clock::now();
            bool ok = side == kClone   ? sites->CloneFile(name)
                      : side == kPlain ? sites->pair.Move(src, copy, sparse, sites->cpus.src)
                                       : bench::CopyFileRange(src, copy);
            took[side] = bench::Seconds(bench::Clock::now() - start);
            if (round > 0 && side == kClone) {
                out->src_cpu.push_back(bench::ProcessCpuSeconds(sites->src.pid()) - src_cpu);
                out->dst_cpu.push_back(bench::ProcessCpuSeconds(sites->dst.pid()) - dst_cpu);
            } else if (round > 0 && side == kPlain) {
                out->plain_cpu.push_back((bench::CpuNow(RUSAGE_SELF) - own).total());
            }
            const std::string &result = side == kClone ? clone : copy;
            if (!ok || (round == 0 && !bench::SameContent(src, result))) {
                fprintf(stderr, "cross_site_bench: %s %s\n", kSideName[side],
                        ok ? "differs from its source" : "failed");
                return false;
            }
            double blocks = static_cast<double>(bench::BlocksUsed(result)) /
                            static_cast<double>(std::max<uint64_t>(bench::BlocksUsed(src), 1));
            if (side == kClone)
                out->blocks.push_back(blocks);
            else if (side == kPlain)
                out->plain_blocks.push_back(blocks);
        }
        if (round == 0)
            continue;  // warm-up
        for (int side = 0; side < sides; ++side)
            out->t[side].push_back(took[side]);
        out->vs_plain.push_back(took[kClone] / took[kPlain]);
        if (sides == 3)
            out->vs_cfr.push_back(took[kClone] / took[kCopyFileRange]);
    }
    unlink(clone.c_str());
    unlink(copy.c_str());
    return true;
}

std::string Ratio(const std::vector<double> &v)
{
    bench::Summary s = bench::Summarize(v);
    return bench::Format("**%.3f** (IQR %.3f-%.3f, %.3f-%.3f)", s.median, s.q1, s.q3, s.min, s.max);
}

const char *Met(bool met) { return met ? "met" : "missed"; }

}  // namespace

int main(int argc, char **argv)
{
    uint64_t size_mib = 1024, rounds = 6, sparse_mib = 4096, data_mib = 64, extents = 64,
             sparse_rounds = 10;
    std::string out;
    if (!bench::ParseFlags(argc, argv,
                           "cross_site_bench [--size-mib N] [--rounds N] [--sparse-mib N] "
                           "[--data-mib N] [--extents N] [--sparse-rounds N] [--out FILE]",
                           {{"--size-mib", &size_mib},
                            {"--rounds", &rounds},
                            {"--sparse-mib", &sparse_mib},
                            {"--data-mib", &data_mib},
                            {"--extents", &extents},
                            {"--sparse-rounds", &sparse_rounds}},
                           &out) ||
        size_mib == 0 || rounds == 0 || sparse_rounds == 0 || extents == 0 || data_mib == 0 ||
        data_mib > sparse_mib) {
        return 2;
    }
    Sites sites;
    if (!sites.ready()) {
        fprintf(stderr, "cross_site_bench: the appliances or the session did not start\n");
        return 1;
    }
    if (!bench::MakeSource(sites.src_dir.path() + "/dense.vmdk", size_mib << 20) ||
        !bench::MakeSparse(sites.src_dir.path() + "/sparse.vmdk", sparse_mib << 20, extents,
                           (data_mib << 20) / extents)) {
        perror("cross_site_bench: source");
        return 1;
    }
    Samples dense, sparse;
    if (!Run(&sites, "dense.vmdk", 3, rounds, &dense) ||
        !Run(&sites, "sparse.vmdk", 2, sparse_rounds, &sparse)) {
        return 1;
    }
    const double dense_ratio = bench::Median(dense.vs_plain);
    const double sparse_ratio = bench::Median(sparse.vs_plain);
    const double most_blocks = bench::Summarize(sparse.blocks).max;
    std::string text = bench::Format(
        "## Clone across sites: two appliance processes against a plain TCP pair\n\n"
        "Two nas-appliance processes, each on a loopback address of its own and\n"
        "exporting a directory on %s. Clone: the\n"
        "shipped plugin's synchronous CLONEFILE from the source's export to the\n"
        "destination's, to a file that does not exist; the destination's appliance\n"
        "reads the source over TCP (SEEK, READ). Plain pair: one TCP connection\n"
        "from the destination's address to the source's, a sender thread\n"
        "(read/send, 1 MiB buffers) and a receiver (recv/write at the offsets\n"
        "sent, then ftruncate) into an empty file. copy_file_range: the local copy\n"
        "of the same file. The source's appliance and the sender run on CPUs %s,\n"
        "the destination's appliance, the receiver and the plugin on CPUs %s. The\n"
        "source stays in the page cache throughout. Every side takes its turn\n"
        "first equally often over the rounds (every order of the sides in turn),\n"
        "after a warm-up round; before each side every earlier result is removed\n"
        "and sync() run (not timed); the warm-up round's results are compared with\n"
        "the source byte for byte.\n"
        "Ratios per round: median (IQR, min-max).\n\n"
        "%llu MiB of data (no holes), %llu rounds:\n\n"
        "| figure | value | goal |\n|---|---|---|\n"
        "| clone (s), median (IQR) | %s | |\n"
        "| plain pair (s), median (IQR) | %s | |\n"
        "| copy_file_range (s), median (IQR) | %s | |\n"
        "| CPU (s) of the clone's source, destination appliance | %s; %s | |\n"
        "| CPU (s) of the plain pair's sender and receiver | %s | |\n"
        "| clone / plain pair | %s | at most 1.25: %s |\n"
        "| clone / copy_file_range | %s | |\n\n"
        "%llu MiB with %llu MiB of data in %llu evenly spaced extents, the rest\n"
        "holes; the plain pair sends only the extents (SEEK_DATA/SEEK_HOLE), %llu\n"
        "rounds:\n\n"
        "| figure | value | goal |\n|---|---|---|\n"
        "| clone (ms), median (IQR) | %s | |\n"
        "| plain pair (ms), median (IQR) | %s | |\n"
        "| CPU (ms) of the clone's source, destination appliance | %s; %s | |\n"
        "| CPU (ms) of the plain pair's sender and receiver | %s | |\n"
        "| clone / plain pair | %s | at most 1.25: %s |\n"
        "| clone's blocks / source's, largest over the rounds | **%.3f** | at most 1.1: %s |\n"
        "| plain pair's blocks / source's, largest | %.3f | |\n"
        "\nCommand: `%s --size-mib %llu --rounds %llu --sparse-mib %llu --data-mib %llu "
        "--extents %llu --sparse-rounds %llu` (`make bench`).\n",
        bench::FilesText().c_str(), bench::CpuText(sites.cpus.src).c_str(),
        bench::CpuText(sites.cpus.dst).c_str(), static_cast<unsigned long long>(size_mib),
        static_cast<unsigned long long>(rounds), bench::MedianIqr(dense.t[kClone], 1, 3).c_str(),
        bench::MedianIqr(dense.t[kPlain], 1, 3).c_str(),
        bench::MedianIqr(dense.t[kCopyFileRange], 1, 3).c_str(),
        bench::MedianIqr(dense.src_cpu, 1, 2).c_str(),
        bench::MedianIqr(dense.dst_cpu, 1, 2).c_str(),
        bench::MedianIqr(dense.plain_cpu, 1, 2).c_str(), Ratio(dense.vs_plain).c_str(),
        Met(dense_ratio <= 1.25), Ratio(dense.vs_cfr).c_str(),
        static_cast<unsigned long long>(sparse_mib), static_cast<unsigned long long>(data_mib),
        static_cast<unsigned long long>(extents), static_cast<unsigned long long>(sparse_rounds),
        bench::MedianIqr(sparse.t[kClone], 1e3, 1).c_str(),
        bench::MedianIqr(sparse.t[kPlain], 1e3, 1).c_str(),
        bench::MedianIqr(sparse.src_cpu, 1e3, 0).c_str(),
        bench::MedianIqr(sparse.dst_cpu, 1e3, 0).c_str(),
        bench::MedianIqr(sparse.plain_cpu, 1e3, 0).c_str(), Ratio(sparse.vs_plain).c_str(),
        Met(sparse_ratio <= 1.25), most_blocks, Met(most_blocks <= 1.1),
        bench::Summarize(sparse.plain_blocks).max, argv[0],
        static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(rounds),
        static_cast<unsigned long long>(sparse_mib), static_cast<unsigned long long>(data_mib),
        static_cast<unsigned long long>(extents), static_cast<unsigned long long>(sparse_rounds));
    return bench::Report(text, out) ? 0 : 1;
}
