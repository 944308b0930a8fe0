// RPC server plumbing: record marking (RFC 5531 section 11), the call header,
// AUTH_NONE / AUTH_UNIX credentials and the reply header. A garbled record or
// a closed connection ends that connection only.
#include "rpc_server.h"
#include "xdr_words.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace nas {

namespace {

// Loops because a TCP read may return fewer bytes than asked for. An interrupted read is tried
// again; end of stream and errors both return false, so a caller can't tell a clean close from a
// broken one. The buffer may then be partly filled.
bool ReadFull(int fd, char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = read(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The sending twin of ReadFull, used for the replies whose bytes an injected fault lays out
// itself.
bool WriteFull(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        // MSG_NOSIGNAL makes a peer that has gone an EPIPE error here instead of a SIGPIPE, which
        // would by default end the whole process.
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Leaves the text empty and the port 0 when the peer can't be named, so a connection that has
// already dropped is still served in the ordinary way.
std::string PeerText(int fd, uint16_t *port)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "";
    *port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            *port = ntohs(in->sin_port);
        } else if (ss.ss_family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            *port = ntohs(in6->sin6_port);
        }
    }
    return text;
}

}  // namespace

bool WriteRecord(int fd, std::string_view record, std::string_view tail, std::string_view data)
{
    char mark[4];
    // The top bit marks the last fragment and the low 31 bits hold the length of all three pieces
    // without the mark itself: 28 + 0 + 100 bytes give 0x80000080.
    const uint32_t be =
        htonl(0x80000000u | static_cast<uint32_t>(record.size() + tail.size() + data.size()));
    std::memcpy(mark, &be, 4);
    iovec iov[4] = {{mark, 4},
                    {const_cast<char *>(record.data()), record.size()},
                    {const_cast<char *>(tail.data()), tail.size()},
                    {const_cast<char *>(data.data()), data.size()}};
    msghdr m = {};
    m.msg_iov = iov;
    m.msg_iovlen = 4;
    while (m.msg_iovlen > 0) {
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // On from where the kernel stopped taking.
        for (size_t k = static_cast<size_t>(n); m.msg_iovlen > 0;) {
            iovec &v = m.msg_iov[0];
            const size_t take = std::min(k, v.iov_len);
            v.iov_base = static_cast<char *>(v.iov_base) + take;
            v.iov_len -= take;
            k -= take;
            if (v.iov_len > 0)
                break;
            ++m.msg_iov;
            --m.msg_iovlen;
        }
    }
    return true;
}

bool ReadRecord(int fd, std::string *out, size_t max_len,
                const std::function<bool(size_t)> &first_mark)
{
    out->clear();
    // Joins fragments until one carries the last-fragment bit: marks 0x00000064 and 0x80000014
    // give one record of 120 bytes. An empty fragment adds nothing and the loop goes on to the
    // next mark.
    for (bool first = true;; first = false) {
        uint32_t be;
        if (!ReadFull(fd, reinterpret_cast<char *>(&be), 4))
            return false;
        uint32_t mark = ntohl(be);
        size_t len = mark & 0x7fffffffu;
        // Asked before the body is read or memory is set aside for it, and for the first fragment
        // only.
        if (first && first_mark && !first_mark(len))
            return false;
        // Written as a subtraction so that it can't overflow. The string never grows past max_len,
        // because this test comes before each resize, so the difference can't wrap below zero
        // either.
        if (len > max_len - out->size())
            return false;
        size_t old = out->size();
        out->resize(old + len);
        if (len > 0 && !ReadFull(fd, &(*out)[old], len))
            return false;
        if (mark & 0x80000000u)
            return true;
    }
}

RpcServer::RpcServer(uint32_t prog, uint32_t vers, Handler handler)
    : prog_(prog), vers_(vers), handler_(std::move(handler))
{
}

RpcServer::~RpcServer() { Stop(); }

