/*
 * The engine tests' fake program-400010 server: record-marked RPC over
 * loopback TCP, decoded and encoded with the shared codec.
 */
#include "engine_fake_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Serves scripted NFSv4 COMPOUND replies over loopback TCP and keeps a copy of what each client
// sent. An accept thread starts one worker per connection; a worker decodes a call, records it,
// runs the current handler to fill a reply object, then encodes that reply on the same stream. The
// mutex guards the handler, the recorded compounds and the list of open connections, which test
// threads and workers share. Shutdown order matters: the accept thread ends first, then
// connections are shut down, then workers are joined.
nfs_resop4 &FakeReply::add(nfs_opnum4 op, nfsstat4 op_status)
{
    nfs_resop4 r;
    memset(&r, 0, sizeof r);
    r.resop = op;
    fake_set_status(&r, op_status);
    results.push_back(r);
    // The reference is good only until the next add, since growing the vector may move its
    // elements; fill in the result before adding another.
    return results.back();
}

// A deque keeps its elements in place as it grows, so pointers handed out earlier stay valid, even
// into short strings that hold their characters inline. The length is not stored here: the caller
// sets it next to the pointer.
char *FakeReply::bytes(const std::string &b)
{
    bytes_.push_back(b);
    return const_cast<char *>(bytes_.back().data());
}

uint32_t *FakeReply::words(const std::vector<uint32_t> &w)
{
    // An empty vector may have a null data pointer, so one zero word stands in for it. The caller
    // still sets the length from its own vector, so that word is not encoded.
    words_.push_back(w.empty() ? std::vector<uint32_t>{0} : w);
    return words_.back().data();
}

void FakeReply::add_getfh(const std::string &fh)
{
    nfs_resop4 &r = add(OP_GETFH);
    r.nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object.nfs_fh4_len = (u_int)fh.size();
    r.nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object.nfs_fh4_val = bytes(fh);
}

void FakeReply::add_getattr(const std::vector<uint32_t> &mask, const std::string &vals)
{
    nfs_resop4 &r = add(OP_GETATTR);
    fattr4 *a = &r.nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
    a->attrmask.bitmap4_len = (u_int)mask.size();
    a->attrmask.bitmap4_val = words(mask);
    a->attr_vals.attrlist4_len = (u_int)vals.size();
    a->attr_vals.attrlist4_val = bytes(vals);
}

// The operation number must already be set, because it decides whether the extra address strings
// are filled in.
void fake_set_status(nfs_resop4 *res, nfsstat4 status)
{
    /* Every result record of the union begins with its status. */
    memcpy(&res->nfs_resop4_u, &status, sizeof status);
    /* This error carries the client address in use; strings may not be null. */
    if (res->resop == OP_SETCLIENTID && status == NFS4ERR_CLID_INUSE) {
        static char empty[] = "";
        res->nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.client_using.na_r_netid = empty;
        res->nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.client_using.na_r_addr = empty;
    }
}

// The path starts empty for each compound and grows with each LOOKUP. PUTROOTFH, LOOKUP vol,
// LOOKUP ds1, GETFH yields the handle "fh:/vol/ds1". PUTFH takes the default case and leaves the
// path alone, so PUTFH, LOOKUP a, GETFH yields "fh:/a".
void fake_reply_all_ok(const COMPOUND4args &args, FakeReply &reply)
{
    std::string path;
    for (u_int i = 0; i < args.argarray.argarray_len; i++) {
        const nfs_argop4 &a = args.argarray.argarray_val[i];
        switch (a.argop) {
        case OP_PUTROOTFH:
            path.clear();
            reply.add(a.argop);
            break;
        case OP_LOOKUP:
            path += "/" + std::string(a.nfs_argop4_u.oplookup.objname.utf8string_val,
                                      a.nfs_argop4_u.oplookup.objname.utf8string_len);
            reply.add(a.argop);
            break;
        case OP_GETFH: reply.add_getfh("fh:" + path); break;
        case OP_GETATTR: {
            const bitmap4 &m = a.nfs_argop4_u.opgetattr.attr_request;
            reply.add_getattr(std::vector<uint32_t>(m.bitmap4_val, m.bitmap4_val + m.bitmap4_len),
                              "");
            break;
        }
        case OP_SETCLIENTID: {
            nfs_resop4 &r = reply.add(a.argop);
            r.nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4.clientid = 0x1122334455667788ULL;
            memcpy(r.nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4.setclientid_confirm,
                   "CONFIRM1", 8);
            break;
        }
        default: reply.add(a.argop); break;
        }
    }
}

