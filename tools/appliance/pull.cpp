// The pull of a copy from another appliance (pull.h): the connection, calls
// and replies of its own (record marking, the call header with AUTH_UNIX,
// the generated codec for the COMPOUNDs), and the extents and reads of the
// source file.
#include "pull.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "appliance_impl.h"
#include "command_line.h"
#include "loopback.h"
#include "xdr_words.h"

namespace nas {

namespace {

constexpr uint32_t kSizeBit = 1u << 4;  // attribute 4, the size, in the first mask word
// The longest reply taken: a whole READ and its headers.
constexpr size_t kMaxReply = SourcePull::kReadSize + (64u << 10);
// The receive buffer: room for two whole replies.
constexpr size_t kBuffer = 2 * (kMaxReply + 4);
// What a receive takes past the reply under way, so that small replies do
// not cost a call each.
constexpr size_t kReadAhead = 64u << 10;
// How often a wait looks at the cancel predicate.
constexpr std::chrono::milliseconds kSlice{50};

bool Wildcard(const std::string &host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

uint16_t PortOfUniversal(const std::string &uaddr)
{
    size_t last = uaddr.rfind('.');
    size_t prev =
        last == std::string::npos || last == 0 ? std::string::npos : uaddr.rfind('.', last - 1);
    if (prev == std::string::npos)
        return 0;
    uint32_t hi = 0, lo = 0;
    if (!command_line::ParseNumber(uaddr.substr(prev + 1, last - prev - 1), &hi, 255u) ||
        !command_line::ParseNumber(uaddr.substr(last + 1), &lo, 255u))
        return 0;
    return static_cast<uint16_t>(hi << 8 | lo);
}

nfsstat4 StatusOf(const nfs_resop4 &r)
{
    // Every result record of the operation union begins with its status.
    nfsstat4 s;
    std::memcpy(&s, &r.nfs_resop4_u, sizeof s);
    return s;
}

void FreeReply(COMPOUND4res *res)
{
    XdrFree(xdr_COMPOUND4res, res);
    std::memset(res, 0, sizeof *res);
}

// A reply released when it goes out of scope.
struct ReplyHolder {
    COMPOUND4res res;
    ReplyHolder() { std::memset(&res, 0, sizeof res); }
    ~ReplyHolder() { FreeReply(&res); }
    void Reset() { FreeReply(&res); }
};

// A READ compound that succeeded, read where its bytes lie: status, tag,
// PUTFH's and READ's results, eof and the data, and nothing after them.
// False for anything else, which the generated codec then decodes.
bool ReadInPlace(XdrReader r, bool *eof, const char **data, uint32_t *len)
{
    uint32_t status, n, op1, s1, op2, s2, flag;
    if (!r.U32(&status) || status != NFS4_OK || !r.Opaque(nullptr) || !r.U32(&n) || n != 2 ||
        !r.U32(&op1) || op1 != OP_PUTFH || !r.U32(&s1) || s1 != NFS4_OK || !r.U32(&op2) ||
        op2 != OP_READ || !r.U32(&s2) || s2 != NFS4_OK || !r.U32(&flag) || flag > 1 ||
        !r.U32(len)) {
        return false;
    }
    *eof = flag == 1;
    *data = r.p;
    return ((static_cast<size_t>(*len) + 3) & ~static_cast<size_t>(3)) == r.left;
}

}  // namespace

// One COMPOUND: PUTFH of the source handle and one operation after it.
struct SourcePull::Args {
    COMPOUND4args args;
    nfs_argop4 ops[2];
    std::string tag;
    Args(const std::string &handle, nfs_opnum4 op, const char *name) : tag(name)
    {
        std::memset(&args, 0, sizeof args);
        std::memset(ops, 0, sizeof ops);
        args.tag.utf8string_len = static_cast<u_int>(tag.size());
        args.tag.utf8string_val = &tag[0];
        args.argarray.argarray_len = 2;
        args.argarray.argarray_val = ops;
        ops[0].argop = OP_PUTFH;
        ops[0].nfs_argop4_u.opputfh.object.nfs_fh4_len = static_cast<u_int>(handle.size());
        ops[0].nfs_argop4_u.opputfh.object.nfs_fh4_val = const_cast<char *>(handle.data());
        ops[1].argop = op;
    }
    Args(const Args &) = delete;
    Args &operator=(const Args &) = delete;
    decltype(nfs_argop4::nfs_argop4_u) &second() { return ops[1].nfs_argop4_u; }
};

std::vector<Endpoint> EndpointsOf(const std::vector<Location> &locations)
{
    std::vector<Endpoint> out;
    for (const Location &l : locations) {
        Endpoint e;
        e.host = HostOfLocation(l);
        if (e.host.empty())
            continue;
        if (l.type == NL4_NETADDR) {
            e.port = PortOfUniversal(l.addr);
            if (e.port == 0)
                e.port = kNfsPort;
        }
        out.push_back(e);
    }
    return out;
}

SourcePull::SourcePull(PullSettings settings) : settings_(std::move(settings))
{
    std::random_device rd;
    xid_ = rd();
}

// The layout ahead of the reads: the data extents the thread has found,
// in order, from `from` on.
struct SourcePull::Layout {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Range> extents;  // data: [off, off + len)
    bool done = false;          // known to the end, or the thread has ended (failed or stopped)
    int error = 0;
    nfsstat4 status = NFS4_OK;
    uint64_t from = 0;
    uint64_t asked = 0;  // where Extent last looked: the extents before it are dropped
    std::atomic<bool> stop{false};
    std::thread thread;
};

SourcePull::~SourcePull()
{
    StopLayout();
    Close();
}

void SourcePull::Disconnect()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    in_.reset();  // two megabytes: not kept by a copy that has ended or waits
    in_pos_ = in_end_ = 0;
}

void SourcePull::Close()
{
    // A layout learned to the end is kept: it holds no connection, and the
    // file is the same while its handle holds (checked when opening again).
    bool keep = false;
    if (layout_) {
        std::lock_guard<std::mutex> g(layout_->mu);
        keep = layout_->done && layout_->error == 0;
    }
    if (!keep)
        StopLayout();
    else if (layout_->thread.joinable())
        layout_->thread.join();  // it has ended, or is about to
    Disconnect();
    flight_.clear();
    todo_.clear();
    claims_.clear();
    issued_ = 0;
    dst_ = -1;
}

void SourcePull::StopLayout()
{
    if (!layout_)
        return;
    {
        std::lock_guard<std::mutex> g(layout_->mu);
        layout_->stop = true;
    }
    layout_->cv.notify_all();
    if (layout_->thread.joinable())
        layout_->thread.join();  // within a wait's slice: the thread polls `stop`
    layout_.reset();
}

int SourcePull::Fail(Io io)
{
    // Unreachable, silent past the deadline, gone, malformed or cancelled:
    // the source could not be read.
    if (io != Io::kStatus)
        status_ = NFS4ERR_IO;
    Close();
    return EREMOTEIO;
}

int SourcePull::Fail(nfsstat4 status)
{
    // Calls may still be unanswered on the connection: it ends with the pull.
    status_ = status;
    Close();
    return EREMOTEIO;
}

SourcePull::Io SourcePull::Wait(short events, Clock::time_point deadline)
{
    for (;;) {
        if (settings_.cancelled && settings_.cancelled())
            return Io::kCancelled;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return Io::kTimeout;
        pollfd p = {fd_, events, 0};
        int n = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
        if (n < 0 && errno != EINTR)
            return Io::kLost;
        if (n > 0)
            return Io::kOk;
    }
}

SourcePull::Io SourcePull::Connect(const Endpoint &to)
{
    sockaddr_storage ss, local;
    socklen_t len = 0, local_len = 0;
    if (!SocketAddress(to.host, to.port, &ss, &len))
        return Io::kLost;
    fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return Io::kLost;
    // From the address the source's grant names, when it is of this family.
    if (!Wildcard(settings_.local_host) &&
        SocketAddress(settings_.local_host, 0, &local, &local_len) &&
        local.ss_family == ss.ss_family &&
        bind(fd_, reinterpret_cast<sockaddr *>(&local), local_len) != 0) {
        Disconnect();
        return Io::kLost;
    }
    Io io = Io::kOk;
    if (connect(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        if (errno != EINPROGRESS)
            io = Io::kLost;
        else if ((io = Wait(POLLOUT, Clock::now() + settings_.deadline)) == Io::kOk) {
            int err = 0;
            socklen_t elen = sizeof err;
            if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)
                io = Io::kLost;
        }
    }
    if (io != Io::kOk) {
        Disconnect();
        return io;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Io::kOk;
}

SourcePull::Io SourcePull::Connect(bool again)
{
    Disconnect();
    const auto deadline = Clock::now() + settings_.deadline;
    for (;;) {
        Io io = Io::kLost;
        for (const Endpoint &e : settings_.sources) {
            io = Connect(e);
            if (io == Io::kOk || io == Io::kCancelled)
                return io;
        }
        if (!again || io != Io::kLost)
            return io;
        // Refused: a source that restarts listens again soon.
        for (int i = 0; i < 2; ++i) {
            if (settings_.cancelled && settings_.cancelled())
                return Io::kCancelled;
            if (Clock::now() >= deadline)
                return Io::kLost;
            std::this_thread::sleep_for(kSlice);
        }
    }
}

SourcePull::Io SourcePull::Send(const Args &a, uint32_t *xid)
{
    COMPOUND4args *args = const_cast<COMPOUND4args *>(&a.args);
    u_int size = xdr_sizeof((xdrproc_t)xdr_COMPOUND4args, args);
    *xid = ++xid_;
    XdrWriter call;
    call.U32(0);  // the record mark, set below
    call.U32(*xid);
    call.U32(0);  // CALL
    call.U32(2);  // RPC version
    call.U32(kProgram);
    call.U32(kVersion);
    call.U32(1);  // COMPOUND
    XdrWriter cred;
    cred.U32(0);  // stamp
    cred.Opaque("nas-appliance");
    cred.U32(static_cast<uint32_t>(getuid()));
    cred.U32(static_cast<uint32_t>(getgid()));
    cred.U32(0);  // no further groups
    call.U32(1);  // AUTH_UNIX
    call.Opaque(cred.s);
    call.U32(0);  // verifier AUTH_NONE, empty
    call.U32(0);
    std::string &out = call.s;
    size_t head = out.size();
    out.resize(head + size);
    XDR x;
    xdrmem_create(&x, &out[head], size, XDR_ENCODE);
    bool ok = size != 0 && xdr_COMPOUND4args(&x, args);
    xdr_destroy(&x);
    if (!ok)
        return Io::kBad;
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(out.size() - 4));
    std::memcpy(&out[0], &mark, 4);
    const auto deadline = Clock::now() + settings_.deadline;
    for (size_t off = 0; off < out.size();) {
        ssize_t n = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            Io io = Wait(POLLOUT, deadline);
            if (io != Io::kOk)
                return io;
        } else {
            return Io::kLost;
        }
    }
    return Io::kOk;
}

