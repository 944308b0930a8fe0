// The raw test client: TCP, record marking, RPC call headers with AUTH_NONE
// or AUTH_UNIX, and COMPOUND coding through the generated routines.
#include "nfs_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "loopback.h"
#include "rpc_server.h"

namespace nastest {

namespace {

// Appends v in XDR's big-endian order, so 1 becomes the bytes 00 00 00 01.
void PutU32(std::string *s, uint32_t v)
{
    uint32_t be = htonl(v);
    s->append(reinterpret_cast<const char *>(&be), 4);
}

// There is no bounds check here: callers must first make sure that at + 4 bytes exist. The copy
// through memcpy keeps unaligned offsets legal.
uint32_t GetU32(const std::string &s, size_t at)
{
    uint32_t be;
    std::memcpy(&be, s.data() + at, 4);
    return ntohl(be);
}

}  // namespace

// Throws when the address cannot be parsed or the connection fails. A destructor does not run
// after its constructor throws, so the socket is closed here on that path.
RpcConn::RpcConn(const std::string &address, uint16_t port)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!nas::SocketAddress(address, port, &ss, &len))
        throw std::invalid_argument("bad address " + address);
    fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        if (fd_ >= 0)
            close(fd_);
        throw std::system_error(e, std::generic_category(), "connect " + address);
    }
}

RpcConn::~RpcConn()
{
    if (fd_ >= 0)
        close(fd_);
}

// Sends the bytes as they are, without a record mark, so the caller supplies the framing. The loop
// continues after short sends, and MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool RpcConn::SendRaw(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool RpcConn::ReadReply(std::string *reply) { return nas::ReadRecord(fd_, reply, 64u << 20); }

// Handles one call at a time: it sends the message as one record and reads one reply. A reply with
// another xid is not skipped but makes the call return false.
bool RpcConn::Call(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args,
                   std::string *reply, uint32_t cred_flavor)
{
    std::string msg;
    PutU32(&msg, ++xid_);
    PutU32(&msg, 0);  // CALL
    // The RPC protocol version, not the program's.
    PutU32(&msg, 2);
    PutU32(&msg, prog);
    PutU32(&msg, vers);
    PutU32(&msg, proc);
    PutU32(&msg, cred_flavor);
    if (cred_flavor == 1) {
        // Built apart from msg because its length goes in front of it; here that is 24 bytes.
        // "host" fills exactly four bytes, so it needs no XDR padding, while a name of another
        // length would.
        std::string body;
        PutU32(&body, 12345);  // stamp
        PutU32(&body, 4);
        body += "host";
        PutU32(&body, static_cast<uint32_t>(getuid()));
        PutU32(&body, static_cast<uint32_t>(getgid()));
        PutU32(&body, 0);  // no extra groups
        PutU32(&msg, static_cast<uint32_t>(body.size()));
        msg += body;
    } else {
        PutU32(&msg, 0);
    }
    PutU32(&msg, 0);  // verifier AUTH_NONE
    PutU32(&msg, 0);
    msg += args;
    if (!nas::WriteRecord(fd_, msg))
        return false;
    if (!ReadReply(reply))
        return false;
    // Only the xid is compared here; the eight bytes also cover the message type, which
    // ParseReplyHeader checks.
    return reply->size() >= 8 && GetU32(*reply, 0) == xid_;
}

// Reads by fixed offsets: xid at 0, message type at 4 (1 is a reply), reply_stat at 8. True means
// that the header was well formed, not that the call was accepted, so callers still look at
// reply_stat and accept_stat.
bool ParseReplyHeader(const std::string &r, ReplyHeader *h)
{
    if (r.size() < 12 || GetU32(r, 4) != 1)
        return false;
    h->reply_stat = GetU32(r, 8);
    // A denied call. With reject_stat 0 (version mismatch) low and high are the supported range;
    // with an authentication error low holds the auth status and there is no high.
    if (h->reply_stat == 1) {
        if (r.size() < 20)
            return false;
        h->reject_stat = GetU32(r, 12);
        h->low = GetU32(r, 16);
        if (h->reject_stat == 0 && r.size() >= 24)
            h->high = GetU32(r, 20);
        return true;
    }
    if (r.size() < 24)
        return false;
    uint32_t verf_len = GetU32(r, 16);
    // The verifier body is padded to a multiple of four: a length of 0 puts accept_stat at 20, a
    // length of 5 puts it at 28.
    size_t at = 20 + ((verf_len + 3) & ~3u);
    if (r.size() < at + 4)
        return false;
    h->accept_stat = GetU32(r, at);
    at += 4;
    // Status 2 is PROG_MISMATCH, which is followed by the lowest and highest supported versions.
    if (h->accept_stat == 2 && r.size() >= at + 8) {
        h->low = GetU32(r, at);
        h->high = GetU32(r, at + 4);
    }
    h->body = at;
    return true;
}

