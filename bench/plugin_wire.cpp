// The plugin and bare libtirpc side by side: the plugin's requests captured
// on their way to the appliance, the same bytes sent again through
// libtirpc's TCP client, and a plugin session running one primitive.
#include "plugin_wire.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "loopback.h"
#include "rpc_server.h"
#include "xdr_words.h"

namespace bench {

namespace {

// The step through void (*)() is a cast GCC's function-type warning lets pass; the library gets
// the same address back under its own pointer type.
xdrproc_t AsProc(bool_t (*f)(XDR *, void *))
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// The call records a plugin sends, taken on their way to the appliance by a
// relay on its own loopback address (the plugin always dials port 2049).
class Capture {
  public:
    explicit Capture(const std::string &upstream) : upstream_(upstream)
    {
        // The thread starts in the body, not the initializer list, because Relay() uses mu_ and
        // calls_, which are declared after thread_ and must be constructed first.
        listen_fd_ = nas::BindListener("", nas::kNfsPort, &address_);
        if (listen_fd_ >= 0)
            thread_ = std::thread([this] { Relay(); });
    }
    ~Capture()
    {
        // The shutdown makes a blocked accept4 fail, which ends Relay(). It does not touch a
        // connection being relayed, so the client must have hung up before the join can return.
        // The close comes last, so that the descriptor number cannot be reused while the thread
        // still accepts on it.
        if (listen_fd_ >= 0)
            shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    const std::string &address() const { return address_; }
    // The records relayed since the last Take(): each call with its reply.
    std::vector<std::pair<std::string, std::string>> Take()
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::pair<std::string, std::string>> out;
        // The swap leaves calls_ empty, so the next Take() starts afresh.
        out.swap(calls_);
        return out;
    }