SourcePull::Io SourcePull::NextRecord(Clock::time_point deadline, const char **rec, size_t *len)
{
    record_.clear();
    size_t at = in_pos_;  // where the next fragment's mark is
    bool several = false;
    for (;;) {
        if (in_end_ - at >= 4) {
            uint32_t be;
            std::memcpy(&be, in_.get() + at, 4);
            uint32_t mark = ntohl(be);
            size_t frag = mark & 0x7fffffffu;
            if (frag > kMaxReply - record_.size())
                return Io::kBad;
            if (in_end_ - at - 4 >= frag) {
                const char *p = in_.get() + at + 4;
                bool last = mark & 0x80000000u;
                if (last && !several) {
                    // One fragment, taken where it lies.
                    *rec = p;
                    *len = frag;
                    in_pos_ = at + 4 + frag;
                    return Io::kOk;
                }
                record_.append(p, frag);
                at += 4 + frag;
                in_pos_ = at;
                several = true;
                if (last) {
                    *rec = record_.data();
                    *len = record_.size();
                    return Io::kOk;
                }
                continue;
            }
        }
        // More bytes are needed; what was taken goes first when the room
        // left could not hold a whole fragment.
        if (!in_)
            in_.reset(new char[kBuffer]);
        if (in_pos_ == in_end_) {
            at -= in_pos_;
            in_pos_ = in_end_ = 0;
        } else if (kBuffer - in_end_ < kMaxReply + 4) {
            std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
            in_end_ -= in_pos_;
            at -= in_pos_;
            in_pos_ = 0;
        }
        // Up to the end of the fragment under way (a little, while its length
        // is not known), and a little past it: the next reply's first bytes
        // are all that is ever moved back above, and a reply's data lands in
        // the same place each time.
        size_t want = kReadAhead;
        if (in_end_ - at >= 4) {
            uint32_t be;
            std::memcpy(&be, in_.get() + at, 4);
            want = std::max(4 + (ntohl(be) & 0x7fffffffu) - (in_end_ - at), kReadAhead);
        }
        const size_t ask = std::min(kBuffer - in_end_, want);
        ssize_t n = recv(fd_, in_.get() + in_end_, ask, MSG_DONTWAIT);
        if (n > 0)
            in_end_ += static_cast<size_t>(n);
        if (n == 0)
            return Io::kLost;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return Io::kLost;
            Io io = Wait(POLLIN, deadline);
            if (io != Io::kOk)
                return io;
        }
    }
}

