// The benchmarks' shared helpers: samples, files, the two baselines (the
// copy_file_range loop and the bare COPY compound) and the command line.
#include "bench_util.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "loopback.h"

namespace bench {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

namespace {

// Linear interpolation between the closest ranks of a sorted sample.
double Quantile(const std::vector<double> &sorted, double q)
{
    // With four samples and q = 0.25, pos is 0.75, so the result lies three quarters of the way
    // from sorted[0] to sorted[1]; with five, pos is 1 and sorted[1] comes back unchanged.
    double pos = q * static_cast<double>(sorted.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    // Capped because lo is already the last index for a single sample or for q = 1.
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

double TimevalSeconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

// Takes its own copy, so the sort Quantile depends on leaves the caller's samples in the order of
// their rounds. Once sorted, the ends are the minimum and maximum.
Summary Summarize(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {Quantile(v, 0.5), Quantile(v, 0.25), Quantile(v, 0.75), v.front(), v.back()};
}

double Median(std::vector<double> v) { return Summarize(std::move(v)).median; }

std::string MedianIqr(const std::vector<double> &v, double scale, int digits)
{
    Summary s = Summarize(v);
    return Format("%.*f (IQR %.*f-%.*f)", digits, s.median * scale, digits, s.q1 * scale, digits,
                  s.q3 * scale);
}

// A snapshot of a running total: take one before and one after the work and subtract them with
// operator-.
Cpu CpuNow(int who)
{
    rusage ru = {};
    getrusage(who, &ru);
    return {TimevalSeconds(ru.ru_utime), TimevalSeconds(ru.ru_stime)};
}

Cpu operator-(const Cpu &a, const Cpu &b) { return {a.user - b.user, a.sys - b.sys}; }

std::string Format(const char *fmt, ...)
{
    va_list args, copy;
    va_start(args, fmt);
    // Measuring uses up a va_list, so the first pass gets a copy and the second pass, which
    // writes, gets the original.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it.
    // "abc" gives n = 3, a buffer of 4 and a string of 3. An empty result or a formatting error (n
    // negative) ends as an empty string.
    std::string out(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0)
        std::vsnprintf(&out[0], out.size(), fmt, args);
    va_end(args);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string FilesText()
{
    const char *env = getenv("TMPDIR");
    std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    char real[PATH_MAX];
    // Mount points are listed as real paths, so symbolic links are resolved before comparing; if
    // that fails, the path is used as given.
    std::string path = realpath(base.c_str(), real) != nullptr ? real : base;
    // The mount whose point is the longest prefix of the path.
    std::string type = "unknown", best;
    std::ifstream mounts("/proc/self/mounts");
    for (std::string dev, point, fs, rest;
         mounts >> dev >> point >> fs && std::getline(mounts, rest);) {
        // A prefix must end at a path component: a mount at /tmp covers /tmp and /tmp/x but not
        // /tmpfoo. "/" is let through separately, as the character after it is not a slash.
        bool under = path.compare(0, point.size(), point) == 0 &&
                     (point == "/" || path.size() == point.size() || path[point.size()] == '/');
        // On equal length the later line wins, because a later mount on the same point hides the
        // earlier one.
        if (under && point.size() >= best.size()) {
            best = point;
            type = fs;
        }
    }
    return "the filesystem of " + base + " (" + type + ")";
}

bool MakeSource(const std::string &path, uint64_t size)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    std::vector<uint64_t> buf((8u << 20) / 8);
    // A fixed seed, so runs with the same size copy the same bytes. The buffer is refilled for
    // each 8 MiB chunk, so the content does not simply repeat.
    std::mt19937_64 gen(42);
    bool ok = true;
    for (uint64_t off = 0; ok && off < size;) {
        for (auto &w : buf)
            w = gen();
        // The last chunk may be shorter: 10 MiB is written as 8 MiB and then 2 MiB. A short write
        // counts as a failure and is not resumed.
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() * 8, size - off));
        ok = pwrite(fd, buf.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
        off += n;
    }
    ok = ok && fsync(fd) == 0;
    close(fd);
    return ok;
}

bool Empty(const std::string &path)
{
    // The result is ignored, since the file need not exist yet; if an old one could not be
    // removed, O_TRUNC still empties it.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Does not truncate dst, so a destination longer than the source would keep its tail; callers pass
// a file fresh from Empty.
bool CopyFileRange(const std::string &src, const std::string &dst)
{
    int in = open(src.c_str(), O_RDONLY);
    int out = open(dst.c_str(), O_WRONLY);
    bool ok = in >= 0 && out >= 0;
    struct stat st;
    if (ok)
        ok = fstat(in, &st) == 0;
    for (off_t left = ok ? st.st_size : 0; ok && left > 0;) {
        // Null offsets make the call use and advance both descriptors' own positions, so each pass
        // resumes where the last one stopped.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        // Zero means the source ended before the size fstat gave; without counting it as a failure
        // the loop would not end.
        if (n <= 0)
            ok = false;
        left -= n;
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return ok;
}

bool MakeSparse(const std::string &path, uint64_t size, uint64_t extents, uint64_t extent)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::mt19937_64 rng(7);
    // The extra word covers an extent that is not a multiple of 8: 4100 bytes need 513 words (4104
    // bytes), where the division alone gives 512.
    std::vector<uint64_t> buf(extent / 8 + 1);
    // Sets the full length first, so the file starts as one hole and the tail after the last
    // extent stays one.
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    // For 1 GiB and 4 extents the stride is 256 MiB, with data at 0, 256, 512 and 768 MiB. Holes
    // remain between them only while extent is smaller than the stride. Zero extents skip the
    // division and leave the file all hole.
    uint64_t stride = extents ? size / extents : size;
    for (uint64_t i = 0; ok && i < extents; ++i) {
        for (auto &w : buf)
            w = rng();
        ok = pwrite(fd, buf.data(), extent, static_cast<off_t>(i * stride)) ==
             static_cast<ssize_t>(extent);
    }
    ok = ok && fsync(fd) == 0;
    // close may overwrite errno, which the caller reads to learn why the write failed.
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

bool HoleAwareCopy(const std::string &src, const std::string &dst)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(dst.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st;
    // Giving dst its final size up front turns whatever the loop skips, a trailing hole included,
    // into a hole there. The chain stops at the first failure, so st is read only after fstat has
    // filled it.
    bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
    off_t pos = 0;
    while (ok && pos < st.st_size) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0)
            break;  // only a hole is left
        // The end of a file counts as a hole, so a last extent that reaches it still gets an end.
        off_t hole = lseek(in, data, SEEK_HOLE);
        ok = hole > data;
        for (off_t at = data; ok && at < hole;) {
            // Explicit, equal offsets put the data at the same place in both files and leave the
            // descriptors' positions alone.
            loff_t from = at, to = at;
            ssize_t n = copy_file_range(in, &from, out, &to, static_cast<size_t>(hole - at), 0);
            ok = n > 0;
            at += n;
        }
        pos = hole;
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return ok;
}

uint64_t BlocksUsed(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512u : 0;
}

bool SameContent(const std::string &a, const std::string &b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1u << 20), bb(1u << 20);
    // The last read comes up short and sets eof, so gcount limits the comparison to bytes really
    // read. A file of exactly 1 MiB takes a second read of zero bytes, which is how a longer
    // partner is noticed.
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) {
            return false;
        }
    }
    // Tells a normal end from a read error, which also ends the loop.
    return fa.eof() && fb.eof();
}

std::vector<int> TurnOrder(int round, int sides)
{
    std::vector<int> order(static_cast<size_t>(sides));
    std::iota(order.begin(), order.end(), 0);
    // The cycle length, sides!. For two sides the orders are 0 1, then 1 0, then 0 1 again; for
    // three, round 4 gives 2 0 1. More than 12 sides would overflow the int.
    int perms = 1;
    for (int i = 2; i <= sides; ++i)
        perms *= i;
    for (int i = 0; i < round % perms; ++i)
        std::next_permutation(order.begin(), order.end());
    return order;
}

BareCopy::BareCopy(const nas::Appliance &app, const std::string &src, const std::string &dst)
    : client_(app.address()), sources_{nastest::NetAddr(app.address())}, dst_(dst)
{
    // The source's handle is looked up once and reused by each Run, so the source file must stay
    // in place between runs.
    ready_ = client_.SetupClient(&clientid_, "bench-client") &&
             client_.GetHandle(src, &src_fh_) == NFS4_OK;
}

bool BareCopy::Run()
{
    nastest::Ops ops;
    // COPY reads from the saved filehandle and writes to the current one, hence PutFh and SaveFh
    // for the source before Path moves on to the destination. Walking that path anew each time
    // finds a destination that was recreated since the last run.
    ops.Renew(clientid_).PutFh(src_fh_).SaveFh().Path(dst_).Copy(sources_, 4).GetFh();
    auto r = client_.Compound("COPY", ops);
    return r->ok && r->status() == NFS4_OK;
}

std::vector<int> AllowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // Falls back to CPU 0, so SplitCpus still has a CPU to hand out.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return {0};
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    return cpus;
}

