/*
 * nas-host doctor and the cause lines: each check as one probe of one
 * layer (name, TCP, RPC, client identity, export, mount point, attributes,
 * copy operations, STATX through the plugin, round trip), made with the
 * engine's objects so that it meets the appliance as the plugin does.
 */
#include "doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "command_line.h"
#include "commands.h"
#include "json.h"
#include "nfs4.h"
#include "nfs4_transport.h"
#include "nfs_util.h"
#include "options.h"
#include "plugin_util.h"
#include "vix_names.h"

namespace nas_host {

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so a change of the wall clock during a check cannot
// distort or reverse its time.
double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Rounds for display only: Fixed(1.26, 1) gives "1.3". snprintf bounds the text to the 64-byte
// buffer.
std::string Fixed(double v, int digits)
{
    char b[64];
    snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// Only kFail touches the exit status, and only kPass makes Report::Add return true. A skip
// therefore neither fails the run nor counts as success for a check that depends on it.
enum class Verdict { kPass, kFail, kSkip };

// A check fills in the verdict, the text and the exit status, while name and ms are set by
// Report::Add. DiagnoseFailure uses the same results without a Report and reads just the verdict,
// measured and fix.
struct CheckLine {
    std::string name;
    Verdict verdict = Verdict::kPass;
    std::string measured;
    std::string fix;  // when failing
    int exit_status = kExitOk;
    double ms = 0;
};

CheckLine Pass(std::string measured)
{
    CheckLine c;
    c.measured = std::move(measured);
    return c;
}

// The exit status given here becomes the process's own only if this is the first failure reported.
// Later failures are printed but do not replace it.
CheckLine Fail(int exit_status, std::string measured, std::string fix)
{
    CheckLine c;
    c.verdict = Verdict::kFail;
    c.exit_status = exit_status;
    c.measured = std::move(measured);
    c.fix = std::move(fix);
    return c;
}

// An error number of the engine as a person reads it.
std::string ErrorText(int e)
{
    // One int carries two kinds of error: a transport failure is the RPC status shifted left by 16
    // bits, anything smaller is an NFSv4 status or an errno. RPC_TIMEDOUT is 5, so it arrives as
    // 0x50000 and is shown as RPC status 5.
    if (e >= 0x10000)
        return std::string(clnt_sperrno(static_cast<clnt_stat>(e >> 16))) + " (RPC status " +
               std::to_string(e >> 16) + ")";
    // An appliance's status below 125 shares its number with an errno
    // value: the statuses the simulator names are taken as statuses.
    std::string name = nas::StatusName(static_cast<uint32_t>(e));
    // Numbers above 124 are taken as NFSv4 statuses whether or not they have a name. At or below
    // it, a name starting with "NFS" decides, so 13 reads as a status if StatusName knows it and
    // as an errno otherwise.
    if (e > 124 || name.compare(0, 3, "NFS") == 0)
        return name;
    return std::string(strerror(e)) + " (errno " + std::to_string(e) + ")";
}

std::string StatusText(uint32_t s) { return nas::StatusName(s); }

// What the engine's calls wait: doctor's bound, in the seam's whole seconds.
long SeamSeconds(uint64_t ms)
{
    // Rounds up and gives at least one second: 1500 ms becomes 2, 1000 ms stays 1, and 0 becomes
    // 1. Rounding down would turn a bound under a second into zero.
    return static_cast<long>(std::max<uint64_t>(1, (ms + 999) / 1000));
}

// Pauses after NFS4ERR_DELAY are not waited out: doctor reports the status.
unsigned int NoPause(unsigned int) { return 0; }

// Runs `fn` on a thread of its own; true when it ended within `ms`. Past
// the bound the thread is left to end alone: it owns what it uses.
bool RunWithin(uint64_t ms, std::function<void()> fn)
{
    // Everything both threads touch lives here and not on the caller's stack, because the caller
    // may return while fn is still running.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    // The caller and the thread each hold a reference, so the state goes away with whichever
    // finishes last. The same rule binds fn: it must capture by value or through a shared_ptr, as
    // Resolve and PluginStatx do, since a reference to a caller's local would dangle after a
    // time-out.
    auto state = std::make_shared<State>();
    std::thread([state, fn]() {
        fn();
        // done is set under the mutex so that the waiter cannot miss the notification between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(state->mu);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mu);
    // The predicate covers an fn that ended before the wait began, and spurious wake-ups. A true
    // result also means that what fn wrote is visible to the caller; after false the caller must
    // not read it.
    return state->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state->done; });
}

// Splits a path into names and drops empty and "." parts: "/vol//a/./b" gives vol, a, b. A ".." is
// kept as an ordinary name, and "/" or an empty path gives an empty list, which stands for the
// root.
std::vector<std::string> Components(const std::string &path)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes path.size() because a trailing slash leaves start exactly there. For
    // "/a/" the third round takes an empty substring at index 3, drops it, and ends as no slash is
    // left.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string c = path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (!c.empty() && c != ".")
            out.push_back(c);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return out;
}

// Puts the result of Components back into one normal form with a leading slash and no trailing
// one. An empty list gives "/".
std::string Joined(const std::vector<std::string> &components)
{
    std::string s;
    for (const std::string &c : components)
        s += "/" + c;
    return s.empty() ? "/" : s;
}

// One resolver answer: ss and len are what connect needs, text is the numeric form for messages.
// The port is not filled in here; ConnectWithin sets it on its own copy.
struct Address {
    sockaddr_storage ss;
    socklen_t len;
    std::string text;
};

// Families other than IPv4 and IPv6 keep the "?" the buffer starts with.
std::string AddressText(const sockaddr *sa)
{
    char b[INET6_ADDRSTRLEN] = "?";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, b, sizeof b);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, b, sizeof b);
    return b;
}

// A non-blocking connect to port 2049 of `a` within `ms`: the socket, or -1
// with *err the errno (ETIMEDOUT when nothing answered).
int ConnectWithin(const Address &a, uint64_t ms, int *err)
{
    sockaddr_storage ss = a.ss;
    // The port field sits at the same offset in sockaddr_in and sockaddr_in6, so this one store
    // serves both families.
    reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(NFS4_PORT);
    // Non-blocking mode makes connect return at once with EINPROGRESS, which leaves the waiting to
    // poll and its bound. The socket is still non-blocking when it is handed to the caller.
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), a.len) == 0)
        return fd;
    // EINPROGRESS is the normal case here. Any other error is final, for example a network with no
    // route.
    if (errno != EINPROGRESS) {
        *err = errno;
        close(fd);
        return -1;
    }
    // A fixed deadline instead of a fresh time-out for each poll, so that interrupted waits cannot
    // add up to more than ms.
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The count is cut to whole milliseconds, so less than one left counts as expired. This
        // also keeps poll from getting a negative time-out, which would wait for ever.
        if (left.count() <= 0) {
            *err = ETIMEDOUT;
            close(fd);
            return -1;
        }
        pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        // A poll that ran out goes back to the deadline test, which is the one place that reports
        // ETIMEDOUT.
        if (n <= 0)
            continue;
        // A writable socket only says that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection, or for example ECONNREFUSED.
        int so = 0;
        socklen_t sl = sizeof so;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
        if (so == 0)
            return fd;
        *err = so;
        close(fd);
        return -1;
    }
}