SourcePull::Io SourcePull::ReplyBody(uint32_t xid, Clock::time_point deadline, XdrReader *body)
{
    const char *rec;
    size_t len;
    Io io = NextRecord(deadline, &rec, &len);
    if (io != Io::kOk)
        return io;
    // The replies come in the order of the calls: another xid is no answer.
    XdrReader r{rec, len};
    uint32_t got_xid, mtype, stat, flavor, accept;
    if (!r.U32(&got_xid) || got_xid != xid || !r.U32(&mtype) || mtype != 1 || !r.U32(&stat) ||
        stat != 0 || !r.U32(&flavor) || !r.Opaque(nullptr, 400) || !r.U32(&accept) || accept != 0) {
        return Io::kBad;
    }
    (void)flavor;
    *body = r;
    return Io::kOk;
}

SourcePull::Io SourcePull::Decode(const Args &a, XdrReader body, COMPOUND4res *res)
{
    std::memset(res, 0, sizeof *res);
    XDR x;
    xdrmem_create(&x, const_cast<char *>(body.p), static_cast<u_int>(body.left), XDR_DECODE);
    bool ok = xdr_COMPOUND4res(&x, res) && xdr_getpos(&x) == body.left;
    xdr_destroy(&x);
    // The results repeat the operations up to the last one performed, whose
    // status is the compound's.
    const u_int n = res->resarray.resarray_len;
    ok = ok && n <= a.args.argarray.argarray_len &&
         (n == a.args.argarray.argarray_len || res->status != NFS4_OK);
    for (u_int i = 0; ok && i < n; ++i) {
        const nfs_resop4 &op = res->resarray.resarray_val[i];
        ok = op.resop == a.args.argarray.argarray_val[i].argop &&
             (StatusOf(op) == NFS4_OK) == (i + 1 < n || res->status == NFS4_OK);
    }
    ok = ok && (n == 0 || StatusOf(res->resarray.resarray_val[n - 1]) == res->status);
    if (!ok) {
        FreeReply(res);
        return Io::kBad;
    }
    return Io::kOk;
}