// Frees what the XDR decoder allocated inside res. Compound can also return a Reply it never
// decoded into, so res must then hold null pointers.
Reply::~Reply()
{
    XDR x;
    std::memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    xdr_COMPOUND4res(&x, &res);
}

// Reads the status without knowing the operation, since the result arms begin with their nfsstat4.
// The index must be below count().
nfsstat4 Reply::op_status(size_t i) const
{
    nfsstat4 s;
    std::memcpy(&s, &op(i).nfs_resop4_u, sizeof s);
    return s;
}

// --- Ops ---------------------------------------------------------------------

char *Ops::Keep(const std::string &s)
{
    // The argument structures keep raw pointers to these copies until the compound is encoded, so
    // adding a string must not move the earlier ones.
    strings_.push_back(s);
    return &strings_.back()[0];
}

// The reference is good only until the next Add, which may move the array. Zeroing gives fields
// that a caller leaves out a defined value, such as the all-zero stateid of SetAttr without sid.
nfs_argop4 &Ops::Add(nfs_opnum4 op)
{
    args.emplace_back();
    std::memset(&args.back(), 0, sizeof(nfs_argop4));
    args.back().argop = op;
    return args.back();
}

Ops &Ops::Raw(nfs_opnum4 op)
{
    Add(op);
    return *this;
}

Ops &Ops::PutRootFh() { return Raw(OP_PUTROOTFH); }
Ops &Ops::GetFh() { return Raw(OP_GETFH); }
Ops &Ops::SaveFh() { return Raw(OP_SAVEFH); }
Ops &Ops::RestoreFh() { return Raw(OP_RESTOREFH); }

Ops &Ops::PutFh(const std::string &fh)
{
    auto &a = Add(OP_PUTFH);
    a.nfs_argop4_u.opputfh.object.nfs_fh4_len = static_cast<u_int>(fh.size());
    a.nfs_argop4_u.opputfh.object.nfs_fh4_val = Keep(fh);
    return *this;
}

Ops &Ops::Lookup(const std::string &name)
{
    auto &a = Add(OP_LOOKUP);
    a.nfs_argop4_u.oplookup.objname.utf8string_len = static_cast<u_int>(name.size());
    a.nfs_argop4_u.oplookup.objname.utf8string_val = Keep(name);
    return *this;
}

// "/vol/ds1" becomes PUTROOTFH, LOOKUP vol, LOOKUP ds1, so the next operation has index 3. Empty
// components are skipped, so doubled or trailing slashes add nothing.
Ops &Ops::Path(const std::string &path)
{
    PutRootFh();
    std::stringstream ss(path);
    std::string comp;
    while (std::getline(ss, comp, '/'))
        if (!comp.empty())
            Lookup(comp);
    return *this;
}

Ops &Ops::GetAttr(const std::vector<uint32_t> &mask)
{
    // The mask is copied because the caller's vector may be a temporary that is gone before
    // encoding.
    words_.push_back(mask);
    auto &a = Add(OP_GETATTR);
    a.nfs_argop4_u.opgetattr.attr_request.bitmap4_len = static_cast<u_int>(mask.size());
    a.nfs_argop4_u.opgetattr.attr_request.bitmap4_val = words_.back().data();
    return *this;
}

// vals must already be XDR-encoded, in ascending attribute order. It is not compared with the
// mask, so a mismatched pair is sent as given.
Ops &Ops::SetAttr(const std::vector<uint32_t> &mask, const std::string &vals, const stateid4 *sid)
{
    words_.push_back(mask);
    auto &a = Add(OP_SETATTR);
    auto &s = a.nfs_argop4_u.opsetattr;
    if (sid)
        s.stateid = *sid;
    s.obj_attributes.attrmask.bitmap4_len = static_cast<u_int>(mask.size());
    s.obj_attributes.attrmask.bitmap4_val = words_.back().data();
    s.obj_attributes.attr_vals.attrlist4_len = static_cast<u_int>(vals.size());
    s.obj_attributes.attr_vals.attrlist4_val = Keep(vals);
    return *this;
}