  private:
    // One client connection at a time, relayed record by record.
    void Relay()
    {
        int c;
        while ((c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            // Each client connection gets its own upstream connection, closed again at the end of
            // the iteration.
            nastest::RpcConn up(upstream_);
            std::string rec;
            while (nas::ReadRecord(c, &rec, nas::RpcServer::kMaxRecord)) {
                std::string reply;
                if (!nas::WriteRecord(up.fd(), rec) ||
                    !nas::ReadRecord(up.fd(), &reply, 1u << 24)) {
                    break;
                }
                {
                    // The pair is stored before the reply goes back to the plugin. When a plugin
                    // call returns, its records are therefore already there for Take().
                    std::lock_guard<std::mutex> lock(mu_);
                    calls_.emplace_back(rec, reply);
                }
                if (!nas::WriteRecord(c, reply))
                    break;
            }
            close(c);
        }
    }
    std::string upstream_, address_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

bool ParseCall(const std::string &record, Request *out)
{
    // Six header words come first: xid, message type, RPC version, program, version, procedure.
    // Only procedure 1 (COMPOUND) with credential flavor 1 (AUTH_UNIX) passes, so a NULL call
    // gives false.
    nas::XdrReader r{record.data(), record.size()};
    uint32_t w[6], flavor, verf_flavor;
    std::string cred;
    for (uint32_t &x : w)
        if (!r.U32(&x))
            return false;
    if (w[5] != 1 || !r.U32(&flavor) || flavor != 1 || !r.Opaque(&cred) || !r.U32(&verf_flavor) ||
        !r.Opaque(nullptr)) {
        return false;
    }
    // Whatever follows the verifier is the argument body, kept byte for byte.
    out->args.assign(r.p, r.left);
    nas::XdrReader c{cred.data(), cred.size()};
    uint32_t stamp, n, g;
    if (!c.U32(&stamp) || !c.Opaque(&out->machine) || !c.U32(&out->uid) || !c.U32(&out->gid) ||
        !c.U32(&n)) {
        return false;
    }
    // The group count comes from the record itself; a count larger than the credential holds ends
    // at the first failed read.
    for (uint32_t i = 0; i < n; ++i) {
        if (!c.U32(&g))
            return false;
        out->gids.push_back(g);
    }
    return true;
}

// The result bytes of an accepted, successful RPC reply record.
bool ParseReply(const std::string &record, std::string *results)
{
    // The xid is read but not compared with the call's: the pairing rests on Relay() forwarding
    // one call and waiting for its reply.
    nas::XdrReader r{record.data(), record.size()};
    uint32_t xid, type, stat, verf_flavor, accept;
    if (!r.U32(&xid) || !r.U32(&type) || type != 1 || !r.U32(&stat) || stat != 0 ||
        !r.U32(&verf_flavor) || !r.Opaque(nullptr) || !r.U32(&accept) || accept != 0) {
        return false;
    }
    results->assign(r.p, r.left);
    return true;
}

bool_t PutArgs(XDR *x, void *p)
{
    // The bytes go out raw, with no length word or padding, because they are already encoded XDR.
    // libtirpc writes the call header and credential in front of them.
    auto *s = static_cast<std::string *>(p);
    return XDR_PUTBYTES(x, &(*s)[0], static_cast<u_int>(s->size()));
}

bool_t GetResults(XDR *x, void *p) { return xdr_COMPOUND4res(x, static_cast<COMPOUND4res *>(p)); }

}  // namespace

BareClient::BareClient(const std::string &address, const Sequence &seq)
    : reqs_(seq.requests), patches_(seq.patches)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nas::kNfsPort);
    if (reqs_.empty() || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return;
    // With RPC_ANYSOCK the library opens and connects the socket itself, and clnt_destroy closes
    // it. The port set above is not zero, so no portmapper is asked.
    int fd = RPC_ANYSOCK;
    clnt_ = clnttcp_create(&sa, nas::kProgram, nas::kVersion, &fd, 0, 0);
    if (!clnt_)
        return;
    const Request &r = reqs_[0];
    clnt_->cl_auth =
        authunix_create(const_cast<char *>(r.machine.c_str()), r.uid, r.gid,
                        static_cast<int>(r.gids.size()), const_cast<gid_t *>(r.gids.data()));
    // Marks the replies that later requests depend on, so that Run() calls TakeValues() for no
    // others.
    gives_.assign(reqs_.size(), false);
    for (const Patch &p : patches_)
        if (p.kind == Patch::kFromReply)
            gives_[p.reply] = true;
}

BareClient::~BareClient()
{
    if (!clnt_)
        return;
    if (clnt_->cl_auth)
        auth_destroy(clnt_->cl_auth);
    clnt_destroy(clnt_);
}

bool BareClient::TakeValues(size_t i, const COMPOUND4res &res)
{
    const size_t most = sizeof values_ / sizeof values_[0];
    size_t n = HandedOut(res, values_, most);
    for (const Patch &p : patches_) {
        if (p.kind != Patch::kFromReply || p.reply != i)
            continue;
        // The value must exist in this reply, fit in values_ and have the captured length, since
        // an in-place overwrite cannot shift the bytes behind it. A patch with offset 40 and
        // length 8 replaces bytes 40 to 47 of that request.
        if (p.value >= n || p.value >= most || values_[p.value].length != p.length)
            return false;
        std::memcpy(&reqs_[p.request].args[p.offset], values_[p.value].bytes, p.length);
    }
    return true;
}

bool BareClient::Run()
{
    bool ok = true;
    ++runs_;
    for (const Patch &p : patches_) {
        if (p.kind != Patch::kFreshName)
            continue;
        // Eight hex digits and the terminator: run 10 gives "0000000a". The copy leaves the
        // terminator out and stops at the patch's length.
        char number[9];
        snprintf(number, sizeof number, "%08x", runs_);
        std::memcpy(&reqs_[p.request].args[p.offset], number, std::min<size_t>(8, p.length));
    }
    for (size_t i = 0; i < reqs_.size(); ++i) {
        COMPOUND4res res;
        // XDR decoding allocates where it finds null pointers, and xdr_free walks the struct even
        // after a failed call, so it must start zeroed.
        std::memset(&res, 0, sizeof res);
        timeval tv{120, 0};
        // `ok` stands last in the chain, so the remaining requests are still sent after one has
        // failed.
        ok = clnt_call(clnt_, 1, AsProc(PutArgs), reinterpret_cast<char *>(&reqs_[i].args),
                       AsProc(GetResults), reinterpret_cast<char *>(&res), tv) == RPC_SUCCESS &&
             res.status == NFS4_OK && ok;
        // A client goes on only with the values its own replies gave.
        if (ok && gives_[i])
            ok = TakeValues(i, res);
        xdr_free(AsProc(GetResults), reinterpret_cast<char *>(&res));
    }
    return ok;
}

PluginSession::PluginSession(const std::string &so, const std::string &address) : address_(address)
{
    std::string error;
    owned_ = nas_host::Plugin::Load(so, &error);
    if (!owned_ || owned_->Init() != VIX_OK) {
        fprintf(stderr, "cannot load %s: %s\n", so.c_str(), error.c_str());
        owned_.reset();
        return;
    }
    plugin_ = owned_.get();
    ds_ = Datastore(address_);
    // An ID of 0 means no session: ready() is then false and the destructor skips EndSession.
    if (plugin_->StartSession(&ds_, nullptr, &id_) != VIX_OK)
        id_ = 0;
}

PluginSession::PluginSession(nas_host::Plugin *shared, const std::string &address)
    : address_(address), plugin_(shared)
{
    // owned_ stays null here, so the destructor ends this session but leaves the plugin
    // initialized for its owner.
    ds_ = Datastore(address_);
    if (plugin_->StartSession(&ds_, nullptr, &id_) != VIX_OK)
        id_ = 0;
}

PluginSession::~PluginSession()
{
    // The session ends before Done() shuts the plugin down.
    if (id_ != 0)
        plugin_->EndSession(id_);
    if (owned_)
        owned_->Done();
}

bool PluginSession::Run(Op op)
{
    if (op == kStatx) {
        VixDiskLibNasPluginStatXResult out = {};
        return plugin_->Statx(id_, kHostFile, &out) == VIX_OK;
    }
    // No progress record: its callback is the host's work, not the plugin's.
    if (op == kResv)
        return plugin_->ResvSpace(id_, kHostFile, nullptr) == VIX_OK;
    return plugin_->Clone(id_, kHostCloneSource, kHostClone,
                          VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED, nullptr, nullptr) == VIX_OK;
}

bool ReadyFor(Op op, const std::string &dir)
{
    if (op != kClone)
        return true;
    return unlink((dir + "/" + kCloneName).c_str()) == 0 || errno == ENOENT;
}

// The COMPOUNDs one `op` sends on a session that has mounted already.
bool CaptureRequests(const std::string &so, const std::string &address, const std::string &dir,
                     Op op, Sequence *out)
{
    // Declared before the session and so destroyed after it: the session's connection has to end
    // before the relay can be joined.
    Capture cap(address);
    if (cap.address().empty())
        return false;
    PluginSession s(so, cap.address());
    if (!s.ready() || !ReadyFor(op, dir) || !s.Run(op))
        return false;  // the mount comes first
    // Drops the session's NULL call and the mount; ParseCall() would reject the former.
    cap.Take();
    if (!ReadyFor(op, dir) || !s.Run(op) || !ReadyFor(op, dir))
        return false;
    std::vector<std::string> args, results;
    for (const auto &rec : cap.Take()) {
        Request r;
        if (!ParseCall(rec.first, &r) || !ParseReply(rec.second, &r.results))
            return false;
        out->requests.push_back(r);
        args.push_back(r.args);
        results.push_back(r.results);
    }
    std::string error;
    if (!FindPatches(args, results, &out->patches, &error)) {
        fprintf(stderr, "the captured %s compounds: %s\n", op == kClone ? "clone" : "primitive",
                error.c_str());
        return false;
    }
    return !out->requests.empty();
}

}  // namespace bench