SourcePull::Io SourcePull::Receive(const Args &a, uint32_t xid, Clock::time_point deadline,
                                   COMPOUND4res *res)
{
    XdrReader body;
    Io io = ReplyBody(xid, deadline, &body);
    return io == Io::kOk ? Decode(a, body, res) : io;
}

SourcePull::Io SourcePull::RoundTrip(const Args &args, COMPOUND4res *res, int *reconnects)
{
    for (;;) {
        uint32_t xid = 0;
        Io io = Send(args, &xid);
        if (io == Io::kOk)
            io = Receive(args, xid, Clock::now() + settings_.deadline, res);
        if (io != Io::kLost || *reconnects <= 0)
            return io;
        --*reconnects;
        uint64_t size;
        Disconnect();
        if (Probe(&size, true) != NFS4_OK)
            return Io::kStatus;
    }
}

nfsstat4 SourcePull::Probe(uint64_t *size, bool again)
{
    Io io = Connect(again);
    if (io != Io::kOk) {
        Fail(io);
        return status_;
    }
    Args a(settings_.handle, OP_GETATTR, "GETATTR");
    uint32_t mask = kSizeBit;
    a.second().opgetattr.attr_request.bitmap4_len = 1;
    a.second().opgetattr.attr_request.bitmap4_val = &mask;
    ReplyHolder r;
    int no_reconnect = 0;
    io = RoundTrip(a, &r.res, &no_reconnect);
    if (io != Io::kOk) {
        Fail(io);
        return status_;
    }
    if (r.res.status != NFS4_OK) {
        Disconnect();
        return status_ = r.res.status;
    }
    const fattr4 &fa =
        r.res.resarray.resarray_val[1].nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
    XdrReader v{fa.attr_vals.attrlist4_val, fa.attr_vals.attrlist4_len};
    bool only_size = fa.attrmask.bitmap4_len >= 1 && fa.attrmask.bitmap4_val[0] == kSizeBit;
    for (u_int i = 1; only_size && i < fa.attrmask.bitmap4_len; ++i)
        only_size = fa.attrmask.bitmap4_val[i] == 0;
    if (!only_size || v.left != 8 || !v.U64(size)) {
        Fail(Io::kBad);
        return status_;
    }
    return NFS4_OK;
}