void SplitCpus(std::vector<int> *host, std::vector<int> *appliance)
{
    std::vector<int> all = AllowedCpus();
    if (all.size() < 2) {
        *host = *appliance = all;
        return;
    }
    // With an odd count the appliances get the extra CPU: 7 CPUs split into 3 and 4.
    size_t h = all.size() / 2;
    host->assign(all.begin(), all.begin() + static_cast<long>(h));
    appliance->assign(all.begin() + static_cast<long>(h), all.end());
}

// An empty list makes an empty mask, which the kernel refuses, so callers with nothing to pin must
// skip the call.
bool PinTo(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Expects ascending order, as AllowedCpus returns it: 0, 1, 2, 5 becomes "0-2,5".
std::string CpuText(const std::vector<int> &cpus)
{
    std::string out;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            ++j;
        if (!out.empty())
            out += ",";
        out += j == i ? Format("%d", cpus[i]) : Format("%d-%d", cpus[i], cpus[j]);
        i = j + 1;
    }
    return out;
}

double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces: state is the
    // 3rd field of the line, utime and stime the 14th and 15th.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    double utime = -1, stime = -1;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::strtod(field.c_str(), nullptr);
        else if (i == 15)
            stime = std::strtod(field.c_str(), nullptr);
    }
    if (utime < 0 || stime < 0)
        return -1;
    // The fields count clock ticks: at 100 ticks a second, 250 + 50 ticks are 3 seconds.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// Probes with a bare TCP connection, closed at once without sending a request.