// Joins the threads before the members they use are destroyed; after an explicit stop this does
// nothing.
FakeServer::~FakeServer() { stop(); }

int fake_bind_port_2049(bool ipv6, const char *v4_address, int backlog, std::string *address)
{
    static std::atomic<unsigned> counter{0};
    unsigned pid = (unsigned)getpid();

    for (int attempt = 0; attempt < 64; attempt++) {
        int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        char text[INET6_ADDRSTRLEN];
        int rc;
        if (ipv6) {
            struct sockaddr_in6 sa;
            memset(&sa, 0, sizeof sa);
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(NFS4_PORT);
            sa.sin6_addr = in6addr_loopback;
            rc = bind(fd, (struct sockaddr *)&sa, sizeof sa);
            snprintf(text, sizeof text, "::1");
        } else {
            unsigned n = counter++;
            /* Never 127.0.0.1 unless asked: tests that need it hold a lock on it. */
            if (v4_address != nullptr)
                snprintf(text, sizeof text, "%s", v4_address);
            else
                snprintf(text, sizeof text, "127.%u.%u.%u", 10 + pid % 200, 1 + (pid / 200) % 250,
                         1 + (n + (unsigned)attempt * 7) % 250);
            struct sockaddr_in sa;
            memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_port = htons(NFS4_PORT);
            inet_pton(AF_INET, text, &sa.sin_addr);
            rc = bind(fd, (struct sockaddr *)&sa, sizeof sa);
        }
        // With a negative backlog the socket is bound but does not listen, so the address is held
        // while connections to it are refused.
        if (rc != 0 || (backlog >= 0 && listen(fd, backlog) != 0)) {
            close(fd);
            // Another try helps only when the address was picked here and is in use; a fixed
            // address would be the same each time.
            if (ipv6 || v4_address != nullptr || errno != EADDRINUSE)
                return -1;
            continue;
        }
        *address = text;
        return fd;
    }
    return -1;
}