nfsstat4 SourcePull::Open(uint64_t *size)
{
    nfsstat4 s = Probe(&size_, false);
    if (s == NFS4_OK)
        *size = size_;
    return s;
}

nfsstat4 SourcePull::Ready()
{
    if (fd_ >= 0)
        return NFS4_OK;
    uint64_t size;
    return Probe(&size, true);
}

int SourcePull::Seek(uint64_t pos, uint64_t end, uint64_t *data_at, uint64_t *hole_at)
{
    if (no_seek_) {
        *data_at = pos;
        *hole_at = end;
        return 0;
    }
    if (!seek_known_ || pos < seek_from_ || pos >= seek_hole_) {
        nfsstat4 s = Ready();
        if (s != NFS4_OK)
            return Fail(s);
        int reconnects = 1;
        uint64_t found[2] = {size_, size_};  // data, hole
        for (int what = 0; what < 2; ++what) {
            const uint64_t from = what == 0 ? pos : found[0];
            if (from >= size_)
                break;  // no data before the end: the rest is a hole
            Args a(settings_.handle, OP_SEEK, "SEEK");
            a.second().opseek.sa_offset = from;
            a.second().opseek.sa_what = what == 0 ? NFS4_CONTENT_DATA : NFS4_CONTENT_HOLE;
            ReplyHolder r;
            Io io = RoundTrip(a, &r.res, &reconnects);
            if (io != Io::kOk)
                return Fail(io);
            s = r.res.status;
            if (s == NFS4ERR_NOTSUPP || s == NFS4ERR_OP_ILLEGAL) {
                no_seek_ = true;  // an appliance without SEEK: all of it is data
                return Seek(pos, end, data_at, hole_at);
            }
            if (what == 0 && s == NFS4ERR_NXIO)
                break;
            if (s != NFS4_OK)
                return Fail(s);
            const seek_res4 &ok =
                r.res.resarray.resarray_val[1].nfs_resop4_u.opseek.SEEK4res_u.resok4;
            if (what == 0 && ok.sr_offset >= from && ok.sr_offset < size_) {
                found[0] = ok.sr_offset;
            } else if (what == 0 && ok.sr_eof) {
                break;  // no data found
            } else if (what == 1 && ok.sr_offset > from && ok.sr_offset <= size_) {
                found[1] = ok.sr_offset;
            } else {
                return Fail(Io::kBad);
            }
        }
        seek_known_ = true;
        seek_from_ = pos;
        seek_data_ = found[0];
        seek_hole_ = found[0] >= size_ ? size_ : found[1];
    }
    *data_at = std::min(std::max(pos, seek_data_), end);
    *hole_at = std::min(seek_hole_, end);
    if (*data_at == end)
        *hole_at = end;
    return 0;
}