// What answers on a connection that gave no ONC RPC reply: the first bytes it
// sends back to a NULL call, as text.
std::string Sniff(const Address &a, uint64_t ms)
{
    int err = 0;
    int fd = ConnectWithin(a, ms, &err);
    if (fd < 0)
        return "";
    // A NULL call of program 400010 version 1, AUTH_NONE, in one record.
    const uint32_t call[] = {0x80000028u, 0x5d0c7043u, 0, 2, 400010, 1, 0, 0, 0, 0, 0};
    // The first word is the record mark: the top bit says last fragment, and 0x28 is the 40 bytes
    // of the ten words after it. A change to the number of words must change the mark, this size
    // and the loop bound together.
    uint32_t wire[11];
    for (size_t i = 0; i < 11; ++i)
        wire[i] = htonl(call[i]);
    std::string got;
    // MSG_NOSIGNAL turns a peer that has already closed into an error return; otherwise SIGPIPE
    // would end the process. After a failed or partial send nothing is read and the result is
    // empty.
    if (send(fd, wire, sizeof wire, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof wire)) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        char buf[64];
        // The answer may come in pieces, so reading goes on until 40 bytes are there, the time is
        // up, or the peer closes. The last recv can overshoot, which the substr below cuts off.
        while (got.size() < 40) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p = {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    std::string text;
    // Keeps the first line only: "HTTP/1.1 400 Bad Request" followed by a line end is returned
    // without what comes after it. Rpc relies on that start to recognise an HTTP server.
    for (char c : got.substr(0, 40)) {
        if (c == '\r' || c == '\n')
            break;
        // Unprintable bytes become dots, so that binary answers cannot disturb the terminal or the
        // report line.
        text += (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    return text;
}

// A compound from the root along `components`, then the operations `tail`
// fills, sent once; the reply stays for the caller to read.
class Compound {
  public:
    // XDR allocates where it finds null pointers, so the reply has to start zeroed. It also leaves
    // the destructor nothing to free when no reply was decoded.
    Compound() { memset(&res_, 0, sizeof res_); }
    // Frees what decoding allocated, so pointers into the reply end with this object.
    ~Compound() { xdr_free(reinterpret_cast<xdrproc_t>(xdr_COMPOUND4res), &res_); }
    // Two copies would free the same reply twice.
    Compound(const Compound &) = delete;
    Compound &operator=(const Compound &) = delete;

    // The transport's error number (0: a reply came).
    int Send(nfs4_session_t *nps, const char *tag, const std::vector<std::string> &components,
             size_t tail_ops, const std::function<void(nfs_argop4 *)> &tail)
    {
        // Slot 0 is PUTROOTFH, slots 1 to n are the LOOKUPs, and the tail follows. For /vol/a with
        // a GETFH that makes four operations, with "a" in slot 2. WalkFailure turns a result index
        // back into a component by this layout.
        std::vector<nfs_argop4> ops(1 + components.size() + tail_ops);
        memset(ops.data(), 0, sizeof(nfs_argop4) * ops.size());
        encode_nfs4_putrootfh(&ops[0]);
        for (size_t i = 0; i < components.size(); ++i)
            encode_nfs4_lookup(&ops[1 + i], components[i].c_str());
        // With no tail operations `tail` is not called, which is what allows FileWalk to pass
        // nullptr; calling an empty std::function would throw.
        if (tail_ops > 0)
            tail(&ops[1 + components.size()]);
        COMPOUND4args args;
        memset(&args, 0, sizeof args);
        encode_nfs4_utf8string(&args.tag, tag);
        args.minorversion = 0;
        args.argarray.argarray_len = static_cast<u_int>(ops.size());
        args.argarray.argarray_val = ops.data();
        return nfs4_send_compound_once(nps, &args, &res_);
    }
    // Meaningful only after Send returned 0. A reply that did not arrive leaves the zeroed value,
    // which would read as NFS4_OK.
    uint32_t status() const { return static_cast<uint32_t>(res_.status); }
    // A server stops a compound at the first operation that fails, so on an error the last result
    // counted here is the failing one.
    u_int results() const { return res_.resarray.resarray_len; }
    const nfs_resop4 *result(u_int i) const
    {
        return i < res_.resarray.resarray_len ? &res_.resarray.resarray_val[i] : nullptr;
    }

  private:
    COMPOUND4res res_;
};

// The checks of one datastore, in order; each needs the ones before it that
// it names.
class Probe {
  public:
    Probe(const DatastoreArgs &ds, const char *prefix, uint64_t ms)
        : ds_(ds), prefix_(prefix), ms_(ms), export_(Components(ds.export_path))
    {
        // The normal form with exactly one trailing slash: "/vol//a" becomes "/vol/a/", and the
        // root stays "/".
        rem_mount_ = Joined(export_);
        if (rem_mount_.back() != '/')
            rem_mount_ += '/';
        memset(&ps_, 0, sizeof ps_);
        // The session gets bare pointers into ds_ and rem_mount_, so these strings must not change
        // or move while it lives. That is also why ds_ is a copy and the Probe cannot be copied.
        ps_.ps_rem_ip = const_cast<char *>(ds_.server.c_str());
        ps_.ps_local_mount = const_cast<char *>(ds_.mount.c_str());
        ps_.ps_rem_mount = const_cast<char *>(rem_mount_.c_str());
        ps_.ps_prognum = 400010;
        ps_.ps_version = 1;
        // A constructor cannot report the failure, so a null session is left for the caller:
        // CheckDatastore and DiagnoseFailure test session() before they run a check.
        nps_ = get_new_nfs4_session();
        if (nps_ != nullptr)
            nps_->ns_session = &ps_;
    }
    ~Probe()
    {
        // The socket is closed here only while the Probe still owns it, as after Connect without
        // Rpc. Once Rpc has succeeded, ns_cl_fd equals fd_ and the socket is left to
        // nfs4_free_session; closing it here too could hit a reused descriptor.
        if (fd_ >= 0 && (nps_ == nullptr || nps_->ns_cl_fd != fd_))
            close(fd_);
        nfs4_free_session(nps_);
    }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    const DatastoreArgs &ds() const { return ds_; }
    nfs4_session_t *session() { return nps_; }
    // True once Rpc has installed its client, whatever the later checks said. RunDoctor uses this
    // to decide on the round-trip check.
    bool rpc_ok() const { return nps_ != nullptr && nps_->ns_clnt != nullptr; }
    bool export_ok() const { return export_ok_; }
    std::string Name(const char *check) const { return prefix_ + check; }
    const std::string &rem_mount() const { return rem_mount_; }
    // The bound the RPC layer really waits, not the one asked for: with 1500 ms the message says 2
    // s.
    std::string Seconds() const { return std::to_string(SeamSeconds(ms_)) + " s"; }

    CheckLine Resolve()
    {
        // Holds the answer apart from the Probe, because a slow lookup may finish after the Probe
        // is gone.
        struct Out {
            int rc = EAI_FAIL;
            std::vector<Address> list;
        };
        auto out = std::make_shared<Out>();
        // The thread gets its own copy of the name, since it may outlive ds_.
        std::string name = ds_.server;
        // getaddrinfo takes no time-out of its own, so it runs on a thread that can be left
        // behind.
        bool ended = RunWithin(ms_, [out, name]() {
            addrinfo hints;
            memset(&hints, 0, sizeof hints);
            hints.ai_family = AF_UNSPEC;
            // Without a socket type the resolver would list each address once per type, and
            // Connect would try the same address several times.
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *ai = nullptr;
            out->rc = getaddrinfo(name.c_str(), nullptr, &hints, &ai);
            for (addrinfo *p = ai; out->rc == 0 && p != nullptr; p = p->ai_next) {
                Address a;
                memset(&a.ss, 0, sizeof a.ss);
                memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
                a.len = p->ai_addrlen;
                a.text = AddressText(p->ai_addr);
                out->list.push_back(a);
            }
            if (ai != nullptr)
                freeaddrinfo(ai);
        });
        // After a time-out `out` still belongs to the thread, so this path returns without reading
        // it.
        if (!ended)
            return Fail(kExitConnection,
                        "no answer from the resolver for " + name + " within " +
                            std::to_string(ms_) + " ms",
                        "check this host's DNS servers, or give --server as an IP address");
        if (out->rc != 0)
            return Fail(kExitConnection,
                        "the name " + name + " does not resolve: " + gai_strerror(out->rc),
                        "give --server a name this host resolves, or the appliance's IP address");
        // Reached only when the thread has ended, so the list is complete and nothing else writes
        // to it.
        addresses_ = out->list;
        std::string all;
        for (const Address &a : addresses_)
            all += (all.empty() ? "" : ", ") + a.text;
        return Pass(name + " is " + all);
    }

    // Every address in the resolver's order; the first that accepts is the
    // one the plugin connects to, and the one the later checks use.
    CheckLine Connect()
    {
        std::string seen;
        int first_err = 0;
        // The loop goes on after a success so that the report covers the addresses that do not
        // answer. Each may take the full bound: three silent addresses at 5000 ms take 15 seconds.
        for (const Address &a : addresses_) {
            auto start = Clock::now();
            int err = 0;
            int fd = ConnectWithin(a, ms_, &err);
            std::string what = a.text + " port 2049 ";
            if (fd >= 0) {
                what += "accepts (" + Fixed(MsSince(start), 1) + " ms)";
                // Only the first socket that connects is kept; later ones are closed at once, as
                // they served just to test the address.
                if (fd_ < 0) {
                    fd_ = fd;
                    address_ = a;
                } else {
                    close(fd);
                }
            } else {
                what += err == ETIMEDOUT
                            ? "gives no answer within " + std::to_string(ms_) + " ms"
                            : std::string(err == ECONNREFUSED ? "refuses: " : "") + strerror(err);
                // The advice follows the first failure in the resolver's order, while `seen` lists
                // the outcome for every address.
                if (first_err == 0)
                    first_err = err;
            }
            seen += (seen.empty() ? "" : "; ") + what;
        }
        // One address that accepts is enough to pass, and the text still names those that failed.
        if (fd_ >= 0)
            return Pass(seen);
        if (first_err == ECONNREFUSED)
            return Fail(kExitConnection, seen,
                        "nothing listens on port 2049 there: start the appliance's NFS service, "
                        "or point --server at the appliance");
        if (first_err == ETIMEDOUT)
            return Fail(kExitConnection, seen,
                        "the host is down or a firewall drops port 2049: check the network path "
                        "to the appliance");
        return Fail(kExitConnection, seen, "check the network path to the appliance");
    }

    // NULL on program 400010 version 1, as the plugin calls it; AUTH_UNIX
    // is installed after, for every later call.
    CheckLine Rpc()
    {
        // Needs the socket that Connect left in fd_. If no client can be made, fd_ stays with the
        // Probe and its destructor closes it.
        CLIENT *clnt = nfs4_transport_create(fd_, 400010, 1);
        if (clnt == nullptr)
            return Fail(kExitConnection, "no RPC client (memory)", "retry");
        auto start = Clock::now();
        char unused = 0;
        enum clnt_stat st = nfsproc4_null_4(nullptr, &unused, clnt);
        double took = MsSince(start);
        if (st == RPC_SUCCESS) {
            clnt->cl_auth = authunix_create_default();
            // Client and socket go to the session together. From here on the engine's calls have a
            // connection, rpc_ok() is true, and the destructor no longer closes fd_ itself.
            nps_->ns_clnt = clnt;
            nps_->ns_cl_fd = fd_;
            return Pass("program 400010 version 1 answers NULL on " + address_.text + " (" +
                        Fixed(took, 2) + " ms)");
        }
        rpc_err err;
        memset(&err, 0, sizeof err);
        // The details have to be read before clnt_destroy, as they live in the client. The version
        // range and the refusal reason below come from them.
        clnt_geterr(clnt, &err);
        clnt_destroy(clnt);
        close(fd_);
        // Marks the socket as gone, so that the destructor does not close the same number again.
        fd_ = -1;
        const std::string at = address_.text + " port 2049";
        // These cases return at once: three are replies that prove ONC RPC is spoken, the fourth
        // is silence, from which nothing could be read. Other statuses go on to look at the raw
        // bytes.
        switch (st) {
        case RPC_PROGUNAVAIL:
            return Fail(kExitConnection,
                        at + " answers ONC RPC but does not serve program 400010 (PROG_UNAVAIL)",
                        "this is another RPC service: point --server at the appliance, or start "
                        "its offload service");
        case RPC_PROGVERSMISMATCH:
            return Fail(kExitConnection,
                        at + " serves program 400010 but not version 1: it offers versions " +
                            std::to_string(err.re_vers.low) + " to " +
                            std::to_string(err.re_vers.high) + " (PROG_MISMATCH)",
                        "the appliance's software does not match this plugin: update one of them");
        case RPC_AUTHERROR:
            return Fail(kExitAccess,
                        at + " refuses the call's credential (AUTH_ERROR, reason " +
                            std::to_string(static_cast<int>(err.re_why)) + ")",
                        "allow this host (AUTH_UNIX) in the appliance's access settings");
        case RPC_TIMEDOUT:
            return Fail(kExitConnection,
                        at + " accepts but gives no RPC answer within " + Seconds(),
                        "the service on port 2049 is hung or is not ONC RPC: restart the "
                        "appliance's NFS service");
        default: break;
        }
        // Sniff opens a connection of its own, because the one used for the call is closed by now.
        std::string bytes = Sniff(address_, ms_);
        std::string what = at + " answers, but not in ONC RPC (" + clnt_sperrno(st) + ")";
        if (!bytes.empty())
            what += ": it sends \"" + bytes + "\"";
        // An empty or shorter text simply does not compare equal, so it needs no length test.
        if (bytes.compare(0, 5, "HTTP/") == 0)
            what += ", an HTTP server";
        return Fail(kExitConnection, what,
                    "port 2049 of " + address_.text +
                        " belongs to another service: point --server at the appliance's NFS "
                        "address");
    }

    CheckLine Identity()
    {
        // Returns 0, an NFSv4 status, or an RPC status in the upper 16 bits, which is why the test
        // below covers both forms of refusal.
        int e = nfs4_setupclient(nps_);
        if (e == 0) {
            char id[32];
            snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(nps_->clnt_id));
            return Pass(std::string("client ID ") + id +
                        " set and confirmed (SETCLIENTID, SETCLIENTID_CONFIRM)");
        }
        // A refusal can come from the RPC layer, as RPC_AUTHERROR shifted up (7 becomes 0x70000),
        // or as an NFSv4 status. Both give the access exit status and the access advice; the rest
        // counts as a connection failure.
        bool auth = e == (RPC_AUTHERROR << 16) || e == NFS4ERR_ACCESS || e == NFS4ERR_PERM ||
                    e == NFS4ERR_WRONGSEC;
        return Fail(auth ? kExitAccess : kExitConnection, "SETCLIENTID: " + ErrorText(e),
                    auth ? "allow this host (AUTH_UNIX) in the appliance's access settings"
                         : "the appliance refuses new clients: see its log, or restart its NFS "
                           "service");
    }

    // The export walked from the root; the first component that fails is
    // the result's index.
    CheckLine Export()
    {
        Compound c;
        int e = c.Send(nps_, "DOCTOR_EXPORT", export_, 1,
                       [](nfs_argop4 *op) { encode_nfs4_getfh(op); });
        // A nonzero result means no reply came, so the status in c must not be read. A path the
        // appliance rejects comes back as 0 here and is handled through c.status().
        if (e != 0)
            return Fail(kExitConnection, "the walk of " + ds_.export_path + ": " + ErrorText(e),
                        "the appliance stopped answering: run doctor again");
        if (c.status() == NFS4_OK) {
            export_ok_ = true;
            std::string walk = "/";
            for (const std::string &s : export_)
                walk += (walk == "/" ? "" : "/") + s;
            return Pass(ds_.export_path + " resolves component by component (" +
                        std::to_string(export_.size()) + " LOOKUP" +
                        (export_.size() == 1 ? "" : "s") + ", then its handle)");
        }
        return WalkFailure(c, export_, ds_.export_path, true);
    }

    // A path below the export walked the same way: the first component that
    // fails, or pass.
    CheckLine FileWalk(const std::string &filer_path, bool must_exist)
    {
        std::vector<std::string> comps = Components(filer_path);
        // A file still to be created has only its directory checked: "/vol/new.vmdk" walks just
        // "/vol". The empty test keeps pop_back off an empty list.
        if (!must_exist && !comps.empty())
            comps.pop_back();
        Compound c;
        int e = c.Send(nps_, "DOCTOR_FILE", comps, 0, nullptr);
        if (e != 0)
            return Fail(kExitConnection, "the walk of " + filer_path + ": " + ErrorText(e),
                        "the appliance stopped answering: run doctor again");
        if (c.status() == NFS4_OK)
            return Pass(filer_path + (must_exist ? " exists" : "'s directory exists"));
        return WalkFailure(c, comps, filer_path, false);
    }

    // Host paths under --mount map to the export; `file` (when given) must
    // lie under it.
    CheckLine Mount(const std::string &file)
    {
        // This check is text only and sends nothing, so it works without a connection or an
        // export.
        if (ds_.mount.empty() || ds_.mount[0] != '/')
            return Fail(kExitInvalid, "the mount point " + ds_.mount + " is not an absolute path",
                        "give --mount as the host's absolute mount point of the export");
        // With no file to test, or one that belongs to the other datastore, the mapping itself is
        // reported.
        if (file.empty())
            return Pass("host paths under " + ds_.mount + " map to " + rem_mount_);
        std::string filer;
        if (!FilerPath(file, &filer))
            return Fail(kExitInvalid, file + " is not under the mount point " + ds_.mount,
                        "name files by host paths under --mount " + ds_.mount +
                            " (or give the mount point they lie under)");
        return Pass(file + " maps to " + filer);
    }

    // The appliance path of host path `file`, as the plugin translates it.
    bool FilerPath(const std::string &file, std::string *filer)
    {
        if (nps_ == nullptr)
            return false;
        // The size passed counts the terminating NUL.
        uint32_t n =
            compute_req_space_for_path_transformation(nps_, static_cast<uint32_t>(file.size() + 1));
        std::vector<char> buf(n + 1, '\0');
        if (transform_localpath_to_filerpath(file.c_str(), buf.data(), nps_) != 0)
            return false;
        // The plugin's export path ends with "/"; the appliance skips the
        // empty component, and so does the line shown.
        *filer = buf.data();
        // Searches again from the start after each erase, so longer runs shrink as well:
        // "/vol///x" becomes "/vol//x", then "/vol/x".
        for (size_t at; (at = filer->find("//")) != std::string::npos;)
            filer->erase(at, 1);
        return true;
    }

    CheckLine Attributes()
    {
        // A mask with one bit: the supported-attributes attribute is number 0, so the single word
        // is 1.
        uint32_t want[1] = {1u << FATTR4_SUPPORTED_ATTRS};
        bitmap4 mask = {1, want};
        uint32_t got_mask[8] = {};
        char vals[NFS4_GETATTR_MAXVALS] = {};
        fattr4 attr;
        memset(&attr, 0, sizeof attr);
        // The reply is written into these arrays on the stack, so there is nothing to free
        // afterwards.
        attr.attrmask.bitmap4_val = got_mask;
        attr.attr_vals.attrlist4_val = vals;
        int e = nfs4_getattr(nps_, rem_mount_.c_str(), &mask, &attr, 8);
        if (e != 0)
            return Fail(kExitConnection, "GETATTR of the supported attributes: " + ErrorText(e),
                        "the appliance does not report its attributes: see its log");
        std::vector<uint32_t> words;
        const unsigned char *v = reinterpret_cast<const unsigned char *>(vals);
        u_int len = attr.attr_vals.attrlist4_len;
        // The value is itself a bitmap: a count in network byte order, then that many words. Under
        // four bytes there is no count, so `words` stays empty and every needed attribute is
        // reported missing.
        if (len >= 4) {
            uint32_t n = ntohl(*reinterpret_cast<const uint32_t *>(v));
            // The count comes from the reply, so the length limits it too. With 12 bytes, words 0
            // and 1 end at 8 and 12 and are read, and a count of 100 would still stop there.
            for (uint32_t i = 0; i < n && 4 + 4 * (i + 1) <= len; ++i) {
                uint32_t w;
                memcpy(&w, v + 4 + 4 * i, 4);
                words.push_back(ntohl(w));
            }
        }
        static const struct {
            uint32_t attr;
            const char *name;
        } kNeeded[] = {
            {FATTR4_SIZE, "size"},
            {FATTR4_SPACE_RESERVE, "space reservation"},
            {FATTR4_OWNER, "owner"},
            {FATTR4_OWNER_GROUP, "owner group"},
            {FATTR4_SPACE_USED, "space used"},
        };
        std::string have, missing;
        for (const auto &n : kNeeded) {
            // Attribute n is bit n % 32 of word n / 32: owner is 36, so it is bit 4 of word 1. An
            // appliance may send fewer words, and an attribute beyond them counts as not
            // supported.
            bool in = n.attr / 32 < words.size() && (words[n.attr / 32] >> (n.attr % 32) & 1u);
            std::string item = std::string(n.name) + " (" + std::to_string(n.attr) + ")";
            (in ? have : missing) += ((in ? have : missing).empty() ? "" : ", ") + item;
        }
        if (missing.empty())
            return Pass("the export supports " + have);
        return Fail(kExitUnsupported, "the export does not support " + missing,
                    "statx and reserve need size, space used and space reservation, clone "
                    "needs owner and owner group: enable them on the appliance (its software "
                    "or the export's settings)");
    }

    // Probes that change nothing, on the export root (a directory): each
    // copy operation is offered unless the answer says it is unknown.
    CheckLine CopyOps()
    {
        nfs4_dest_loc_t loc;
        memset(&loc, 0, sizeof loc);
        // Gets the address of this same connection, which the COPY_NOTIFY below names as the
        // destination. The appliance is thus asked about a copy to itself.
        int le = nfs4_dest_location(nps_, &loc);
        if (le != 0)
            return Fail(kExitConnection, "no address of this connection: " + ErrorText(le),
                        "run doctor again");
        struct Answer {
            const char *op;
            int error;  // an NFSv4 status, or a transport failure
        };
        std::vector<Answer> answers;
        // Starts empty, so the pointer freed below is null unless the call filled it in.
        nfs_fh4 fh = {0, nullptr};
        answers.push_back(
            {"COPY_NOTIFY", nfs4_copynotify(nps_, rem_mount_.c_str(), nps_, &loc, &fh)});
        plugin_free(fh.nfs_fh4_val);
        // Were it granted after all, this withdraws it.
        answers.push_back({"COPY_REVOKE", nfs4_copyrevoke(nps_, rem_mount_.c_str(), &loc)});
        // No copy has been started, so COPY_STATUS and COPY_ABORT are expected to be refused. What
        // matters is whether the refusal is about the argument or about the operation itself.
        stateid4 zero;
        memset(&zero, 0, sizeof zero);
        struct Tail {
            const char *op;
            std::function<void(nfs_argop4 *)> fill;
        } tails[] = {
            {"COPY", [](nfs_argop4 *op) { encode_nfs4_copy(op, 0, 0, 0, 0, nullptr, nullptr, 0); }},
            {"COPY_STATUS", [&zero](nfs_argop4 *op) { encode_nfs4_copystatus(op, &zero); }},
            {"COPY_ABORT", [&zero](nfs_argop4 *op) { encode_nfs4_copyabort(op, &zero); }},
        };
        for (const Tail &t : tails) {
            Compound c;
            int e = c.Send(nps_, "DOCTOR_COPY_PROBE", export_, 1, t.fill);
            // The export walk has passed before this check runs, so a status here is normally the
            // answer to the last operation and not to a LOOKUP.
            answers.push_back({t.op, e != 0 ? e : static_cast<int>(c.status())});
        }
        std::string seen, missing;
        for (const Answer &a : answers) {
            seen += (seen.empty() ? "" : ", ") + std::string(a.op) + " " +
                    (a.error == 0 ? "NFS4_OK" : ErrorText(a.error));
            // A transport failure says nothing about support, so the check ends as a connection
            // failure and does not call the operation missing.
            if (a.error >= 0x10000)
                return Fail(kExitConnection, seen, "the appliance stopped answering: run again");
            // Just these two statuses mean that the operation is unknown. Any other error, such as
            // NFS4ERR_ISDIR for COPY_NOTIFY on the export root, shows that the appliance
            // recognised it, so it counts as offered.
            if (a.error == NFS4ERR_OP_ILLEGAL || a.error == NFS4ERR_NOTSUPP)
                missing += (missing.empty() ? "" : ", ") + std::string(a.op);
        }
        if (missing.empty())
            return Pass("offered: " + seen);
        return Fail(kExitUnsupported, "not offered: " + missing + " (" + seen + ")",
                    "the appliance offers no server-side copy: clone fails; enable copy "
                    "offload on the appliance, or let the host copy");
    }

    CheckLine RoundTrip()
    {
        std::vector<double> ms;
        // The calls run one after another on the session's connection, so each time is one full
        // round trip. The first failure ends the check, as the remaining numbers would mean
        // nothing.
        for (int i = 0; i < 20; ++i) {
            auto start = Clock::now();
            char unused = 0;
            enum clnt_stat st = nfsproc4_null_4(nullptr, &unused, nps_->ns_clnt);
            if (st != RPC_SUCCESS)
                return Fail(kExitConnection,
                            "NULL call " + std::to_string(i + 1) + " of 20: " + clnt_sperrno(st),
                            "the appliance stopped answering: run doctor again");
            ms.push_back(MsSince(start));
        }
        std::sort(ms.begin(), ms.end());
        // After sorting, indexes 9 and 10 are the middle two of 20, and their mean is the median.
        // Another number of calls needs these indexes and the texts changed too.
        return Pass("20 NULL calls: min " + Fixed(ms.front(), 3) + " ms, median " +
                    Fixed((ms[9] + ms[10]) / 2, 3) + " ms, max " + Fixed(ms.back(), 3) + " ms");
    }

  private:
    // Call it only when a reply came and its status is an error. For /vol/a/b with "a" missing,
    // the results are PUTROOTFH, LOOKUP vol and LOOKUP a: three results, so `at` is 2, the bad
    // component is comps[1] = "a", and the part that resolved is "vol".
    CheckLine WalkFailure(const Compound &c, const std::vector<std::string> &comps,
                          const std::string &path, bool is_export)
    {
        // The last result is the operation that failed: 0 is PUTROOTFH.
        u_int at = c.results() > 0 ? c.results() - 1 : 0;
        const std::string status = StatusText(c.status());
        bool access = c.status() == NFS4ERR_ACCESS || c.status() == NFS4ERR_PERM ||
                      c.status() == NFS4ERR_WRONGSEC;
        int cls = access ? kExitAccess : kExitNotFound;
        // comps[at - 1] below is valid only for 1 to comps.size(), so an index outside that range
        // has to leave here.
        if (at == 0 || at > comps.size())
            return Fail(cls, "the walk of " + path + " fails at the root: " + status,
                        "the appliance gives no root: see its log");
        std::string ok;
        // Collects the components before the failing one. With `at` = 2 only i = 0 passes the
        // test; with `at` = 1 the text stays empty and the message leaves out its "after" part.
        for (u_int i = 0; i + 1 < at; ++i)
            ok += (ok.empty() ? "" : "/") + comps[i];
        const std::string &bad = comps[at - 1];
        std::string what = path + " stops at \"" + bad + "\" (component " + std::to_string(at) +
                           " of " + std::to_string(comps.size()) + "): " + status +
                           (ok.empty() ? "" : " after /" + ok);
        // An access refusal is tested first, since it says nothing about whether the name exists.
        std::string fix;
        if (access)
            fix = "the appliance refuses this host access to \"" + bad +
                  "\": allow it in the export's settings";
        else if (c.status() == NFS4ERR_NOTDIR)
            fix = "\"" + bad + "\" is a file, not a directory: check the path";
        else if (is_export)
            fix = "the appliance has no such export: give --export as the appliance exports it" +
                  (ok.empty() ? std::string()
                              : " (/" + ok + " exists; nothing named \"" + bad + "\" under it)");
        else
            fix = "no such file or directory under the export: check the file's name";
        return Fail(cls, what, fix);
    }

    DatastoreArgs ds_;
    std::string prefix_;
    uint64_t ms_;
    std::vector<std::string> export_;
    std::string rem_mount_;
    // Belongs to the Probe while nps_ points to it, so it has to outlive the session; the
    // destructor body frees the session before the members go.
    synclient_session_t ps_;
    nfs4_session_t *nps_ = nullptr;
    std::vector<Address> addresses_;
    // The address behind fd_, kept for Rpc's messages and for the second connection that Sniff
    // makes.
    Address address_{};
    // -1 before Connect succeeds and again after a failed Rpc.
    int fd_ = -1;
    bool export_ok_ = false;
};

// Doctor's seams: its own calls bounded by its time-out, no pause waited out.
void SetSeams(uint64_t ms)
{
    // Both are process-wide settings of the engine, not of one session. RunDoctor and
    // DiagnoseFailure therefore set them before they create a Probe.
    gPlugin_rpc_timeout_sec = SeamSeconds(ms);
    gPlugin_sleep = NoPause;
}

class Report {
  public:
    // The format is fixed for the whole run: either one JSON object per line or aligned text, so
    // the two do not mix on stdout.
    explicit Report(bool json) : json_(json) {}
    // Prints `c` under `name`; the first failure sets the exit status.
    bool Add(CheckLine c, const std::string &name, double ms)
    {
        c.name = name;
        c.ms = ms;
        const char *verdict = c.verdict == Verdict::kPass   ? "pass"
                              : c.verdict == Verdict::kFail ? "fail"
                                                            : "skip";
        if (json_) {
            JsonObject o;
            o.Str("event", "check")
                .Str("check", c.name)
                .Str("result", verdict)
                .Str("measured", c.measured);
            // Passing and skipped checks carry no "fix" or "exit" key, so a reader of the JSON has
            // to treat both as optional.
            if (c.verdict == Verdict::kFail)
                o.Str("fix", c.fix).Num("exit", static_cast<uint64_t>(c.exit_status));
            o.Real("elapsed_ms", ms);
            printf("%s\n", o.Text().c_str());
        } else {
            printf("%-4s  %-16s %s%s%s\n", c.verdict == Verdict::kFail ? "FAIL" : verdict,
                   c.name.c_str(), c.measured.c_str(),
                   c.verdict == Verdict::kFail ? " -- fix: " : "",
                   c.verdict == Verdict::kFail ? c.fix.c_str() : "");
        }
        // Shows each result as soon as its check ends, even into a pipe, where stdout is buffered
        // in blocks. A slow check is then recognisable as the one still to come.
        fflush(stdout);
        // The checks run from the lower layers up, so the first failure is usually the cause of
        // later ones and decides the exit status.
        if (c.verdict == Verdict::kFail && first_failed_.empty()) {
            first_failed_ = c.name;
            exit_ = c.exit_status;
        }
        checks_++;
        // False for a skip as well as for a failure; CheckDatastore stops or goes on by this
        // value.
        return c.verdict == Verdict::kPass;
    }
    // Goes through Add with a time of 0, so a skip is printed and counted like a check but leaves
    // the exit status alone.
    void Skip(const std::string &name, const std::string &why)
    {
        CheckLine c;
        c.verdict = Verdict::kSkip;
        c.measured = why;
        Add(c, name, 0);
    }
    // Prints the closing line and returns the exit status of the first failure, or 0 when nothing
    // failed.
    int Finish(double seconds)
    {
        if (json_) {
            JsonObject o;
            o.Str("event", "result")
                .Str("version", command_line::kVersion)
                .Str("command", "doctor")
                .Str("status", exit_ == 0 ? "pass" : "fail");
            if (exit_ != 0)
                o.Str("failed", first_failed_);
            o.Num("exit", static_cast<uint64_t>(exit_)).Real("elapsed_s", seconds);
            printf("%s\n", o.Text().c_str());
        } else if (exit_ == 0) {
            printf("doctor: every check passes (%d checks in %.3f s)\n", checks_, seconds);
        } else {
            printf("doctor: the first failure is %s (exit status %d)\n", first_failed_.c_str(),
                   exit_);
        }
        // RunDoctor may pass the result straight to _exit, which does not flush stdio; without
        // this the closing line could be lost.
        fflush(stdout);
        return exit_;
    }

  private:
    bool json_;
    int checks_ = 0;
    int exit_ = 0;
    // Set together with exit_, and its being empty is what marks that no failure has happened yet.
    std::string first_failed_;
};

// A check timed and reported.
bool Run(Report *r, const std::string &name, const std::function<CheckLine()> &check)
{
    // The time covers the whole check, including its waits and any helper connection, and not just
    // one call.
    auto start = Clock::now();
    CheckLine c = check();
    return r->Add(c, name, MsSince(start));
}

// The datastore-level checks of `p`, in order; true when its session can
// carry the checks that follow (the export resolved).
bool CheckDatastore(Report *r, Probe *p, const std::string &file, bool file_here)
{
    // Without a session the checks would go through a null pointer, so this comes before them.
    if (p->session() == nullptr) {
        r->Add(Fail(kExitFailed, "no memory for a protocol session", "retry"), p->Name("setup"), 0);
        return false;
    }
    // The order is fixed: Connect uses the addresses Resolve found, and Rpc uses the socket
    // Connect opened. The || stops at the first failure, and one skip line then stands for the
    // rest.
    if (!Run(r, p->Name("resolve"), [p] { return p->Resolve(); }) ||
        !Run(r, p->Name("connect"), [p] { return p->Connect(); }) ||
        !Run(r, p->Name("rpc"), [p] { return p->Rpc(); })) {
        r->Skip(p->Name("identity"), "needs an RPC connection, as do the checks after it");
        return false;
    }
    if (!Run(r, p->Name("identity"), [p] { return p->Identity(); })) {
        r->Skip(p->Name("export"), "needs a client identity, as do the checks after it");
        return false;
    }
    // The result is kept and not acted on at once, because the mount check after it needs no
    // export and can still tell the user something.
    bool export_ok = Run(r, p->Name("export"), [p] { return p->Export(); });
    // A file that lies on the other datastore is left out here, otherwise it would be reported as
    // outside this mount point.
    Run(r, p->Name("mount"), [p, &file, file_here] { return p->Mount(file_here ? file : ""); });
    if (!export_ok) {
        r->Skip(p->Name("attributes"), "needs the export, as does copy-ops");
        return false;
    }
    // Neither this nor copy-ops affects the return value: the later checks need only the export,
    // and a failure here is already in the report.
    Run(r, p->Name("attributes"), [p] { return p->Attributes(); });
    Run(r, p->Name("copy-ops"), [p] { return p->CopyOps(); });
    return true;
}

// Whether host path `file` lies under mount point `mount`, by the plugin's rule.
bool Under(const std::string &file, const std::string &mount)
{
    if (mount.empty() || file.compare(0, mount.size(), mount) != 0)
        return false;
    // A shared prefix is not enough; it has to end at a component boundary. Mount "/mnt/nas"
    // covers "/mnt/nas" and "/mnt/nas/a" but not "/mnt/nas2/a". If the mount ends with a slash,
    // that slash is the boundary.
    return file.size() == mount.size() || mount.back() == '/' || file[mount.size()] == '/';
}

// STATX of `file` through the shipped plugin, on a worker thread; past the
// bound doctor says so and ends the process (the plugin's call may go on
// for its own 120 s).
CheckLine PluginStatx(const CommandLine &cl, const DatastoreArgs &ds, const std::string &file,
                      bool *abandoned)
{
    // Shared with the worker thread, which may still be writing to it after this function has
    // returned.
    struct Out {
        std::atomic<bool> loaded{false};
        VixError rc = VIX_E_FAIL;
        VixDiskLibNasPluginStatXResult stx = {};
    };
    auto out = std::make_shared<Out>();
    // These locals let the lambda capture plain copies, so the thread holds no reference to `cl`.
    std::string path = cl.plugin.empty() ? DefaultPluginPath() : cl.plugin;
    std::string fs_type = cl.fs_type;
    uint64_t timeout_ms = cl.timeout_ms;
    bool ended = RunWithin(cl.probe_timeout_ms, [out, path, ds, fs_type, timeout_ms, file]() {
        std::unique_ptr<Plugin> plugin = LoadPlugin(path);
        if (!plugin)
            return;
        // Set before the session starts, so that a plugin that cannot be loaded and one that loads
        // but fails are reported differently.
        out->loaded = true;
        Datastore d(ds, fs_type);
        // Two bounds are at work: timeout_ms is handed to the plugin for its session, while
        // probe_timeout_ms limits how long doctor waits for the whole sequence of load, session
        // and STATX.
        VixDiskLibNasPluginSessionParams params = {timeout_ms};
        VixDiskLibNasPluginSessionID id = 0;
        out->rc = plugin->StartSession(d.params(), &params, &id);
        if (out->rc == VIX_OK) {
            out->rc = plugin->Statx(id, file.c_str(), &out->stx);
            // Only a session that was started is ended, and it is ended even if the STATX failed;
            // rc keeps the result of the STATX.
            plugin->EndSession(id);
        }
        // Runs on the worker before the unique_ptr releases the plugin, so load, use and finish
        // stay on one thread.
        FinishPlugin(plugin.get());
    });
    // From here the thread may still be inside the plugin. The flag tells RunDoctor to end the
    // process without the usual clean-up.
    if (!ended) {
        *abandoned = true;
        std::string what = "no answer from the plugin within " +
                           std::to_string(cl.probe_timeout_ms) +
                           " ms (it waits up to 120 s per call, and pauses 5, 10, 15 and 20 s "
                           "after NFS4ERR_DELAY)";
        CheckLine c = Fail(kExitConnection, what,
                           "the appliance answers doctor's probes but not this STATX: see the "
                           "appliance's log for that file");
        return c;
    }
    if (!out->loaded)
        return Fail(kExitPlugin, "the plugin " + path + " cannot be loaded",
                    "give --plugin the path of libvendor_nas_plugin.so");
    if (out->rc != VIX_OK)
        return Fail(ExitStatusFor(out->rc), file + ": " + VixErrorText(out->rc),
                    "see the cause the statx command prints: nas-host ... statx " + file);
    return Pass(file + ": total " + std::to_string(out->stx.totalBytes) + " B, allocated " +
                std::to_string(out->stx.allocedBytes) + " B, unique " +
                std::to_string(out->stx.uniqueBytes) + " B");
}

}  // namespace

int RunDoctor(const CommandLine &cl)
{
    SetSeams(cl.probe_timeout_ms);
    auto start = Clock::now();
    Report r(cl.json);
    bool two = cl.src.given();
    // The source is tested first, so a file under both mount points counts as the source's. A file
    // under neither goes to the destination, where the mount check reports it.
    bool file_in_src = two && !cl.file.empty() && Under(cl.file, cl.src.mount);
    Probe dst(cl.ds, "", cl.probe_timeout_ms);
    bool dst_ok = CheckDatastore(&r, &dst, cl.file, !file_in_src);
    std::unique_ptr<Probe> src;
    bool src_ok = false;
    // The source is checked even if the destination failed, so one run shows the problems of both.
    if (two) {
        src.reset(new Probe(cl.src, "src-", cl.probe_timeout_ms));
        src_ok = CheckDatastore(&r, src.get(), cl.file, file_in_src);
    }
    if (two && dst_ok && src_ok) {
        // The source told to expect a copy to the destination, withdrawn at
        // once: a file when one is given on the source, else the export root.
        Run(&r, "cross-notify", [&]() {
            std::string path = src->rem_mount();
            if (file_in_src && !src->FilerPath(cl.file, &path))
                path = src->rem_mount();
            nfs4_dest_loc_t loc;
            memset(&loc, 0, sizeof loc);
            // The address is taken from the destination's session, because it is the destination
            // that the source must expect to fetch the data.
            int e = nfs4_dest_location(dst.session(), &loc);
            if (e != 0)
                return Fail(kExitConnection, "no address of the destination: " + ErrorText(e),
                            "run doctor again");
            nfs_fh4 fh = {0, nullptr};
            e = nfs4_copynotify(src->session(), path.c_str(), dst.session(), &loc, &fh);
            plugin_free(fh.nfs_fh4_val);
            // Only a grant has to be withdrawn. The result of the withdrawal is shown in the text
            // but does not change the verdict.
            int revoke = e == 0 ? nfs4_copyrevoke(src->session(), path.c_str(), &loc) : 0;
            std::string named = "COPY_NOTIFY of " + path + " naming " + loc.dl_uaddr;
            if (e == 0)
                return Pass(named + ": granted, and withdrawn (COPY_REVOKE " +
                            (revoke == 0 ? std::string("NFS4_OK") : ErrorText(revoke)) + ")");
            // For the export root this answer is expected, as a grant is for a file: the source
            // knows the operation and refused only the directory. The same status for a named file
            // is a failure.
            if (e == NFS4ERR_ISDIR && path == src->rem_mount())
                return Pass(named + ": " + ErrorText(e) +
                            " (a grant is per file: give --file under --src-mount for one)");
            if (e == NFS4ERR_OP_ILLEGAL || e == NFS4ERR_NOTSUPP)
                return Fail(kExitUnsupported, named + ": " + ErrorText(e),
                            "the source appliance offers no copy to another appliance");
            // Values from 0x10000 up are transport failures, as in ErrorText, so they give the
            // connection exit status and not the unsupported one.
            return Fail(e >= 0x10000 ? kExitConnection : kExitUnsupported,
                        named + ": " + ErrorText(e),
                        "the source refuses to serve a copy to the destination: check that "
                        "each appliance can reach the other");
        });
    }
    if (!cl.file.empty()) {
        Probe *p = file_in_src ? src.get() : &dst;
        bool abandoned = false;
        // Both conditions are needed: the datastore's export has to resolve, and the file has to
        // lie under that datastore's mount point. Otherwise the plugin's error would only repeat a
        // failure already reported.
        if ((file_in_src ? src_ok : dst_ok) && Under(cl.file, p->ds().mount)) {
            Run(&r, "statx", [&] { return PluginStatx(cl, p->ds(), cl.file, &abandoned); });
            // The plugin's call goes on in its thread: no clean-up may run
            // under it, so the process ends here.
            if (abandoned)
                _exit(r.Finish(MsSince(start) / 1000));
        } else
            r.Skip("statx", "needs the export and the file under its mount point");
    }
    // With one datastore the second pointer is null and is passed over.
    for (Probe *p : {&dst, src.get()}) {
        // Asks only for a working RPC connection, so the timing is measured even where the
        // identity or the export check failed.
        if (p != nullptr && p->rpc_ok())
            Run(&r, p->Name("round-trip"), [p] { return p->RoundTrip(); });
    }
    return r.Finish(MsSince(start) / 1000);
}

// Returns one line that names the likely cause of a failed command, or an empty string when the
// probes find none. It prints nothing, and it stops at the first failure.
std::string DiagnoseFailure(const CommandLine &cl, VixError code,
                            const std::vector<FailedFile> &files)
{
    // A cancel is the user's own doing: there is no cause to look for, and
    // nothing more to send to the appliances.
    if (code == VIX_E_CANCELLED)
        return "";
    SetSeams(cl.probe_timeout_ms);
    // The host paths first: no network is needed to see one outside its mount.
    for (const FailedFile &f : files) {
        const DatastoreArgs &ds = f.source ? cl.src : cl.ds;
        if (!Under(f.path, ds.mount))
            return f.path + " is not under the mount point " + ds.mount + ": name files by host " +
                   "paths under --" + (f.source ? "src-" : "") + "mount";
    }
    auto line = [](const CheckLine &c) { return c.measured + "; " + c.fix; };
    // The destination is probed first, then the source if one was given, so with faults on both
    // only the destination's is returned.
    for (bool source : {false, true}) {
        if (source && !cl.src.given())
            break;
        // A new Probe with its own connection for each datastore, closed again at the end of the
        // round.
        Probe p(source ? cl.src : cl.ds, source ? "src-" : "", cl.probe_timeout_ms);
        if (p.session() == nullptr)
            return "";
        // The order matters, as each step uses what the one before it left in the Probe: the
        // addresses, then the socket, then the RPC client. The identity check is left out, since
        // these walks use no client ID.
        for (auto step : {&Probe::Resolve, &Probe::Connect, &Probe::Rpc, &Probe::Export}) {
            CheckLine c = (p.*step)();
            if (c.verdict == Verdict::kFail) {
                // The text of an export failure starts with the bare path, so it needs the leading
                // words; the other steps already read as sentences.
                if (step == &Probe::Export)
                    return "the export " + line(c);
                return line(c);
            }
        }
        for (const FailedFile &f : files) {
            // Each file is walked only on the appliance it belongs to; the others wait for the
            // source's round.
            if (f.source != source)
                continue;
            std::string filer;
            if (!p.FilerPath(f.path, &filer))
                continue;
            // must_exist separates a file that was to be read from one that was to be created, for
            // which only the directory has to be there.
            CheckLine c = p.FileWalk(filer, f.must_exist);
            if (c.verdict == Verdict::kFail)
                return "the export " + p.ds().export_path + " exists, but " + line(c);
        }
    }
    // Reached when every probe passed or no session could be tested further: name, port, RPC,
    // export and paths are in order, so the cause lies elsewhere.
    return "";
}

}  // namespace nas_host