Ops &Ops::SetClientId(const std::string &name, const std::string &verifier8)
{
    auto &a = Add(OP_SETCLIENTID);
    auto &s = a.nfs_argop4_u.opsetclientid;
    // Exactly eight bytes are copied, so verifier8 must be at least that long.
    std::memcpy(s.client.verifier, verifier8.data(), 8);
    s.client.id.id_len = static_cast<u_int>(name.size());
    s.client.id.id_val = Keep(name);
    s.callback.cb_program = 0;
    s.callback.cb_location.na_r_netid = Keep("tcp");
    s.callback.cb_location.na_r_addr = Keep("127.0.0.1.0.0");
    return *this;
}

Ops &Ops::SetClientIdConfirm(uint64_t id, const std::string &confirm8)
{
    auto &a = Add(OP_SETCLIENTID_CONFIRM);
    a.nfs_argop4_u.opsetclientid_confirm.clientid = id;
    std::memcpy(a.nfs_argop4_u.opsetclientid_confirm.setclientid_confirm, confirm8.data(), 8);
    return *this;
}

Ops &Ops::Renew(uint64_t id)
{
    Add(OP_RENEW).nfs_argop4_u.oprenew.clientid = id;
    return *this;
}

// Opens name in the directory that is the current filehandle, so Path to the directory comes
// first. A negative createmode opens an existing file only; other values are passed on as the
// createmode4. After success the opened file is the current filehandle, which is why callers can
// add GetFh next.
Ops &Ops::Open(uint32_t seqid, uint64_t clientid, const std::string &owner, const std::string &name,
               int createmode, uint32_t access, uint32_t mode)
{
    auto &a = Add(OP_OPEN);
    auto &o = a.nfs_argop4_u.opopen;
    o.seqid = seqid;
    o.share_access = access;
    o.share_deny = 0;
    o.owner.clientid = clientid;
    o.owner.owner.owner_len = static_cast<u_int>(owner.size());
    o.owner.owner.owner_val = Keep(owner);
    if (createmode >= 0) {
        o.openhow.opentype = OPEN4_CREATE;
        auto &how = o.openhow.openflag4_u.how;
        how.mode = static_cast<createmode4>(createmode);
        // Bit 1 of word 1 is attribute 32 + 1 = 33, the mode. Its value is a single 32-bit word,
        // hence the attribute length of 4.
        words_.push_back({0, 2, 0});
        how.createhow4_u.createattrs.attrmask.bitmap4_len = 3;
        how.createhow4_u.createattrs.attrmask.bitmap4_val = words_.back().data();
        std::string v = U32Bytes(mode);
        how.createhow4_u.createattrs.attr_vals.attrlist4_len = 4;
        how.createhow4_u.createattrs.attr_vals.attrlist4_val = Keep(v);
    } else {
        o.openhow.opentype = OPEN4_NOCREATE;
    }
    o.claim.claim = CLAIM_NULL;
    o.claim.open_claim4_u.file.utf8string_len = static_cast<u_int>(name.size());
    o.claim.open_claim4_u.file.utf8string_val = Keep(name);
    return *this;
}

Ops &Ops::OpenConfirm(const stateid4 &sid, uint32_t seqid)
{
    auto &a = Add(OP_OPEN_CONFIRM);
    a.nfs_argop4_u.opopen_confirm.open_stateid = sid;
    a.nfs_argop4_u.opopen_confirm.seqid = seqid;
    return *this;
}

Ops &Ops::Close(uint32_t seqid, const stateid4 &sid)
{
    auto &a = Add(OP_CLOSE);
    a.nfs_argop4_u.opclose.seqid = seqid;
    a.nfs_argop4_u.opclose.open_stateid = sid;
    return *this;
}

Ops &Ops::DelegReturn(const stateid4 &sid)
{
    Add(OP_DELEGRETURN).nfs_argop4_u.opdelegreturn.deleg_stateid = sid;
    return *this;
}

// Calls Keep but never Add, so an out pointer into the last added argument stays valid throughout.
void Ops::Fill(netloc4 *out, const nas::Location &l)
{
    std::memset(out, 0, sizeof *out);
    out->nl_type = static_cast<netloc_type4>(l.type);
    if (l.type == NL4_NETADDR) {
        out->netloc4_u.nl_addr.na_r_netid = Keep(l.netid);
        out->netloc4_u.nl_addr.na_r_addr = Keep(l.addr);
    } else {
        out->netloc4_u.nl_name.utf8string_len = static_cast<u_int>(l.text.size());
        out->netloc4_u.nl_name.utf8string_val = Keep(l.text);
    }
}