void SourcePull::LearnLayout(Layout *layout, PullSettings settings, uint64_t from, uint64_t size)
{
    // Stopped with the pull, or cancelled with it.
    std::function<bool()> cancelled = std::move(settings.cancelled);
    settings.cancelled = [layout, cancelled] {
        return layout->stop.load() || (cancelled && cancelled());
    };
    SourcePull seeker(std::move(settings));
    // The length is the reads' (no GETATTR of its own); a handle gone stale
    // shows in the SEEK's PUTFH.
    seeker.size_ = size;
    const Io io = seeker.Connect(false);
    int e = io == Io::kOk ? 0 : seeker.Fail(io);
    for (uint64_t pos = from; e == 0 && pos < size;) {
        {
            std::unique_lock<std::mutex> lock(layout->mu);
            layout->cv.wait(
                lock, [layout] { return layout->stop || layout->extents.size() < kLayoutAhead; });
            if (layout->stop)
                break;
        }
        uint64_t data_at = size, hole_at = size;
        e = seeker.Seek(pos, size, &data_at, &hole_at);
        if (e != 0)
            break;
        std::lock_guard<std::mutex> g(layout->mu);
        if (data_at < hole_at)
            layout->extents.push_back({data_at, hole_at - data_at});
        pos = data_at < size ? hole_at : size;
        // Known to the end with the last extent, so that a pull that ends
        // once it has read it keeps the layout (Close) and does not learn it
        // again, whether or not this thread has closed its connection yet.
        layout->done = pos >= size;
        layout->cv.notify_all();
    }
    seeker.Close();  // the connection goes as soon as the layout is known
    std::lock_guard<std::mutex> g(layout->mu);
    layout->done = true;
    layout->error = e;
    layout->status = seeker.status();
    layout->cv.notify_all();
}

int SourcePull::Extent(uint64_t pos, uint64_t end, uint64_t *data_at, uint64_t *hole_at)
{
    // A layout learned from elsewhere, or the extents before pos dropped
    // already: learned again from pos.
    if (layout_ && (pos < layout_->from || pos < layout_->asked))
        StopLayout();
    if (!layout_) {
        // The data's connection first, so that a source that has restarted
        // is found by its GETATTR before any SEEK.
        nfsstat4 s = Ready();
        if (s != NFS4_OK)
            return Fail(s);
        layout_.reset(new Layout);
        layout_->from = pos;
        layout_->asked = pos;
        layout_->thread = std::thread(LearnLayout, layout_.get(), settings_, pos, size_);
    }
    end_ = end;
    uint64_t data = end, hole = end;
    {
        std::unique_lock<std::mutex> lock(layout_->mu);
        Layout &l = *layout_;
        l.asked = pos;
        for (;;) {
            while (!l.extents.empty() && l.extents.front().off + l.extents.front().len <= pos)
                l.extents.pop_front();
            l.cv.notify_all();  // room for the thread
            if (!l.extents.empty()) {
                data = l.extents.front().off;
                hole = data + l.extents.front().len;
                break;
            }
            if (l.done) {
                if (l.error != 0) {
                    const nfsstat4 s = l.status;
                    lock.unlock();
                    return Fail(s);
                }
                break;  // only a hole remains
            }
            // The thread's own reads have their deadlines and see a cancel.
            l.cv.wait(lock);
        }
    }
    *data_at = std::min(std::max(pos, data), end);
    *hole_at = std::min(hole, end);
    if (*data_at == end)
        *hole_at = end;
    return 0;
}

bool SourcePull::QueueAhead()
{
    if (!layout_)
        return false;
    std::lock_guard<std::mutex> g(layout_->mu);
    for (const Range &x : layout_->extents) {
        const uint64_t from = std::max(x.off, issued_);
        const uint64_t to = std::min(x.off + x.len, end_);
        if (from >= end_)
            return false;
        if (from < to) {
            todo_.push_back({from, to - from});
            claims_.push_back({from, to - from});
            issued_ = to;
            return true;
        }
    }
    return false;
}