bool Listening(const std::string &address)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!nas::SocketAddress(address, nas::kNfsPort, &ss, &len))
        return false;
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

}  // namespace

ApplianceProcess::ApplianceProcess(const std::string &program, const std::string &dir,
                                   const std::vector<int> &cpus,
                                   const std::vector<std::string> &flags)
    : address_(nas::LoopbackAllocator::Next())
{
    std::vector<std::string> args = {program, "--listen", address_, "--export", "/vol/ds1=" + dir};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char *> argv;
    // argv points into the strings of args, which must not change or go away before execv. Both
    // are built before the fork, leaving the child little to do.
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Done in the child before execv, which keeps the affinity, so the parent stays unpinned.
        if (!cpus.empty())
            PinTo(cpus);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            // Its messages ("listening", "stopped", on standard error) are
            // not the benchmark's output; ready() tells whether it listens.
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(program.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the destructors and stdio buffers inherited
        // from the parent, which would otherwise be run or flushed twice.
        _exit(127);
    }
    // Up to 100 probes 50 ms apart, about 5 seconds of sleeping. A child that failed to start
    // shows only as ready() staying false.
    for (int i = 0; pid_ > 0 && i < 100 && !ready_; i++) {
        ready_ = Listening(address_);
        if (!ready_)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ApplianceProcess::~ApplianceProcess()
{
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Waits until the process has really ended and reaps it, so the exported directory can be
    // removed afterwards.
    waitpid(pid_, nullptr, 0);
}

VixDiskLibNasPluginDataStoreParams Datastore(const std::string &address, const char *path,
                                             const char *mount)
{
    // Fields not set below stay zero. The result keeps the caller's pointers, path and mount
    // included.
    VixDiskLibNasPluginDataStoreParams ds = {};
    ds.fsType = "NFS";
    ds.fsVersion = 3;
    ds.remoteIP = address.c_str();
    ds.remoteMountPoint = path;
    ds.localMountPoint = mount;
    return ds;
}

bool ParseFlags(int argc, char **argv, const char *usage, std::initializer_list<Flag> flags,
                std::string *out)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool known = false;
        if (i + 1 < argc && a == "--out") {
            *out = argv[++i];
            known = true;
        }
        for (const Flag &f : flags) {
            // Once an option has taken its value, known keeps later entries from consuming another
            // argument. An option that comes last without a value matches nothing and leads to the
            // usage text.
            if (known || i + 1 >= argc || a != f.name)
                continue;
            char *end = nullptr;
            *f.value = std::strtoull(argv[++i], &end, 10);
            // The whole argument must be a number: "12x" stops at the x and is refused, as is an
            // empty argument.
            known = end != argv[i] && *end == '\0';
        }
        if (!known) {
            std::fprintf(stderr, "usage: %s\n", usage);
            return false;
        }
    }
    return true;
}

bool Report(const std::string &text, const std::string &out)
{
    // Printed first, so the figures are still seen when the file cannot be opened.
    std::fputs(text.c_str(), stdout);
    if (out.empty())
        return true;
    std::ofstream f(out, std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

}  // namespace bench