void RpcServer::Start(int listen_fd)
{
    // The socket and running_ must be set before the thread starts: AcceptLoop polls the one and
    // leaves at once if the other is false.
    listen_fd_ = listen_fd;
    // Without the pipe the server still works: AcceptLoop then polls with a 100 ms timeout and
    // notices a stop by looking at running_.
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    running_ = true;
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

void RpcServer::Stop()
{
    // The exchange lets one caller do the work, so the destructor's call after an explicit Stop()
    // does nothing, as it does on a server that was never started.
    if (!running_.exchange(false))
        return;
    if (wake_[1] >= 0) {
        char c = 0;
        ssize_t ignored = write(wake_[1], &c, 1);
        (void)ignored;
    }
    // Joined before the listening socket is closed, so that the loop can't poll a reused number,
    // and before conns_ is walked, so that no connection is added behind this function's back.
    acceptor_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    {
        // Shutdown wakes threads blocked in a read, a send or Pause. The descriptors are not
        // closed here; each Serve closes its own.
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &c : conns_)
            if (c.fd >= 0)
                shutdown(c.fd, SHUT_RDWR);
    }
    // The lock must be released by now: each Serve takes mu_ on its way out, so joining while
    // holding it would deadlock.
    for (auto &c : conns_)
        c.thread.join();
    conns_.clear();
    for (int &fd : wake_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void RpcServer::ReapFinished()
{
    // Joining under mu_ can't deadlock here: Serve sets done while holding mu_ as its last step,
    // so a thread seen as done has already let go of the lock.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->done) {
            it->thread.join();
            it = conns_.erase(it);
        } else {
            ++it;
        }
    }
}

void RpcServer::AcceptLoop()
{
    while (running_) {
        // The revents start at zero because the second entry is read below even when poll was
        // given one entry or was interrupted.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 100);
        if (n < 0 && errno != EINTR)
            break;
        if (!running_ || (fds[1].revents & POLLIN))
            break;
        ReapFinished();
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++accepted_;
        // Held until the thread is stored, so a connection that ends at once can't mark itself
        // done before there is a thread to join. The list keeps the address of each element fixed,
        // which the pointer given to Serve relies on.
        std::lock_guard<std::mutex> lock(mu_);
        conns_.emplace_back();
        Connection *conn = &conns_.back();
        conn->fd = fd;
        conn->thread = std::thread([this, conn] { Serve(conn); });
    }
}

void RpcServer::Serve(Connection *conn)
{
    uint16_t port;
    std::string peer = PeerText(conn->fd, &port);
    std::string record;
    // A connection told to stop reading is held, unread, until it ends.
    auto first_mark = [this, conn](size_t len) {
        TransportFault f;
        if (!TakeFault(true, -1, len, &f))
            return true;
        while (Pause(conn->fd, std::chrono::milliseconds(100))) {
        }
        return false;
    };
    while (running_ && ReadRecord(conn->fd, &record, kMaxRecord, first_mark)) {
        if (!HandleRecord(conn->fd, peer, port, record))
            break;
    }
    // Closed at once, so that the peer sees the end now; under mu_, so that
    // Stop() never shuts down a number that has been reused. The thread is
    // joined at the next accept or at Stop().
    std::lock_guard<std::mutex> lock(mu_);
    close(conn->fd);
    conn->fd = -1;
    conn->done = true;
}