Ops &Ops::CopyNotify(const nas::Location &dest)
{
    Fill(&Add(OP_COPY_NOTIFY).nfs_argop4_u.opcopy_notify.cna_dest_server, dest);
    return *this;
}

Ops &Ops::CopyRevoke(const nas::Location &dest)
{
    Fill(&Add(OP_COPY_REVOKE).nfs_argop4_u.opcopy_revoke.cra_dest_server, dest);
    return *this;
}

Ops &Ops::Copy(const std::vector<nas::Location> &sources, uint32_t flags, uint64_t src_off,
               uint64_t dst_off, uint64_t count)
{
    // Sized before filling, so that the elements do not move. With no sources the list is sent
    // with length 0.
    locs_.emplace_back(sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        Fill(&locs_.back()[i], sources[i]);
    auto &c = Add(OP_COPY).nfs_argop4_u.opcopy;
    c.ca_src_offset = src_off;
    c.ca_dst_offset = dst_off;
    c.ca_count = count;
    c.ca_flags = flags;
    c.ca_source_server.ca_source_server_len = static_cast<u_int>(sources.size());
    c.ca_source_server.ca_source_server_val = locs_.back().data();
    return *this;
}

Ops &Ops::CopyStatus(const stateid4 &sid)
{
    Add(OP_COPY_STATUS).nfs_argop4_u.opcopy_status.csa_stateid = sid;
    return *this;
}

Ops &Ops::CopyAbort(const stateid4 &sid)
{
    Add(OP_COPY_ABORT).nfs_argop4_u.opcopy_abort.caa_state_id = sid;
    return *this;
}

Ops &Ops::Read(uint64_t offset, uint32_t count)
{
    READ4args &a = Add(OP_READ).nfs_argop4_u.opread;
    a.offset = offset;
    a.count = count;
    return *this;
}

// --- Client ------------------------------------------------------------------

std::unique_ptr<Reply> Client::Compound(const std::string &tag, Ops &ops, uint32_t minor,
                                        uint32_t cred_flavor)
{
    // The caller gets a Reply even when the exchange fails: hdr shows a refused call, and ok is
    // set only by decoding the results. An NFS error status still decodes, so status() must be
    // checked separately.
    auto reply = std::make_unique<Reply>();
    COMPOUND4args args;
    std::memset(&args, 0, sizeof args);
    std::string t = tag;
    args.tag.utf8string_len = static_cast<u_int>(t.size());
    args.tag.utf8string_val = &t[0];
    args.minorversion = minor;
    args.argarray.argarray_len = static_cast<u_int>(ops.args.size());
    args.argarray.argarray_val = ops.args.data();
    // Encoding is limited to 1 MiB; arguments that do not fit make xdr_COMPOUND4args fail and this
    // function throw. The buffer is then cut to the bytes actually encoded.
    std::string buf(1u << 20, '\0');
    XDR x;
    xdrmem_create(&x, &buf[0], static_cast<u_int>(buf.size()), XDR_ENCODE);
    if (!xdr_COMPOUND4args(&x, &args))
        throw std::runtime_error("cannot encode COMPOUND");
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    std::string r;
    if (!conn_.Call(nas::kProgram, nas::kVersion, 1, buf, &r, cred_flavor))
        return reply;
    if (!ParseReplyHeader(r, &reply->hdr) || reply->hdr.reply_stat != 0 ||
        reply->hdr.accept_stat != 0) {
        return reply;
    }
    XDR d;
    xdrmem_create(&d, &r[reply->hdr.body], static_cast<u_int>(r.size() - reply->hdr.body),
                  XDR_DECODE);
    // Decoding allocates memory within res, which the destructor of Reply releases.
    reply->ok = xdr_COMPOUND4res(&d, &reply->res);
    xdr_destroy(&d);
    return reply;
}

// True only means that a well-formed reply came back. A refusal such as PROG_UNAVAIL also returns
// true and shows in h->accept_stat.
bool Client::Null(ReplyHeader *h)
{
    std::string r;
    return conn_.Call(nas::kProgram, nas::kVersion, 0, "", &r, 0) && ParseReplyHeader(r, h);
}

// The server's confirm verifier from the first compound has to be echoed in the second before the
// client id is usable. *clientid is written before that confirmation, so it may be set although
// the result is false.
bool Client::SetupClient(uint64_t *clientid, const std::string &name)
{
    Ops a;
    a.SetClientId(name, "12345670");
    auto r = Compound("SETCLIENTID", a);
    if (!r->ok || r->status() != NFS4_OK)
        return false;
    const auto &ok = r->op(0).nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
    *clientid = ok.clientid;
    Ops b;
    b.SetClientIdConfirm(ok.clientid, std::string(ok.setclientid_confirm, 8));
    auto c = Compound("SETCLIENTID_CONFIRM", b);
    return c->ok && c->status() == NFS4_OK;
}

// Runs the whole life of an open: OPEN, OPEN_CONFIRM if the server asks for it, then CLOSE. A
// missing or undecodable reply is reported as NFS4ERR_IO. *fh is set right after the OPEN, so it
// can hold a handle even when a later step fails.
nfsstat4 Client::CreateFile(uint64_t clientid, const std::string &dir, const std::string &name,
                            int createmode, std::string *fh)
{
    // A new owner for each call lets the seqid start at 0 with no earlier sequence to continue.
    static std::atomic<int> owner_counter{0};
    std::string owner = "owner-" + std::to_string(++owner_counter);
    Ops a;
    a.Path(dir).Open(0, clientid, owner, name, createmode).GetFh();
    auto r = Compound("PRE_COPY_STEP1", a);
    if (!r->ok)
        return NFS4ERR_IO;
    if (r->status() != NFS4_OK)
        return r->status();
    // GETFH is last and OPEN just before it: for "/vol/ds1" there are five results, and OPEN is
    // number 3.
    const auto &ok = r->op(r->count() - 2).nfs_resop4_u.opopen.OPEN4res_u.resok4;
    stateid4 sid = ok.stateid;
    bool deleg = ok.delegation.delegation_type == OPEN_DELEGATE_READ;
    stateid4 dsid = deleg ? ok.delegation.open_delegation4_u.read.stateid : ZeroStateId();
    *fh = Handle(r->op(r->count() - 1));
    // OPEN used seqid 0. With a confirmation OPEN_CONFIRM takes 1 and CLOSE takes 2; without one
    // CLOSE takes 1.
    uint32_t seqid = 1;
    if (ok.rflags & OPEN4_RESULT_CONFIRM) {
        Ops b;
        b.PutFh(*fh).OpenConfirm(sid, seqid++);
        auto c = Compound("PRE_COPY_STEP1.5", b);
        if (!c->ok)
            return NFS4ERR_IO;
        if (c->status() != NFS4_OK)
            return c->status();
        // Confirming returns a new stateid, and CLOSE has to carry that one. Result 0 is the
        // PUTFH.
        sid = c->op(1).nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
    }
    Ops d;
    d.PutFh(*fh);
    // DELEGRETURN has no seqid, so the number for CLOSE is the same with or without it.
    if (deleg)
        d.DelegReturn(dsid);
    d.Close(seqid, sid);
    auto e = Compound("PRE_COPY_STEP2", d);
    if (!e->ok)
        return NFS4ERR_IO;
    return e->status();
}

// *fh is left untouched unless the whole compound succeeds.
nfsstat4 Client::GetHandle(const std::string &path, std::string *fh)
{
    Ops a;
    a.Path(path).GetFh();
    auto r = Compound("GETFH", a);
    if (!r->ok)
        return NFS4ERR_IO;
    if (r->status() == NFS4_OK)
        *fh = Handle(r->op(r->count() - 1));
    return r->status();
}

// Copies the bytes, so the string may outlive the Reply. The argument must be a successful GETFH
// result, as the union arm is not checked.
std::string Handle(const nfs_resop4 &r)
{
    const auto &o = r.nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    return std::string(o.nfs_fh4_val, o.nfs_fh4_len);
}

stateid4 ZeroStateId()
{
    stateid4 s;
    std::memset(&s, 0, sizeof s);
    return s;
}

// A colon marks the host as IPv6. The suffix is port 2049 as 8 * 256 + 1, so "::1" gives "tcp6"
// and "::1.8.1".
nas::Location NetAddr(const std::string &host)
{
    nas::Location l;
    l.type = 2;
    l.netid = host.find(':') != std::string::npos ? "tcp6" : "tcp";
    l.addr = host + ".8.1";
    return l;
}

std::string U32Bytes(uint32_t v)
{
    std::string s;
    PutU32(&s, v);
    return s;
}

// The high word goes first, as in an XDR hyper.
std::string U64Bytes(uint64_t v)
{
    return U32Bytes(static_cast<uint32_t>(v >> 32)) + U32Bytes(static_cast<uint32_t>(v));
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces existing contents; the stream is flushed and closed on return, so the data can be read
// through the server afterwards.
void WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

}  // namespace nastest