// The socket is already listening when this returns, so a client may connect at once, even before
// the accept thread first runs.
bool FakeServer::start(bool ipv6, const char *v4_address)
{
    listen_fd_ = fake_bind_port_2049(ipv6, v4_address, 8, &address_);
    if (listen_fd_ < 0)
        return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void FakeServer::stop()
{
    if (listen_fd_ < 0)
        return;
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    // Once the accept thread has ended, no connection or worker can be added, so the lists below
    // are complete.
    acceptor_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    {
        // Shutdown wakes workers blocked in a read but leaves closing to them. The lock is
        // released before the joins because each worker takes it on its way out; holding it would
        // deadlock.
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : conn_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : workers_)
        t.join();
    workers_.clear();
}

// Takes effect from the next compound recorded; a worker that has already copied the old handler
// finishes with it.
void FakeServer::set_handler(Handler h)
{
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
}

std::vector<FakeCompound> FakeServer::compounds()
{
    std::lock_guard<std::mutex> lock(mu_);
    return compounds_;
}

size_t FakeServer::compound_count()
{
    std::lock_guard<std::mutex> lock(mu_);
    return compounds_.size();
}

void FakeServer::accept_loop()
{
    while (!stopping_) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        // The 100 ms limit makes the loop look at the stop flag even when no client connects.
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept(listen_fd_, NULL, NULL);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mu_);
        conn_fds_.push_back(fd);
        // A finished worker stays in the list until stop joins it.
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

static int fake_read(void *handle, void *buf, int len)
{
    int fd = *(int *)handle;
    ssize_t n;
    do {
        n = read(fd, buf, (size_t)len);
    } while (n < 0 && errno == EINTR);
    // End of file becomes -1 as well, because the record stream takes only -1 as a failed read.
    return n > 0 ? (int)n : -1;
}

static int fake_write(void *handle, void *buf, int len)
{
    int fd = *(int *)handle;
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // end the test process.
    ssize_t n = send(fd, buf, (size_t)len, MSG_NOSIGNAL);
    return n >= 0 ? (int)n : -1;
}

static bool_t xdr_nothing(XDR *, void *) { return TRUE; }

static std::string str_of(const char *p, u_int len)
{
    // A zero length may come with a null pointer, which must not reach the string constructor.
    return len ? std::string(p, len) : std::string();
}

// The caller must hold the mutex. Variable-length data is copied because the decoded arguments are
// freed after the handler runs. Operations without a case are recorded by number alone.
void FakeServer::record(const COMPOUND4args &args, int flavor)
{
    FakeCompound c;
    c.tag = str_of(args.tag.utf8string_val, args.tag.utf8string_len);
    c.minorversion = args.minorversion;
    c.cred_flavor = flavor;
    for (u_int i = 0; i < args.argarray.argarray_len; i++) {
        const nfs_argop4 &a = args.argarray.argarray_val[i];
        FakeOp op;
        op.op = a.argop;
        switch (a.argop) {
        case OP_LOOKUP:
            op.name = str_of(a.nfs_argop4_u.oplookup.objname.utf8string_val,
                             a.nfs_argop4_u.oplookup.objname.utf8string_len);
            break;
        case OP_PUTFH:
            op.fh = str_of(a.nfs_argop4_u.opputfh.object.nfs_fh4_val,
                           a.nfs_argop4_u.opputfh.object.nfs_fh4_len);
            break;
        case OP_GETATTR: {
            const bitmap4 &m = a.nfs_argop4_u.opgetattr.attr_request;
            op.mask.assign(m.bitmap4_val, m.bitmap4_val + m.bitmap4_len);
            break;
        }
        case OP_SETATTR: {
            const SETATTR4args &s = a.nfs_argop4_u.opsetattr;
            op.mask.assign(s.obj_attributes.attrmask.bitmap4_val,
                           s.obj_attributes.attrmask.bitmap4_val +
                               s.obj_attributes.attrmask.bitmap4_len);
            op.vals = str_of(s.obj_attributes.attr_vals.attrlist4_val,
                             s.obj_attributes.attr_vals.attrlist4_len);
            // The first 4 bytes are the seqid in host byte order, not wire order, followed by the
            // 12 opaque bytes.
            op.stateid = std::string((const char *)&s.stateid.seqid, 4) +
                         std::string(s.stateid.other, sizeof s.stateid.other);
            break;
        }
        case OP_OPEN: op.seqid = a.nfs_argop4_u.opopen.seqid; break;
        case OP_OPEN_CONFIRM: op.seqid = a.nfs_argop4_u.opopen_confirm.seqid; break;
        case OP_CLOSE: op.seqid = a.nfs_argop4_u.opclose.seqid; break;
        case OP_SETCLIENTID: {
            const SETCLIENTID4args &s = a.nfs_argop4_u.opsetclientid;
            op.verifier = std::string(s.client.verifier, sizeof s.client.verifier);
            op.id = str_of(s.client.id.id_val, s.client.id.id_len);
            op.cb_program = s.callback.cb_program;
            op.netid = s.callback.cb_location.na_r_netid;
            op.uaddr = s.callback.cb_location.na_r_addr;
            op.callback_ident = s.callback_ident;
            break;
        }
        case OP_SETCLIENTID_CONFIRM:
            op.clientid = a.nfs_argop4_u.opsetclientid_confirm.clientid;
            op.confirm = std::string(a.nfs_argop4_u.opsetclientid_confirm.setclientid_confirm, 8);
            break;
        default: break;
        }
        c.ops.push_back(op);
    }
    compounds_.push_back(c);
}

void FakeServer::serve(int fd)
{
    XDR xdrs;
    // The stream callbacks get the address of this local, so it must outlive the stream, which is
    // destroyed before the function returns.
    int handle = fd;
    xdrrec_create(&xdrs, 0, 0, &handle, fake_read, fake_write);

    for (;;) {
        struct rpc_msg call;
        char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
        memset(&call, 0, sizeof call);
        // Given buffers of the maximum size, the decoder fills these instead of allocating, so
        // nothing has to be freed for the credentials.
        call.rm_call.cb_cred.oa_base = cred;
        call.rm_call.cb_verf.oa_base = verf;
        xdrs.x_op = XDR_DECODE;
        // Moves to the start of the next record, dropping whatever the previous call left unread;
        // it needs the stream in decode mode.
        xdrrec_skiprecord(&xdrs);
        if (!xdr_callmsg(&xdrs, &call))
            break;

        struct rpc_msg reply;
        memset(&reply, 0, sizeof reply);
        reply.rm_xid = call.rm_xid;
        reply.rm_direction = REPLY;
        reply.rm_reply.rp_stat = MSG_ACCEPTED;
        reply.acpted_rply.ar_verf = _null_auth;

        COMPOUND4args args;
        memset(&args, 0, sizeof args);
        FakeReply fr;
        COMPOUND4res res;
        memset(&res, 0, sizeof res);
        char nothing = 0;

        // Procedure 0 is the NULL call, counted even when refused; any other number is decoded as
        // a COMPOUND.
        if (call.rm_call.cb_proc == 0) {
            null_calls_++;
            if (refuse_null_) {
                reply.acpted_rply.ar_stat = PROG_UNAVAIL;
            } else {
                reply.acpted_rply.ar_stat = SUCCESS;
                reply.acpted_rply.ar_results.where = &nothing;
                reply.acpted_rply.ar_results.proc = (xdrproc_t)xdr_nothing;
            }
        } else {
            if (!xdr_COMPOUND4args(&xdrs, &args)) {
                // A failed decode may have allocated part of the arguments already.
                xdr_free((xdrproc_t)xdr_COMPOUND4args, (char *)&args);
                break;
            }
            Handler h;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Recording comes before the handler and the reply, so a client that has its
                // answer can rely on the compound being listed. Dropped compounds are listed too.
                record(args, (int)call.rm_call.cb_cred.oa_flavor);
                h = handler_;
            }
            // Runs on a copy and without the lock, so a handler may itself call compounds or
            // set_handler.
            h(args, fr);
            // The reply must not point into the arguments from here on; its bytes belong to the
            // reply object, which lives until the end of this iteration.
            xdr_free((xdrproc_t)xdr_COMPOUND4args, (char *)&args);
            if (fr.drop)
                break;
            res.status = fr.status;
            res.resarray.resarray_len = (u_int)fr.results.size();
            res.resarray.resarray_val = fr.results.data();
            reply.acpted_rply.ar_stat = SUCCESS;
            reply.acpted_rply.ar_results.where = (char *)&res;
            reply.acpted_rply.ar_results.proc = (xdrproc_t)xdr_COMPOUND4res;
        }
        xdrs.x_op = XDR_ENCODE;
        // TRUE flushes the record at once; otherwise the reply could sit in the buffer while the
        // client waits.
        if (!xdr_replymsg(&xdrs, &reply) || !xdrrec_endofrecord(&xdrs, TRUE))
            break;
    }
    xdr_destroy(&xdrs);
    std::lock_guard<std::mutex> lock(mu_);
    // The descriptor leaves the list before it is closed, under the same lock, so stop cannot shut
    // down an unrelated descriptor that has reused the number.
    for (auto it = conn_fds_.begin(); it != conn_fds_.end(); ++it) {
        if (*it == fd) {
            conn_fds_.erase(it);
            break;
        }
    }
    close(fd);
}