// Returns false when the connection is to end.
bool RpcServer::HandleRecord(int fd, const std::string &peer, uint16_t port,
                             const std::string &record)
{
    // The reader walks the record in place, and call.args later points into it, so the record must
    // stay unchanged until the handler has returned. Serve reuses the string only for the next
    // call.
    XdrReader c{record.data(), record.size()};
    RpcCall call;
    call.peer = peer;
    call.peer_port = port;
    uint32_t mtype, rpcvers;
    if (!c.U32(&call.xid) || !c.U32(&mtype))
        return false;
    if (mtype != 0)
        return false;  // not a call: garbled stream
    std::string reply;
    PutU32(&reply, call.xid);
    PutU32(&reply, 1);  // REPLY
    if (!c.U32(&rpcvers) || !c.U32(&call.prog) || !c.U32(&call.vers) || !c.U32(&call.proc))
        return false;
    if (rpcvers != 2) {
        PutU32(&reply, 1);  // MSG_DENIED
        PutU32(&reply, 0);  // RPC_MISMATCH
        // The lowest and highest RPC version accepted, both 2.
        PutU32(&reply, 2);
        PutU32(&reply, 2);
        return WriteRecord(fd, reply);
    }
    std::string cred, verf;
    uint32_t verf_flavor;
    if (!c.U32(&call.cred_flavor) || !c.Opaque(&cred, 400) || !c.U32(&verf_flavor) ||
        !c.Opaque(&verf, 400)) {
        return false;
    }
    auto deny_auth = [&](uint32_t why) {
        PutU32(&reply, 1);  // MSG_DENIED
        PutU32(&reply, 1);  // AUTH_ERROR
        PutU32(&reply, why);
        return WriteRecord(fd, reply);
    };
    if (call.cred_flavor == kAuthUnix) {
        XdrReader a{cred.data(), cred.size()};
        uint32_t stamp, ngids;
        // The group list is not read, but its size must fit exactly: 3 groups need 12 bytes left,
        // no more and no fewer. Testing ngids against 16 first keeps the multiplication small.
        if (!a.U32(&stamp) || !a.Opaque(&call.machine, 255) || !a.U32(&call.uid) ||
            !a.U32(&call.gid) || !a.U32(&ngids) || ngids > 16 || a.left != 4u * ngids) {
            return deny_auth(1);  // AUTH_BADCRED
        }
    } else if (call.cred_flavor != kAuthNone) {
        return deny_auth(5);  // AUTH_TOOWEAK: flavours this server does not take
    }
    call.args = c.p;
    call.args_len = c.left;

    // With the xid and REPLY already written, these three words make a 20-byte head ending in an
    // empty verifier. The kShortVerifier fault in Reply() counts on that layout.
    PutU32(&reply, 0);  // MSG_ACCEPTED
    PutU32(&reply, kAuthNone);
    PutU32(&reply, 0);
    if (call.prog != prog_) {
        PutU32(&reply, 1);  // PROG_UNAVAIL
        return WriteRecord(fd, reply);
    }
    if (call.vers != vers_) {
        PutU32(&reply, 2);  // PROG_MISMATCH
        PutU32(&reply, vers_);
        PutU32(&reply, vers_);
        return WriteRecord(fd, reply);
    }
    // The outcome stays in scope until Reply() has sent it, since body is passed on as a view.
    RpcOutcome out = handler_(call);
    switch (out.kind) {
    case RpcOutcome::kDrop: return false;
    case RpcOutcome::kHold:
        while (Pause(fd, std::chrono::milliseconds(100))) {
        }
        return false;
    case RpcOutcome::kSuccess:
        PutU32(&reply, 0);
        return Reply(fd, call.proc, record.size(), reply, out.body, out.tail);
    case RpcOutcome::kProgUnavail: PutU32(&reply, 1); break;
    case RpcOutcome::kProcUnavail: PutU32(&reply, 3); break;
    case RpcOutcome::kGarbageArgs: PutU32(&reply, 4); break;
    case RpcOutcome::kSystemErr: PutU32(&reply, 5); break;
    }
    return Reply(fd, call.proc, record.size(), reply, std::string());
}