int SourcePull::CopyData(int dst, uint64_t src_off, uint64_t dst_off, uint64_t len, uint64_t *done)
{
    const uint64_t stop = src_off + len;
    // The range the last extents' reads were sent for, or one after them;
    // other reads under way (a range skipped, or another file) go with the
    // connection.
    const bool claimed =
        !claims_.empty() && claims_.front().off == src_off && claims_.front().len == len;
    if (claimed) {
        claims_.pop_front();
    } else if (!claims_.empty() || src_off < issued_ ||
               (dst_ >= 0 && (dst != dst_ || dst_off - src_off != delta_))) {
        if (!flight_.empty())
            Disconnect();
        flight_.clear();
        todo_.clear();
        claims_.clear();
        issued_ = 0;
    }
    dst_ = dst;
    delta_ = dst_off - src_off;
    nfsstat4 s = Ready();
    if (s != NFS4_OK)
        return Fail(s);
    if (!claimed) {
        todo_.push_back({src_off, len});
        issued_ = stop;
    }
    // Until no read of this range is left; the reads of the extents after
    // it go out meanwhile, and are written when their answers come first.
    auto pending = [&] {
        for (const Read &rd : flight_)
            if (rd.off < stop)
                return true;
        for (const Range &t : todo_)
            if (t.off < stop)
                return true;
        return false;
    };
    int reconnects = 1;
    Args a(settings_.handle, OP_READ, "READ");
    while (pending()) {
        Io io = Io::kOk;
        while (io == Io::kOk && flight_.size() < kInFlight && (!todo_.empty() || QueueAhead())) {
            Range &t = todo_.front();
            Read rd;
            rd.off = t.off;
            rd.count = static_cast<uint32_t>(std::min<uint64_t>(t.len, kReadSize));
            a.second().opread.offset = rd.off;
            a.second().opread.count = rd.count;  // the anonymous stateid: all zero
            io = Send(a, &rd.xid);
            rd.deadline = Clock::now() + settings_.deadline;
            flight_.push_back(rd);
            t.off += rd.count;
            t.len -= rd.count;
            if (t.len == 0)
                todo_.pop_front();
        }
        XdrReader body = {nullptr, 0};
        if (io == Io::kOk && settings_.cancelled && settings_.cancelled())
            io = Io::kCancelled;
        if (io == Io::kOk)
            io = ReplyBody(flight_.front().xid, flight_.front().deadline, &body);
        if (io == Io::kLost && reconnects > 0) {
            // Asked again, in order, on a new connection.
            --reconnects;
            for (auto it = flight_.rbegin(); it != flight_.rend(); ++it)
                todo_.push_front({it->off, it->count});
            flight_.clear();
            Disconnect();
            if ((s = Ready()) != NFS4_OK)
                return Fail(s);
            continue;
        }
        if (io != Io::kOk)
            return Fail(io);
        // The data written from where it arrived; what is not a plain
        // success goes through the codec, which names the fault.
        bool eof = false;
        const char *data = nullptr;
        uint32_t n = 0;
        ReplyHolder r;
        if (!ReadInPlace(body, &eof, &data, &n)) {
            if ((io = Decode(a, body, &r.res)) != Io::kOk)
                return Fail(io);
            if (r.res.status != NFS4_OK)
                return Fail(r.res.status);
            const READ4resok &ok =
                r.res.resarray.resarray_val[1].nfs_resop4_u.opread.READ4res_u.resok4;
            eof = ok.eof;
            data = ok.data.data_val;
            n = ok.data.data_len;
        }
        const Read rd = flight_.front();
        flight_.pop_front();
        if (n > rd.count)
            return Fail(Io::kBad);
        // The data ends before the length GETATTR gave.
        if (n == 0 || (eof && rd.off + n < size_))
            return Fail(NFS4ERR_IO);
        for (uint32_t w = 0; w < n;) {
            ssize_t k = pwrite(dst, data + w, n - w, static_cast<off_t>(delta_ + rd.off + w));
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                int e = k < 0 ? errno : EIO;
                Close();
                return e;
            }
            w += static_cast<uint32_t>(k);
        }
        *done += n;
        written_ += n;
        if (n < rd.count)
            todo_.push_front({rd.off + n, rd.count - n});  // a short read: on from its end
    }
    return 0;
}

}  // namespace nas