void RpcServer::InjectFault(const TransportFault &f)
{
    std::lock_guard<std::mutex> lock(fault_mu_);
    faults_.push_back(f);
    // Connections accepted from now on inherit it, with the window it implies.
    if (f.kind == TransportFault::kStopReading) {
        int size = kStopReadingRcvBuf;
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

void RpcServer::ClearFaults()
{
    std::lock_guard<std::mutex> lock(fault_mu_);
    faults_.clear();
}

bool RpcServer::TakeFault(bool reading, int proc, size_t record_len, TransportFault *out)
{
    // Faults have their own lock, apart from mu_. The match is copied out, so the caller can act
    // on it for a long time without holding the lock.
    std::lock_guard<std::mutex> lock(fault_mu_);
    for (auto &f : faults_) {
        if ((f.kind == TransportFault::kStopReading) != reading)
            continue;
        // A used-up fault stays in the list and is passed over: one with count 2 strikes two
        // matching calls, then later entries get their turn.
        if (f.count == 0 || record_len < f.min_record)
            continue;
        if (f.proc >= 0 && proc >= 0 && f.proc != proc)
            continue;
        --f.count;
        *out = f;
        return true;
    }
    return false;
}

bool RpcServer::Pause(int fd, std::chrono::milliseconds d)
{
    if (!running_)
        return false;
    // Only a hang-up wakes this early: calls the peer keeps sending stay unread.
    pollfd p = {fd, POLLRDHUP, 0};
    // Zero means the whole wait passed with nothing happening. The shutdown in Stop() also shows
    // as a hang-up, so a held connection needn't wait out its time.
    int n = poll(&p, 1, static_cast<int>(d.count()));
    return running_ && n == 0;
}

bool RpcServer::Reply(int fd, uint32_t proc, size_t record_len, const std::string &head,
                      std::string_view body, std::string_view tail)
{
    TransportFault f;
    // The usual path sends the pieces from where they lie; they are joined below only when a fault
    // has to alter the bytes.
    if (!TakeFault(false, static_cast<int>(proc), record_len, &f)) {
        return WriteRecord(fd, head, body, tail);
    }
    std::string reply = head;
    reply.append(body).append(tail);
    uint32_t xid;
    std::memcpy(&xid, reply.data(), 4);
    xid = ntohl(xid);
    switch (f.kind) {
    case TransportFault::kTrickle: {
        std::string out;
        PutU32(&out, 0x80000000u | static_cast<uint32_t>(reply.size()));
        out += reply;
        // The mark is trickled too: a 100-byte reply at 10 ms a byte takes 104 steps, a little
        // over a second.
        for (char c : out) {
            if (!WriteFull(fd, &c, 1) || !Pause(fd, f.interval))
                return false;
        }
        return true;
    }
    case TransportFault::kWrongXid:
    case TransportFault::kJunk:
    case TransportFault::kEmptyFragments: {
        if (f.lead > 0) {
            std::string big;
            // The optional leading record carries the xid before the call's own, padded with
            // filler to f.lead bytes but never shorter than the xid.
            PutU32(&big, xid - 1);
            big.resize(std::max<size_t>(f.lead, 4), 'L');
            if (!WriteRecord(fd, big))
                return false;
        }
        auto add = [&](uint32_t n, std::string *out) {
            if (f.kind == TransportFault::kWrongXid) {
                PutU32(out, 0x80000000u | static_cast<uint32_t>(reply.size()));
                PutU32(out, xid + n);
                out->append(reply, 4, std::string::npos);
            } else if (f.kind == TransportFault::kJunk) {
                // The call's own xid, then no reply: the header does not decode.
                PutU32(out, 0x80000000u | 8u);
                PutU32(out, xid);
                PutU32(out, 0x4a554e4bu);
            } else {
                // A zero mark is an empty fragment without the last-fragment bit, so the record it
                // belongs to never ends.
                PutU32(out, 0);
            }
        };
        // At full speed each write carries the same 64 KiB of them, made once.
        const bool full_speed = f.interval.count() == 0;
        std::string out;
        // Has no successful end: it runs until the peer goes or the server stops. With an interval
        // each pass sends one new item; at full speed 16384 empty fragments fill the 64 KiB batch
        // exactly.
        for (uint32_t n = 1;;) {
            if (!full_speed || out.empty()) {
                out.clear();
                do {
                    add(n++, &out);
                } while (full_speed && out.size() < (64u << 10));
            }
            if (!WriteFull(fd, out.data(), out.size()) || !Pause(fd, f.interval))
                return false;
        }
    }
    case TransportFault::kRecord: {
        std::string out;
        uint32_t len = static_cast<uint32_t>(4 + f.bytes.size());
        // A declared length other than the true one leaves the peer's framing wrong: with 12
        // bytes, len is 16, and declaring 100 keeps it waiting for 84 more while the loop below
        // holds the connection open.
        PutU32(&out, 0x80000000u | (f.declared != 0 ? f.declared : len));
        PutU32(&out, xid);
        out += f.bytes;
        if (!WriteFull(fd, out.data(), out.size()))
            return false;
        if (f.declared == 0 || f.declared == len)
            return true;
        while (Pause(fd, std::chrono::milliseconds(100))) {
        }
        return false;
    }
    case TransportFault::kShortVerifier: {
        // xid, REPLY, MSG_ACCEPTED, then the verifier this replaces: AUTH_NONE, empty.
        if (reply.size() < 20 || reply.compare(8, 4, std::string(4, '\0')) != 0)
            break;
        std::string out = reply.substr(0, 12);
        PutU32(&out, 2);  // AUTH_SHORT
        PutU32(&out, static_cast<uint32_t>(f.bytes.size()));
        out += f.bytes;
        // Pads to a multiple of 4, as XDR requires: 5 verifier bytes make 25 in all, padded to 28.
        // The accept status and results then follow from offset 20 of the true reply.
        out.resize((out.size() + 3) & ~static_cast<size_t>(3), '\0');
        out.append(reply, 20, std::string::npos);
        return WriteRecord(fd, out);
    }
    case TransportFault::kStopReading: break;
    }
    return WriteRecord(fd, reply);
}

}  // namespace nas

// libtirpc decodes the padding of every opaque item into one static scratch
// buffer, from every thread at once; the bytes are thrown away, so the race
// is harmless, but ThreadSanitizer reports it for each appliance thread.
#if defined(__SANITIZE_THREAD__)
#define NAS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The nested test is for Clang, the outer macro for GCC. __has_feature sits in an #if of its own
// because a compiler without it could not parse the expression.
#define NAS_TSAN 1
#endif
#endif
#ifdef NAS_TSAN
// The ThreadSanitizer runtime looks this function up by its plain C name, so it stands outside the
// namespace with C linkage.
extern "C" const char *__tsan_default_suppressions() { return "race:libtirpc.so\n"; }
#endif
