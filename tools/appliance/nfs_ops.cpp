// The COMPOUND procedure: decoding, fault injection, the record, and every
// operation the appliance serves, on real files and real protocol state.
// The reply status is that of the last operation performed (RFC 5661 16.2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "appliance_impl.h"
#include "copy_engine.h"
#include "xdr_words.h"

namespace nas {

namespace {

// Attribute numbers served.
enum : uint32_t {
  A_SUPPORTED = 0, A_TYPE = 1, A_FH_EXPIRE = 2, A_CHANGE = 3, A_SIZE = 4, A_LINK = 5,
  A_SYMLINK = 6, A_NAMED = 7, A_FSID = 8, A_UNIQUE = 9, A_LEASE = 10, A_RDATTR_ERR = 11,
  A_FILEHANDLE = 19, A_FILEID = 20, A_MODE = 33, A_NUMLINKS = 35, A_OWNER = 36,
  A_GROUP = 37, A_SPACE_USED = 45, A_TIME_ACCESS = 47, A_TIME_META = 52,
  A_TIME_MODIFY = 53, A_SPACE_RESERVE = 77,
};
constexpr uint32_t kSupported[] = {A_SUPPORTED, A_TYPE, A_FH_EXPIRE, A_CHANGE, A_SIZE,
                                   A_LINK, A_SYMLINK, A_NAMED, A_FSID, A_UNIQUE, A_LEASE,
                                   A_RDATTR_ERR, A_FILEHANDLE, A_FILEID, A_MODE, A_NUMLINKS,
                                   A_OWNER, A_GROUP, A_SPACE_USED, A_TIME_ACCESS,
                                   A_TIME_META, A_TIME_MODIFY, A_SPACE_RESERVE};

bool IsSupported(uint32_t a) {
  for (uint32_t s : kSupported)
    if (s == a) return true;
  return false;
}

bool Writable(uint32_t a) {
  return a == A_SIZE || a == A_MODE || a == A_OWNER || a == A_GROUP || a == A_SPACE_RESERVE;
}

std::vector<uint32_t> MaskOf(const bitmap4& b) {
  return std::vector<uint32_t>(b.bitmap4_val, b.bitmap4_val + b.bitmap4_len);
}

bool MaskHas(const std::vector<uint32_t>& m, uint32_t a) {
  return a / 32 < m.size() && (m[a / 32] >> (a % 32)) & 1u;
}

void MaskSet(std::vector<uint32_t>* m, uint32_t a) {
  if (m->size() <= a / 32) m->resize(a / 32 + 1, 0);
  (*m)[a / 32] |= 1u << (a % 32);
}

std::string Str(const utf8string& u) { return std::string(u.utf8string_val, u.utf8string_len); }

StateId FromWire(const stateid4& s) {
  StateId r;
  r.seqid = s.seqid;
  std::memcpy(r.other.data(), s.other, 12);
  return r;
}

stateid4 ToWire(const StateId& s) {
  stateid4 r;
  r.seqid = s.seqid;
  std::memcpy(r.other, s.other.data(), 12);
  return r;
}

std::string OtherKey(const StateId& s) {
  return std::string(reinterpret_cast<const char*>(s.other.data()), 12);
}

Location FromWire(const netloc4& l) {
  Location r;
  r.type = static_cast<uint32_t>(l.nl_type);
  if (l.nl_type == NL4_NAME) r.text = Str(l.netloc4_u.nl_name);
  if (l.nl_type == NL4_URL) r.text = Str(l.netloc4_u.nl_url);
  if (l.nl_type == NL4_NETADDR) {
    if (l.netloc4_u.nl_addr.na_r_netid) r.netid = l.netloc4_u.nl_addr.na_r_netid;
    if (l.netloc4_u.nl_addr.na_r_addr) r.addr = l.netloc4_u.nl_addr.na_r_addr;
  }
  return r;
}

// Status values that leave an open owner's seqid unconsumed (RFC 7530 9.1.7).
bool ConsumesSeqid(nfsstat4 s) {
  switch (s) {
    case NFS4ERR_STALE_CLIENTID:
    case NFS4ERR_STALE_STATEID:
    case NFS4ERR_BAD_STATEID:
    case NFS4ERR_BAD_SEQID:
    case NFS4ERR_BADXDR:
    case NFS4ERR_RESOURCE:
    case NFS4ERR_NOFILEHANDLE:
    case NFS4ERR_MOVED:
      return false;
    default:
      return true;
  }
}

nfsstat4 CheckName(const std::string& name) {
  if (name.empty()) return NFS4ERR_INVAL;
  if (name.size() > 255) return NFS4ERR_NAMETOOLONG;
  if (name == "." || name == "..") return NFS4ERR_BADNAME;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return NFS4ERR_BADNAME;
  }
  return NFS4_OK;
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

uint64_t ChangeOf(const struct stat& st) {
  return static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

bool ParseId(const std::string& text, bool group, uint32_t* id) {
  if (text.empty()) return false;
  bool numeric = text.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    if (text.size() > 10) return false;
    unsigned long long v = std::stoull(text);
    if (v > 0xffffffffull) return false;
    *id = static_cast<uint32_t>(v);
    return true;
  }
  std::string name = text.substr(0, text.find('@'));
  if (name.empty()) return false;
  std::vector<char> buf(16384);
  if (group) {
    struct group g, *res = nullptr;
    if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &res) != 0 || !res) return false;
    *id = res->gr_gid;
  } else {
    struct passwd p, *res = nullptr;
    if (getpwnam_r(name.c_str(), &p, buf.data(), buf.size(), &res) != 0 || !res) return false;
    *id = res->pw_uid;
  }
  return true;
}

std::string FormatId(uint32_t id, bool group, const ApplianceOptions& o) {
  if (o.owner_format == OwnerFormat::kNames) {
    std::vector<char> buf(16384);
    std::string name;
    if (group) {
      struct group g, *res = nullptr;
      if (getgrgid_r(id, &g, buf.data(), buf.size(), &res) == 0 && res) name = res->gr_name;
    } else {
      struct passwd p, *res = nullptr;
      if (getpwuid_r(id, &p, buf.data(), buf.size(), &res) == 0 && res) name = res->pw_name;
    }
    if (!name.empty()) return o.owner_domain.empty() ? name : name + "@" + o.owner_domain;
  }
  return std::to_string(id);
}

void SetStatus(nfs_resop4* r, nfsstat4 s) {
  // Every result record of the operation union begins with its status.
  std::memcpy(&r->nfs_resop4_u, &s, sizeof s);
}

std::string RandomBytes(size_t n) {
  static std::mutex m;
  static std::mt19937_64 gen(std::random_device{}());
  std::lock_guard<std::mutex> lock(m);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Compound-wide state of one request.
struct Ctx {
  const RpcCall* call = nullptr;
  Arena arena;
  Fh cur, saved;
  std::unique_lock<std::shared_mutex>* lk = nullptr;  // exclusive compounds only
};

OpRecord RecordOp(const nfs_argop4& a) {
  OpRecord r;
  r.op = static_cast<uint32_t>(a.argop);
  const auto& u = a.nfs_argop4_u;
  switch (a.argop) {
    case OP_PUTFH:
      r.fh.assign(u.opputfh.object.nfs_fh4_val, u.opputfh.object.nfs_fh4_len);
      break;
    case OP_LOOKUP:
      r.name = Str(u.oplookup.objname);
      break;
    case OP_GETATTR:
      r.mask = MaskOf(u.opgetattr.attr_request);
      break;
    case OP_SETATTR:
      r.stateid = FromWire(u.opsetattr.stateid);
      r.mask = MaskOf(u.opsetattr.obj_attributes.attrmask);
      r.attr_vals.assign(u.opsetattr.obj_attributes.attr_vals.attrlist4_val,
                         u.opsetattr.obj_attributes.attr_vals.attrlist4_len);
      break;
    case OP_SETCLIENTID: {
      const auto& s = u.opsetclientid;
      r.owner.assign(s.client.id.id_val, s.client.id.id_len);
      r.verifier.assign(s.client.verifier, 8);
      r.cb_program = s.callback.cb_program;
      if (s.callback.cb_location.na_r_netid) r.cb_netid = s.callback.cb_location.na_r_netid;
      if (s.callback.cb_location.na_r_addr) r.cb_addr = s.callback.cb_location.na_r_addr;
      break;
    }
    case OP_SETCLIENTID_CONFIRM:
      r.clientid = u.opsetclientid_confirm.clientid;
      r.verifier.assign(u.opsetclientid_confirm.setclientid_confirm, 8);
      break;
    case OP_RENEW:
      r.clientid = u.oprenew.clientid;
      break;
    case OP_OPEN: {
      const auto& o = u.opopen;
      r.seqid = o.seqid;
      r.share_access = o.share_access;
      r.share_deny = o.share_deny;
      r.clientid = o.owner.clientid;
      r.owner.assign(o.owner.owner.owner_val, o.owner.owner.owner_len);
      r.opentype = static_cast<int32_t>(o.openhow.opentype);
      if (o.openhow.opentype == OPEN4_CREATE) {
        const auto& how = o.openhow.openflag4_u.how;
        r.createmode = static_cast<int32_t>(how.mode);
        if (how.mode == UNCHECKED4 || how.mode == GUARDED4) {
          r.mask = MaskOf(how.createhow4_u.createattrs.attrmask);
          r.attr_vals.assign(how.createhow4_u.createattrs.attr_vals.attrlist4_val,
                             how.createhow4_u.createattrs.attr_vals.attrlist4_len);
        }
      }
      if (o.claim.claim == CLAIM_NULL) r.name = Str(o.claim.open_claim4_u.file);
      break;
    }
    case OP_OPEN_CONFIRM:
      r.seqid = u.opopen_confirm.seqid;
      r.stateid = FromWire(u.opopen_confirm.open_stateid);
      break;
    case OP_CLOSE:
      r.seqid = u.opclose.seqid;
      r.stateid = FromWire(u.opclose.open_stateid);
      break;
    case OP_DELEGRETURN:
      r.stateid = FromWire(u.opdelegreturn.deleg_stateid);
      break;
    case OP_COPY_NOTIFY:
      r.locations.push_back(FromWire(u.opcopy_notify.cna_dest_server));
      break;
    case OP_COPY_REVOKE:
      r.locations.push_back(FromWire(u.opcopy_revoke.cra_dest_server));
      break;
    case OP_COPY: {
      const auto& c = u.opcopy;
      r.src_offset = c.ca_src_offset;
      r.dst_offset = c.ca_dst_offset;
      r.count = c.ca_count;
      r.flags = c.ca_flags;
      r.name = Str(c.ca_destination);
      for (u_int i = 0; i < c.ca_source_server.ca_source_server_len; ++i)
        r.locations.push_back(FromWire(c.ca_source_server.ca_source_server_val[i]));
      break;
    }
    case OP_COPY_STATUS:
      r.stateid = FromWire(u.opcopy_status.csa_stateid);
      break;
    case OP_COPY_ABORT:
      r.stateid = FromWire(u.opcopy_abort.caa_state_id);
      break;
    default:
      break;
  }
  return r;
}

// Pre-check of the argument count, so that a bogus count cannot make the
// decoder allocate more than the record could hold.
bool PlausibleCount(const char* p, size_t len) {
  XdrReader in{p, len};
  std::string tag;
  uint32_t minor, count;
  if (!in.Opaque(&tag) || !in.U32(&minor) || !in.U32(&count)) return false;
  return count <= in.left / 4;
}

// Operations that change nothing but the object table (which has its own
// lock): a compound of only these runs beside others under the shared lock.
bool ReadOnly(const COMPOUND4args& a) {
  for (u_int i = 0; i < a.argarray.argarray_len; ++i) {
    switch (a.argarray.argarray_val[i].argop) {
      case OP_PUTROOTFH: case OP_PUTFH: case OP_LOOKUP: case OP_GETFH: case OP_GETATTR:
      case OP_SAVEFH: case OP_RESTOREFH:
        break;
      default:
        return false;
    }
  }
  return true;
}

bool FaultMatches(const std::string& want_tag, int want_op, const COMPOUND4args& a) {
  if (!want_tag.empty() && want_tag != Str(a.tag)) return false;
  if (want_op < 0) return true;
  for (u_int i = 0; i < a.argarray.argarray_len; ++i)
    if (static_cast<int>(a.argarray.argarray_val[i].argop) == want_op) return true;
  return false;
}

void FreeArgs(COMPOUND4args* a) {
  XDR x;
  std::memset(&x, 0, sizeof x);
  x.x_op = XDR_FREE;
  xdr_COMPOUND4args(&x, a);
}

}  // namespace

void BackgroundCopy::Step(uint64_t n) {
  if (ended) return;
  uint64_t left = total - done;
  uint64_t m = n < left ? n : left;
  uint64_t moved = 0;
  int e = m ? CopyRange(src_fd, dst_fd, src_off + done, dst_off + done, m, &moved) : 0;
  done += e ? moved : m;
  if (e) {
    ended = true;
    status = ErrnoToStatus(e);
  } else if (done >= total) {
    ended = true;
    status = NFS4_OK;
  }
  // An ended copy is kept only for its final status: its files are done with.
  if (ended) CloseFiles();
}

void BackgroundCopy::CloseFiles() {
  if (src_fd >= 0) close(src_fd);
  if (dst_fd >= 0) close(dst_fd);
  src_fd = dst_fd = -1;
}

void Appliance::Impl::WaitReplyDelay() {
  std::shared_lock<std::shared_mutex> lock(mu);
  if (reply_delay.count() <= 0) return;
  stop_cv.wait_for(lock, reply_delay, [this] { return stopping.load(); });
}

RpcOutcome Appliance::Impl::Dispatch(const RpcCall& call) {
  if (call.proc == 0) {
    bool refuse;
    {
      std::shared_lock<std::shared_mutex> lock(mu);
      ++null_calls;
      refuse = refuse_null;
    }
    WaitReplyDelay();
    RpcOutcome out;
    out.kind = refuse ? RpcOutcome::kProgUnavail : RpcOutcome::kSuccess;
    return out;
  }
  if (call.proc == 1) return Compound(call);
  RpcOutcome out;
  out.kind = RpcOutcome::kProcUnavail;
  return out;
}

namespace {

// The operations, as members of a small class so that they share the
// appliance state and the compound context without long argument lists.
class Ops {
 public:
  Ops(Appliance::Impl* a, Ctx* c) : A(*a), C(*c) {}

  // Performs one operation into `res`; `injected` is a status to answer in
  // place of performing it (0: none). Returns the operation's status.
  nfsstat4 Run(const nfs_argop4& arg, nfs_resop4* res, nfsstat4 injected);

 private:
  nfsstat4 PutRootFh();
  nfsstat4 PutFh(const PUTFH4args& a);
  nfsstat4 GetFh(GETFH4res* r);
  nfsstat4 Lookup(const LOOKUP4args& a);
  nfsstat4 GetAttr(const GETATTR4args& a, GETATTR4res* r);
  nfsstat4 SetAttr(const SETATTR4args& a, SETATTR4res* r);
  nfsstat4 Access(const ACCESS4args& a, ACCESS4res* r);
  nfsstat4 SetClientId(const SETCLIENTID4args& a, SETCLIENTID4res* r);
  nfsstat4 SetClientIdConfirm(const SETCLIENTID_CONFIRM4args& a);
  nfsstat4 Renew(const RENEW4args& a);
  nfsstat4 Open(const OPEN4args& a, OPEN4res* r, nfsstat4 injected);
  nfsstat4 OpenConfirm(const OPEN_CONFIRM4args& a, OPEN_CONFIRM4res* r, nfsstat4 injected);
  nfsstat4 Close(const CLOSE4args& a, CLOSE4res* r, nfsstat4 injected);
  nfsstat4 DelegReturn(const DELEGRETURN4args& a);
  nfsstat4 CopyNotify(const COPY_NOTIFY4args& a, COPY_NOTIFY4res* r);
  nfsstat4 CopyRevoke(const COPY_REVOKE4args& a);
  nfsstat4 Copy(const COPY4args& a, COPY4res* r);
  nfsstat4 CopyStatus(const COPY_STATUS4args& a, COPY_STATUS4res* r);
  nfsstat4 CopyAbort(const COPY_ABORT4args& a);

  nfsstat4 RegularFile(Object** o);
  nfsstat4 StatObject(const Object& o, struct stat* st);
  nfsstat4 FindState(const stateid4& s, bool deleg, OpenState** st);
  nfsstat4 CheckStateSeqid(const stateid4& given, const OpenState& st);
  nfsstat4 SeqidCheck(OpenOwner* ow, uint32_t seqid, uint32_t op, bool* replay);
  void Consume(OpenOwner* ow, uint32_t seqid, const CachedReply& reply);
  void SetCur(uint64_t obj) {
    C.cur.set = true;
    C.cur.foreign = false;
    C.cur.obj = obj;
    C.cur.raw = A.MakeHandle(obj);
  }

  Appliance::Impl& A;
  Ctx& C;
};

nfsstat4 Ops::Run(const nfs_argop4& arg, nfs_resop4* res, nfsstat4 injected) {
  res->resop = arg.argop;
  const auto& u = arg.nfs_argop4_u;
  auto& ru = res->nfs_resop4_u;
  nfsstat4 s;
  bool seqid_op = arg.argop == OP_OPEN || arg.argop == OP_OPEN_CONFIRM || arg.argop == OP_CLOSE;
  if (injected != NFS4_OK && !seqid_op) {
    SetStatus(res, injected);
    return injected;
  }
  switch (arg.argop) {
    case OP_PUTROOTFH: s = PutRootFh(); break;
    case OP_PUTFH: s = PutFh(u.opputfh); break;
    case OP_GETFH: s = GetFh(&ru.opgetfh); break;
    case OP_SAVEFH:
      s = C.cur.set ? NFS4_OK : NFS4ERR_NOFILEHANDLE;
      if (s == NFS4_OK) C.saved = C.cur;
      break;
    case OP_RESTOREFH:
      s = C.saved.set ? NFS4_OK : NFS4ERR_RESTOREFH;
      if (s == NFS4_OK) C.cur = C.saved;
      break;
    case OP_LOOKUP: s = Lookup(u.oplookup); break;
    case OP_GETATTR: s = GetAttr(u.opgetattr, &ru.opgetattr); break;
    case OP_SETATTR: s = SetAttr(u.opsetattr, &ru.opsetattr); break;
    case OP_ACCESS: s = Access(u.opaccess, &ru.opaccess); break;
    case OP_SETCLIENTID: s = SetClientId(u.opsetclientid, &ru.opsetclientid); break;
    case OP_SETCLIENTID_CONFIRM: s = SetClientIdConfirm(u.opsetclientid_confirm); break;
    case OP_RENEW: s = Renew(u.oprenew); break;
    case OP_OPEN: s = Open(u.opopen, &ru.opopen, injected); break;
    case OP_OPEN_CONFIRM: s = OpenConfirm(u.opopen_confirm, &ru.opopen_confirm, injected); break;
    case OP_CLOSE: s = Close(u.opclose, &ru.opclose, injected); break;
    case OP_DELEGRETURN: s = DelegReturn(u.opdelegreturn); break;
    case OP_COPY_NOTIFY: s = CopyNotify(u.opcopy_notify, &ru.opcopy_notify); break;
    case OP_COPY_REVOKE: s = CopyRevoke(u.opcopy_revoke); break;
    case OP_COPY: s = Copy(u.opcopy, &ru.opcopy); break;
    case OP_COPY_STATUS: s = CopyStatus(u.opcopy_status, &ru.opcopy_status); break;
    case OP_COPY_ABORT: s = CopyAbort(u.opcopy_abort); break;
    case OP_ILLEGAL: s = NFS4ERR_OP_ILLEGAL; break;
    default: s = NFS4ERR_NOTSUPP; break;
  }
  if (s != NFS4_OK) {
    // Failed results carry no body, except the ones whose error arm does.
    if (arg.argop == OP_COPY) {
      uint64_t copied = ru.opcopy.COPY4res_u.cr_bytes_copied;
      std::memset(&ru, 0, sizeof ru);
      ru.opcopy.COPY4res_u.cr_bytes_copied = copied;
    } else {
      std::memset(&ru, 0, sizeof ru);
    }
  }
  SetStatus(res, s);
  return s;
}

nfsstat4 Ops::PutRootFh() {
  auto it = A.exports.find("/");
  if (it != A.exports.end()) {
    struct stat st;
    if (stat(it->second.dir.c_str(), &st) != 0) return NFS4ERR_SERVERFAULT;
    SetCur(A.ObjectFor("/", false, it->second.dir, st.st_dev, st.st_ino));
  } else {
    SetCur(A.ObjectFor("/", true, "", 0, 0));
  }
  return NFS4_OK;
}

nfsstat4 Ops::PutFh(const PUTFH4args& a) {
  Fh fh;
  nfsstat4 s = A.ParseHandle(std::string(a.object.nfs_fh4_val, a.object.nfs_fh4_len), &fh);
  if (s != NFS4_OK) return s;
  if (!fh.foreign) {
    Object* o;
    if ((s = A.Resolve(fh, &o)) != NFS4_OK) return s;
  }
  C.cur = fh;
  return NFS4_OK;
}

nfsstat4 Ops::GetFh(GETFH4res* r) {
  Object* o;
  nfsstat4 s = A.Resolve(C.cur, &o);
  if (s != NFS4_OK) return s;
  char* bytes = C.arena.Keep(C.cur.raw);
  r->GETFH4res_u.resok4.object.nfs_fh4_len = static_cast<u_int>(C.cur.raw.size());
  r->GETFH4res_u.resok4.object.nfs_fh4_val = bytes;
  return NFS4_OK;
}

nfsstat4 Ops::Lookup(const LOOKUP4args& a) {
  Object* dir;
  nfsstat4 s = A.Resolve(C.cur, &dir);
  if (s != NFS4_OK) return s;
  std::string name = Str(a.objname);
  std::string apath = Child(dir->apath, name);
  if (dir->pseudo) {
    if ((s = CheckName(name)) != NFS4_OK) return s;
    if (A.IsPseudo(apath)) {
      SetCur(A.ObjectFor(apath, true, "", 0, 0));
      return NFS4_OK;
    }
    auto it = A.exports.find(apath);
    if (it == A.exports.end()) return NFS4ERR_NOENT;
    struct stat st;
    if (stat(it->second.dir.c_str(), &st) != 0) return NFS4ERR_NOENT;
    SetCur(A.ObjectFor(apath, false, it->second.dir, st.st_dev, st.st_ino));
    return NFS4_OK;
  }
  struct stat st;
  if (lstat(dir->local.c_str(), &st) != 0) return NFS4ERR_STALE;
  if (S_ISLNK(st.st_mode)) return NFS4ERR_SYMLINK;
  if (!S_ISDIR(st.st_mode)) return NFS4ERR_NOTDIR;
  if ((s = CheckName(name)) != NFS4_OK) return s;
  std::string local = dir->local + "/" + name;
  if (lstat(local.c_str(), &st) != 0) return ErrnoToStatus(errno);
  SetCur(A.ObjectFor(apath, false, local, st.st_dev, st.st_ino));
  return NFS4_OK;
}

nfsstat4 Ops::StatObject(const Object& o, struct stat* st) {
  if (o.pseudo) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    st->st_size = 4096;
    st->st_blocks = 8;
    st->st_ino = static_cast<ino_t>(o.id);
    return NFS4_OK;
  }
  if (lstat(o.local.c_str(), st) != 0) return NFS4ERR_STALE;
  return NFS4_OK;
}

nfsstat4 Ops::GetAttr(const GETATTR4args& a, GETATTR4res* r) {
  Object* o;
  nfsstat4 s = A.Resolve(C.cur, &o);
  if (s != NFS4_OK) return s;
  struct stat st;
  if ((s = StatObject(*o, &st)) != NFS4_OK) return s;
  std::vector<uint32_t> req = MaskOf(a.attr_request);
  const FileOverride* ov = nullptr;
  auto oit = A.overrides.find(o->apath);
  if (oit != A.overrides.end()) ov = &oit->second;
  auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  std::vector<uint32_t> got(req.size(), 0);
  XdrWriter v;
  for (uint32_t attr = 0; attr < 32 * req.size(); ++attr) {
    if (!MaskHas(req, attr) || !IsSupported(attr)) continue;
    if (attr == A_SPACE_RESERVE && ov && ov->omit_reserved) continue;
    MaskSet(&got, attr);
    switch (attr) {
      case A_SUPPORTED: {
        std::vector<uint32_t> sup;
        for (uint32_t x : kSupported) MaskSet(&sup, x);
        v.U32(static_cast<uint32_t>(sup.size()));
        for (uint32_t w : sup) v.U32(w);
        break;
      }
      case A_TYPE:
        v.U32(S_ISDIR(st.st_mode) ? NF4DIR : S_ISLNK(st.st_mode) ? NF4LNK
              : S_ISREG(st.st_mode) ? NF4REG : NF4FIFO);
        break;
      case A_FH_EXPIRE: v.U32(FH4_VOLATILE_ANY); break;
      case A_CHANGE: v.U64(ChangeOf(st)); break;
      case A_SIZE:
        v.U64(ov && ov->size ? *ov->size : static_cast<uint64_t>(st.st_size));
        break;
      case A_LINK: v.U32(1); break;
      case A_SYMLINK: v.U32(1); break;
      case A_NAMED: v.U32(0); break;
      case A_FSID: v.U64(static_cast<uint64_t>(st.st_dev)); v.U64(0); break;
      case A_UNIQUE: v.U32(1); break;
      case A_LEASE: v.U32(A.opts.lease_seconds); break;
      case A_RDATTR_ERR: v.U32(0); break;
      case A_FILEHANDLE: v.Opaque(C.cur.raw); break;
      case A_FILEID: v.U64(static_cast<uint64_t>(st.st_ino)); break;
      case A_MODE: v.U32(st.st_mode & 07777); break;
      case A_NUMLINKS: v.U32(static_cast<uint32_t>(st.st_nlink)); break;
      case A_OWNER: {
        auto k = A.owner_kept.find(key);
        v.Opaque(k != A.owner_kept.end() && !o->pseudo ? k->second
                 : FormatId(st.st_uid, false, A.opts));
        break;
      }
      case A_GROUP: {
        auto k = A.group_kept.find(key);
        v.Opaque(k != A.group_kept.end() && !o->pseudo ? k->second
                 : FormatId(st.st_gid, true, A.opts));
        break;
      }
      case A_SPACE_USED:
        v.U64(ov && ov->space_used ? *ov->space_used
              : static_cast<uint64_t>(st.st_blocks) * 512u);
        break;
      case A_TIME_ACCESS: v.Time(st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec)); break;
      case A_TIME_META: v.Time(st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)); break;
      case A_TIME_MODIFY: v.Time(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)); break;
      case A_SPACE_RESERVE: {
        bool res = false;
        auto it = A.reserved.find(key);
        if (it != A.reserved.end() && !o->pseudo) res = it->second;
        if (ov && ov->reserved) res = *ov->reserved;
        v.U32(res ? 1 : 0);
        break;
      }
    }
  }
  while (!got.empty() && got.back() == 0) got.pop_back();
  C.arena.words.push_back(got);
  auto& mask = C.arena.words.back();
  auto& fa = r->GETATTR4res_u.resok4.obj_attributes;
  fa.attrmask.bitmap4_len = static_cast<u_int>(mask.size());
  fa.attrmask.bitmap4_val = mask.data();
  fa.attr_vals.attrlist4_len = static_cast<u_int>(v.s.size());
  fa.attr_vals.attrlist4_val = C.arena.Keep(v.s);
  return NFS4_OK;
}

nfsstat4 Ops::SetAttr(const SETATTR4args& a, SETATTR4res* r) {
  Object* o;
  nfsstat4 s = A.Resolve(C.cur, &o);
  if (s != NFS4_OK) return s;
  std::vector<uint32_t> mask = MaskOf(a.obj_attributes.attrmask);
  XdrReader in{a.obj_attributes.attr_vals.attrlist4_val, a.obj_attributes.attr_vals.attrlist4_len};
  std::optional<uint64_t> size;
  std::optional<uint32_t> mode;
  std::optional<std::string> owner, group;
  std::optional<bool> reserve;
  for (uint32_t attr = 0; attr < 32 * mask.size(); ++attr) {
    if (!MaskHas(mask, attr)) continue;
    if (!IsSupported(attr)) return NFS4ERR_ATTRNOTSUPP;
    if (!Writable(attr)) return NFS4ERR_INVAL;
    uint32_t w;
    uint64_t d;
    std::string t;
    switch (attr) {
      case A_SIZE:
        if (!in.U64(&d)) return NFS4ERR_BADXDR;
        size = d;
        break;
      case A_MODE:
        if (!in.U32(&w)) return NFS4ERR_BADXDR;
        mode = w;
        break;
      case A_OWNER:
        if (!in.Opaque(&t)) return NFS4ERR_BADXDR;
        owner = t;
        break;
      case A_GROUP:
        if (!in.Opaque(&t)) return NFS4ERR_BADXDR;
        group = t;
        break;
      case A_SPACE_RESERVE:
        if (!in.U32(&w) || w > 1) return NFS4ERR_BADXDR;
        reserve = w == 1;
        break;
    }
  }
  if (in.left != 0) return NFS4ERR_BADXDR;
  if (o->pseudo) return mask.empty() ? NFS4_OK : NFS4ERR_ROFS;
  uint32_t uid = 0, gid = 0;
  if (owner && !ParseId(*owner, false, &uid)) return NFS4ERR_BADOWNER;
  if (group && !ParseId(*group, true, &gid)) return NFS4ERR_BADOWNER;
  struct stat st;
  if (lstat(o->local.c_str(), &st) != 0) return NFS4ERR_STALE;
  if ((size || reserve) && !S_ISREG(st.st_mode))
    return S_ISDIR(st.st_mode) ? NFS4ERR_ISDIR : NFS4ERR_INVAL;
  auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  std::vector<uint32_t> set;
  if (size) {
    if (truncate(o->local.c_str(), static_cast<off_t>(*size)) != 0) return ErrnoToStatus(errno);
    MaskSet(&set, A_SIZE);
  }
  if (mode) {
    if (chmod(o->local.c_str(), *mode & 07777) != 0) return ErrnoToStatus(errno);
    MaskSet(&set, A_MODE);
  }
  if (owner || group) {
    uid_t cu = owner ? uid : static_cast<uid_t>(-1);
    gid_t cg = group ? gid : static_cast<gid_t>(-1);
    if (lchown(o->local.c_str(), cu, cg) == 0) {
      if (owner) A.owner_kept.erase(key);
      if (group) A.group_kept.erase(key);
    } else if (errno == EPERM) {
      // Not ours to give away: remember the values and present them.
      if (owner) A.owner_kept[key] = *owner;
      if (group) A.group_kept[key] = *group;
    } else {
      return ErrnoToStatus(errno);
    }
    if (owner) MaskSet(&set, A_OWNER);
    if (group) MaskSet(&set, A_GROUP);
  }
  if (reserve) {
    if (*reserve) {
      int fd = open(o->local.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return ErrnoToStatus(errno);
      struct stat fst;
      int e = 0;
      if (fstat(fd, &fst) != 0) e = errno;
      else if (fst.st_size > 0 && fallocate(fd, 0, 0, fst.st_size) != 0) e = errno;
      close(fd);
      if (e == EOPNOTSUPP) return NFS4ERR_NOTSUPP;
      if (e) return ErrnoToStatus(e);
    }
    A.reserved[key] = *reserve;
    MaskSet(&set, A_SPACE_RESERVE);
  }
  C.arena.words.push_back(set);
  r->attrsset.bitmap4_len = static_cast<u_int>(C.arena.words.back().size());
  r->attrsset.bitmap4_val = C.arena.words.back().data();
  return NFS4_OK;
}

nfsstat4 Ops::Access(const ACCESS4args& a, ACCESS4res* r) {
  Object* o;
  nfsstat4 s = A.Resolve(C.cur, &o);
  if (s != NFS4_OK) return s;
  r->ACCESS4res_u.resok4.supported = a.access & 0x3f;
  r->ACCESS4res_u.resok4.access = a.access & 0x3f;
  return NFS4_OK;
}

nfsstat4 Ops::SetClientId(const SETCLIENTID4args& a, SETCLIENTID4res* r) {
  std::string name(a.client.id.id_val, a.client.id.id_len);
  std::string verifier(a.client.verifier, 8);
  uint64_t id = 0;
  for (auto it = A.clients.begin(); it != A.clients.end();) {
    if (it->second.name == name && !it->second.confirmed) {
      it = A.clients.erase(it);  // a newer SETCLIENTID replaces an unconfirmed one
      continue;
    }
    if (it->second.name == name && it->second.verifier == verifier) id = it->first;
    ++it;
  }
  if (id == 0) {
    Client c;
    c.id = (static_cast<uint64_t>(static_cast<uint32_t>(A.boot)) << 32) | A.next_client++;
    c.name = name;
    c.verifier = verifier;
    c.confirm = RandomBytes(8);
    id = c.id;
    A.clients[id] = c;
  } else {
    A.clients[id].confirm = RandomBytes(8);
  }
  auto& ok = r->SETCLIENTID4res_u.resok4;
  ok.clientid = id;
  std::memcpy(ok.setclientid_confirm, A.clients[id].confirm.data(), 8);
  return NFS4_OK;
}

nfsstat4 Ops::SetClientIdConfirm(const SETCLIENTID_CONFIRM4args& a) {
  auto it = A.clients.find(a.clientid);
  if (it == A.clients.end()) return NFS4ERR_STALE_CLIENTID;
  if (std::memcmp(it->second.confirm.data(), a.setclientid_confirm, 8) != 0)
    return NFS4ERR_STALE_CLIENTID;
  it->second.confirmed = true;
  // A confirmed new verifier ends the client's earlier incarnation.
  const std::string name = it->second.name;
  for (auto c = A.clients.begin(); c != A.clients.end();) {
    if (c->first != a.clientid && c->second.name == name) {
      uint64_t gone = c->first;
      for (auto s = A.states.begin(); s != A.states.end();)
        s = s->second.clientid == gone ? A.states.erase(s) : std::next(s);
      for (auto o = A.owners.begin(); o != A.owners.end();)
        o = o->second.clientid == gone ? A.owners.erase(o) : std::next(o);
      c = A.clients.erase(c);
    } else {
      ++c;
    }
  }
  return NFS4_OK;
}

nfsstat4 Ops::Renew(const RENEW4args& a) {
  auto it = A.clients.find(a.clientid);
  if (it == A.clients.end() || !it->second.confirmed) return NFS4ERR_STALE_CLIENTID;
  return NFS4_OK;
}

nfsstat4 Ops::SeqidCheck(OpenOwner* ow, uint32_t seqid, uint32_t op, bool* replay) {
  *replay = false;
  if (!ow->known_seqid) return NFS4_OK;
  if (seqid == ow->last_seqid && ow->cached.op == op) {
    *replay = true;
    return ow->cached.status;
  }
  if (seqid != ow->last_seqid + 1) return NFS4ERR_BAD_SEQID;
  return NFS4_OK;
}

void Ops::Consume(OpenOwner* ow, uint32_t seqid, const CachedReply& reply) {
  if (!ConsumesSeqid(reply.status)) return;
  ow->known_seqid = true;
  ow->last_seqid = seqid;
  ow->cached = reply;
}

nfsstat4 Ops::RegularFile(Object** o) {
  nfsstat4 s = A.Resolve(C.cur, o);
  if (s != NFS4_OK) return s;
  struct stat st;
  if ((s = StatObject(**o, &st)) != NFS4_OK) return s;
  if (S_ISDIR(st.st_mode)) return NFS4ERR_ISDIR;
  if (S_ISLNK(st.st_mode)) return NFS4ERR_SYMLINK;
  if (!S_ISREG(st.st_mode)) return NFS4ERR_WRONG_TYPE;
  return NFS4_OK;
}

nfsstat4 Ops::FindState(const stateid4& s, bool deleg, OpenState** st) {
  StateId sid = FromWire(s);
  auto it = A.states.find(OtherKey(sid));
  if (it == A.states.end() || it->second.deleg != deleg) {
    uint32_t b = static_cast<uint32_t>(A.boot);
    uint32_t from = (static_cast<uint32_t>(sid.other[0]) << 24) | (sid.other[1] << 16) |
                    (sid.other[2] << 8) | sid.other[3];
    return from != b && it == A.states.end() ? NFS4ERR_STALE_STATEID : NFS4ERR_BAD_STATEID;
  }
  *st = &it->second;
  return NFS4_OK;
}

nfsstat4 Ops::CheckStateSeqid(const stateid4& given, const OpenState& st) {
  if (given.seqid == st.sid.seqid) return NFS4_OK;
  return given.seqid < st.sid.seqid ? NFS4ERR_OLD_STATEID : NFS4ERR_BAD_STATEID;
}

nfsstat4 Ops::Open(const OPEN4args& a, OPEN4res* r, nfsstat4 injected) {
  Object* dir;
  nfsstat4 s = A.Resolve(C.cur, &dir);
  if (s != NFS4_OK) return s;
  auto cit = A.clients.find(a.owner.clientid);
  if (cit == A.clients.end() || !cit->second.confirmed) return NFS4ERR_STALE_CLIENTID;
  std::string key(reinterpret_cast<const char*>(&a.owner.clientid), 8);
  key.append(a.owner.owner.owner_val, a.owner.owner.owner_len);
  auto oit = A.owners.find(key);
  bool fresh = oit == A.owners.end() || !oit->second.confirmed;
  if (oit == A.owners.end()) {
    OpenOwner ow;
    ow.clientid = a.owner.clientid;
    ow.owner.assign(a.owner.owner.owner_val, a.owner.owner.owner_len);
    oit = A.owners.emplace(key, ow).first;
  }
  OpenOwner* ow = &oit->second;
  CachedReply reply;
  reply.op = OP_OPEN;
  if (!fresh) {
    bool replay;
    s = SeqidCheck(ow, a.seqid, OP_OPEN, &replay);
    if (replay) {
      if (s == NFS4_OK) {
        auto& ok = r->OPEN4res_u.resok4;
        ok.stateid = ToWire(ow->cached.stateid);
        ok.rflags = ow->cached.rflags;
        ok.delegation.delegation_type = static_cast<open_delegation_type4>(ow->cached.deleg_type);
        if (ow->cached.deleg_type == OPEN_DELEGATE_READ) {
          ok.delegation.open_delegation4_u.read.stateid = ToWire(ow->cached.deleg);
        }
        auto st = A.states.find(OtherKey(ow->cached.stateid));
        if (st != A.states.end()) SetCur(st->second.obj);
      }
      return s;
    }
    if (s != NFS4_OK) return s;
  }
  auto done = [&](nfsstat4 st) {
    reply.status = st;
    Consume(ow, a.seqid, reply);
    return st;
  };
  if (injected != NFS4_OK) return done(injected);
  if (a.claim.claim != CLAIM_NULL) return done(NFS4ERR_NOTSUPP);
  std::string name = Str(a.claim.open_claim4_u.file);
  if ((s = CheckName(name)) != NFS4_OK) return done(s);
  uint32_t access = a.share_access & 0xff;
  if (access < 1 || access > 3 || a.share_deny > 3) return done(NFS4ERR_INVAL);
  if (dir->pseudo) {
    std::string apath = Child(dir->apath, name);
    bool exists = A.IsPseudo(apath) || A.exports.count(apath);
    if (exists) return done(NFS4ERR_ISDIR);
    return done(a.openhow.opentype == OPEN4_CREATE ? NFS4ERR_ROFS : NFS4ERR_NOENT);
  }
  struct stat st;
  if (lstat(dir->local.c_str(), &st) != 0) return done(NFS4ERR_STALE);
  if (!S_ISDIR(st.st_mode)) return done(NFS4ERR_NOTDIR);
  uint64_t before = ChangeOf(st);
  std::string local = dir->local + "/" + name;
  bool exists = lstat(local.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return done(ErrnoToStatus(errno));
  if (exists) {
    if (S_ISDIR(st.st_mode)) return done(NFS4ERR_ISDIR);
    if (S_ISLNK(st.st_mode)) return done(NFS4ERR_SYMLINK);
    if (!S_ISREG(st.st_mode)) return done(NFS4ERR_INVAL);
  }
  std::vector<uint32_t> attrset;
  std::optional<uint32_t> create_mode;
  std::optional<uint64_t> create_size;
  std::string verf;
  if (a.openhow.opentype == OPEN4_CREATE) {
    const createhow4& how = a.openhow.openflag4_u.how;
    if (how.mode == UNCHECKED4 || how.mode == GUARDED4) {
      const fattr4& fa = how.createhow4_u.createattrs;
      std::vector<uint32_t> m = MaskOf(fa.attrmask);
      XdrReader in{fa.attr_vals.attrlist4_val, fa.attr_vals.attrlist4_len};
      for (uint32_t at = 0; at < 32 * m.size(); ++at) {
        if (!MaskHas(m, at)) continue;
        uint32_t w;
        uint64_t d;
        if (at == A_MODE) {
          if (!in.U32(&w)) return done(NFS4ERR_BADXDR);
          create_mode = w & 07777;
        } else if (at == A_SIZE) {
          if (!in.U64(&d)) return done(NFS4ERR_BADXDR);
          create_size = d;
        } else {
          return done(IsSupported(at) ? NFS4ERR_INVAL : NFS4ERR_ATTRNOTSUPP);
        }
      }
      if (in.left != 0) return done(NFS4ERR_BADXDR);
      if (how.mode == GUARDED4 && exists) return done(NFS4ERR_EXIST);
    } else if (how.mode == EXCLUSIVE4) {
      verf.assign(how.createhow4_u.createverf, 8);
      if (exists) {
        auto v = A.excl_verf.find({static_cast<uint64_t>(st.st_dev),
                                   static_cast<uint64_t>(st.st_ino)});
        if (v == A.excl_verf.end() || v->second != verf) return done(NFS4ERR_EXIST);
      }
    } else {
      return done(NFS4ERR_NOTSUPP);
    }
  } else if (!exists) {
    return done(NFS4ERR_NOENT);
  }
  // Share reservations of other owners on an existing file.
  if (exists) {
    for (auto& kv : A.states) {
      const OpenState& o = kv.second;
      auto obj = A.objects.find(o.obj);
      if (o.deleg || o.owner_key == key || obj == A.objects.end()) continue;
      if (obj->second.dev != static_cast<uint64_t>(st.st_dev) ||
          obj->second.ino != static_cast<uint64_t>(st.st_ino)) continue;
      if ((o.deny & access) || (a.share_deny & o.access)) return done(NFS4ERR_SHARE_DENIED);
    }
  }
  if (!exists) {
    int fd = open(local.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return done(ErrnoToStatus(errno));
    if (fchmod(fd, create_mode ? *create_mode : 0644) != 0 ||
        (create_size && ftruncate(fd, static_cast<off_t>(*create_size)) != 0) ||
        fstat(fd, &st) != 0) {
      int e = errno;
      close(fd);
      return done(ErrnoToStatus(e));
    }
    close(fd);
    if (create_mode) MaskSet(&attrset, A_MODE);
    if (create_size) MaskSet(&attrset, A_SIZE);
    if (!verf.empty()) A.excl_verf[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}] = verf;
  } else if (create_size) {
    if (truncate(local.c_str(), static_cast<off_t>(*create_size)) != 0)
      return done(ErrnoToStatus(errno));
    MaskSet(&attrset, A_SIZE);
  }
  uint64_t obj = A.ObjectFor(Child(dir->apath, name), false, local, st.st_dev, st.st_ino);
  struct stat dst;
  uint64_t after = lstat(dir->local.c_str(), &dst) == 0 ? ChangeOf(dst) : before;
  OpenState* state = nullptr;
  for (auto& kv : A.states) {
    if (!kv.second.deleg && kv.second.owner_key == key && kv.second.obj == obj) state = &kv.second;
  }
  if (state) {
    state->access |= access;
    state->deny |= a.share_deny;
    ++state->sid.seqid;
  } else {
    OpenState ns;
    ns.sid = A.NewStateId();
    ns.owner_key = key;
    ns.clientid = a.owner.clientid;
    ns.obj = obj;
    ns.access = access;
    ns.deny = a.share_deny;
    state = &(A.states[OtherKey(ns.sid)] = ns);
  }
  bool confirm = A.opts.open_confirm && !ow->confirmed;
  if (!confirm) ow->confirmed = true;
  auto& ok = r->OPEN4res_u.resok4;
  ok.stateid = ToWire(state->sid);
  ok.cinfo.atomic = TRUE;
  ok.cinfo.before = before;
  ok.cinfo.after = after;
  ok.rflags = OPEN4_RESULT_LOCKTYPE_POSIX | (confirm ? OPEN4_RESULT_CONFIRM : 0);
  C.arena.words.push_back(attrset);
  ok.attrset.bitmap4_len = static_cast<u_int>(C.arena.words.back().size());
  ok.attrset.bitmap4_val = C.arena.words.back().data();
  ok.delegation.delegation_type = OPEN_DELEGATE_NONE;
  reply.stateid = state->sid;
  reply.rflags = ok.rflags;
  if (A.opts.read_delegation && !(access & OPEN4_SHARE_ACCESS_WRITE)) {
    OpenState d;
    d.deleg = true;
    d.sid = A.NewStateId();
    d.clientid = a.owner.clientid;
    d.obj = obj;
    A.states[OtherKey(d.sid)] = d;
    ok.delegation.delegation_type = OPEN_DELEGATE_READ;
    auto& rd = ok.delegation.open_delegation4_u.read;
    rd.stateid = ToWire(d.sid);
    rd.recall = FALSE;
    rd.permissions.type = ACE4_ACCESS_ALLOWED_ACE_TYPE;
    rd.permissions.flag = 0;
    rd.permissions.access_mask = ACE4_READ_DATA;
    static const char kEveryone[] = "EVERYONE@";
    rd.permissions.who.utf8string_len = sizeof kEveryone - 1;
    rd.permissions.who.utf8string_val = C.arena.Keep(kEveryone);
    reply.deleg_type = OPEN_DELEGATE_READ;
    reply.deleg = d.sid;
  }
  SetCur(obj);
  return done(NFS4_OK);
}

nfsstat4 Ops::OpenConfirm(const OPEN_CONFIRM4args& a, OPEN_CONFIRM4res* r, nfsstat4 injected) {
  Object* o;
  nfsstat4 s = RegularFile(&o);
  if (s != NFS4_OK) return s;
  OpenState* st;
  if ((s = FindState(a.open_stateid, false, &st)) != NFS4_OK) return s;
  OpenOwner* ow = &A.owners[st->owner_key];
  bool replay;
  s = SeqidCheck(ow, a.seqid, OP_OPEN_CONFIRM, &replay);
  if (replay) {
    if (s == NFS4_OK) r->OPEN_CONFIRM4res_u.resok4.open_stateid = ToWire(ow->cached.stateid);
    return s;
  }
  if (s != NFS4_OK) return s;
  CachedReply reply;
  reply.op = OP_OPEN_CONFIRM;
  auto done = [&](nfsstat4 x) {
    reply.status = x;
    Consume(ow, a.seqid, reply);
    return x;
  };
  if (injected != NFS4_OK) return done(injected);
  if (st->obj != o->id || ow->confirmed) return done(NFS4ERR_BAD_STATEID);
  if ((s = CheckStateSeqid(a.open_stateid, *st)) != NFS4_OK) return done(s);
  ow->confirmed = true;
  ++st->sid.seqid;
  reply.stateid = st->sid;
  r->OPEN_CONFIRM4res_u.resok4.open_stateid = ToWire(st->sid);
  return done(NFS4_OK);
}

nfsstat4 Ops::Close(const CLOSE4args& a, CLOSE4res* r, nfsstat4 injected) {
  Object* o;
  nfsstat4 s = RegularFile(&o);
  if (s != NFS4_OK) return s;
  OpenState* st;
  if ((s = FindState(a.open_stateid, false, &st)) != NFS4_OK) {
    // A replayed CLOSE names a state that is already gone.
    StateId sid = FromWire(a.open_stateid);
    for (auto& kv : A.owners) {
      OpenOwner& ow = kv.second;
      if (ow.known_seqid && ow.last_seqid == a.seqid && ow.cached.op == OP_CLOSE &&
          ow.cached.status == NFS4_OK && ow.cached.stateid.other == sid.other) {
        r->CLOSE4res_u.open_stateid = ToWire(ow.cached.stateid);
        return NFS4_OK;
      }
    }
    return s;
  }
  OpenOwner* ow = &A.owners[st->owner_key];
  bool replay;
  s = SeqidCheck(ow, a.seqid, OP_CLOSE, &replay);
  if (replay) {
    if (s == NFS4_OK) r->CLOSE4res_u.open_stateid = ToWire(ow->cached.stateid);
    return s;
  }
  if (s != NFS4_OK) return s;
  CachedReply reply;
  reply.op = OP_CLOSE;
  auto done = [&](nfsstat4 x) {
    reply.status = x;
    Consume(ow, a.seqid, reply);
    return x;
  };
  if (injected != NFS4_OK) return done(injected);
  if (st->obj != o->id || !ow->confirmed) return done(NFS4ERR_BAD_STATEID);
  if ((s = CheckStateSeqid(a.open_stateid, *st)) != NFS4_OK) return done(s);
  StateId closed = st->sid;
  ++closed.seqid;
  A.states.erase(OtherKey(st->sid));
  reply.stateid = closed;
  r->CLOSE4res_u.open_stateid = ToWire(closed);
  return done(NFS4_OK);
}

nfsstat4 Ops::DelegReturn(const DELEGRETURN4args& a) {
  Object* o;
  nfsstat4 s = RegularFile(&o);
  if (s != NFS4_OK) return s;
  OpenState* st;
  if ((s = FindState(a.deleg_stateid, true, &st)) != NFS4_OK) return s;
  if (st->obj != o->id) return NFS4ERR_BAD_STATEID;
  if (a.deleg_stateid.seqid != 0 && (s = CheckStateSeqid(a.deleg_stateid, *st)) != NFS4_OK)
    return s;
  A.states.erase(OtherKey(st->sid));
  return NFS4_OK;
}

nfsstat4 Ops::CopyNotify(const COPY_NOTIFY4args& a, COPY_NOTIFY4res* r) {
  Object* o;
  nfsstat4 s = RegularFile(&o);
  if (s != NFS4_OK) return s;
  std::string host = HostOfLocation(FromWire(a.cna_dest_server));
  if (host.empty()) return NFS4ERR_INVAL;
  A.grants.insert(Grant{o->id, host});
  auto& ok = r->COPY_NOTIFY4res_u.cnr_resok;
  ok.cnr_lease_time.seconds = A.opts.lease_seconds;
  ok.cnr_lease_time.nseconds = 0;
  std::vector<Location> locs = A.OwnLocations();
  C.arena.locs.emplace_back(locs.size());
  auto& out = C.arena.locs.back();
  for (size_t i = 0; i < locs.size(); ++i) {
    std::memset(&out[i], 0, sizeof out[i]);
    out[i].nl_type = static_cast<netloc_type4>(locs[i].type);
    if (locs[i].type == NL4_NETADDR) {
      out[i].netloc4_u.nl_addr.na_r_netid = C.arena.Keep(locs[i].netid);
      out[i].netloc4_u.nl_addr.na_r_addr = C.arena.Keep(locs[i].addr);
    } else {
      // NL4_NAME and NL4_URL share the layout; other types are the test's choice.
      out[i].netloc4_u.nl_name.utf8string_len = static_cast<u_int>(locs[i].text.size());
      out[i].netloc4_u.nl_name.utf8string_val = C.arena.Keep(locs[i].text);
    }
  }
  ok.cnr_source_server.cnr_source_server_len = static_cast<u_int>(out.size());
  ok.cnr_source_server.cnr_source_server_val = out.data();
  return NFS4_OK;
}

nfsstat4 Ops::CopyRevoke(const COPY_REVOKE4args& a) {
  Object* o;
  nfsstat4 s = RegularFile(&o);
  if (s != NFS4_OK) return s;
  std::string host = HostOfLocation(FromWire(a.cra_dest_server));
  if (host.empty()) return NFS4ERR_INVAL;
  A.grants.erase(Grant{o->id, host});
  return NFS4_OK;
}

nfsstat4 Ops::Copy(const COPY4args& a, COPY4res* r) {
  if (!C.saved.set) return NFS4ERR_NOFILEHANDLE;
  Object* dst;
  nfsstat4 s = RegularFile(&dst);
  if (s != NFS4_OK) return s;
  if (a.ca_destination.utf8string_len != 0) return NFS4ERR_NOTSUPP;
  int src_fd = -1;
  if (!C.saved.foreign) {
    Object* src;
    if ((s = A.Resolve(C.saved, &src)) != NFS4_OK) return s;
    if (src->pseudo) return NFS4ERR_ISDIR;
    src_fd = open(src->local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src_fd < 0) return ErrnoToStatus(errno);
  } else {
    // Pull from the appliance named in the source locations; it serves the
    // file only under a COPY_NOTIFY grant naming this appliance.
    std::vector<std::string> hosts;
    for (u_int i = 0; i < a.ca_source_server.ca_source_server_len; ++i) {
      std::string h = HostOfLocation(FromWire(a.ca_source_server.ca_source_server_val[i]));
      if (!h.empty()) hosts.push_back(h);
    }
    std::string me = A.address;
    std::string handle = C.saved.raw;
    C.lk->unlock();
    s = NFS4ERR_STALE;
    for (const auto& h : hosts) {
      s = OpenOnPeer(h, handle, me, &src_fd);
      if (s == NFS4_OK) break;
    }
    C.lk->lock();
    if (s != NFS4_OK) return s;
    // The destination may have gone while the lock was released.
    if ((s = RegularFile(&dst)) != NFS4_OK) {
      close(src_fd);
      return s;
    }
  }
  struct stat sst;
  if (fstat(src_fd, &sst) != 0) sst.st_mode = 0;
  if (!S_ISREG(sst.st_mode)) {
    s = S_ISDIR(sst.st_mode) ? NFS4ERR_ISDIR : sst.st_mode ? NFS4ERR_WRONG_TYPE : NFS4ERR_IO;
    close(src_fd);
    return s;
  }
  int dst_fd = open(dst->local.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (dst_fd < 0) {
    s = ErrnoToStatus(errno);
    close(src_fd);
    return s;
  }
  const uint64_t size = static_cast<uint64_t>(sst.st_size);
  const bool whole = a.ca_src_offset == 0 && a.ca_dst_offset == 0 && a.ca_count == 0;
  uint64_t count = a.ca_count;
  if (!whole) {
    if (a.ca_src_offset > size || (count != 0 && count > size - a.ca_src_offset)) {
      close(src_fd);
      close(dst_fd);
      return NFS4ERR_INVAL;
    }
    if (count == 0) count = size - a.ca_src_offset;
  } else {
    count = size;
  }
  const CopyPolicy pol = A.opts.copy;
  bool async = pol.mode == CopyMode::kAsync ||
               (pol.mode == CopyMode::kAsyncAbove && count > pol.async_threshold);
  if (!async) {
    uint64_t done = 0;
    C.lk->unlock();
    int e;
    if (whole) {
      e = ExactCopy(src_fd, dst_fd, &done);
      if (e) done = 0;
    } else {
      e = CopyRange(src_fd, dst_fd, a.ca_src_offset, a.ca_dst_offset, count, &done);
    }
    close(src_fd);
    close(dst_fd);
    C.lk->lock();
    if (e) {
      r->COPY4res_u.cr_bytes_copied = done;
      return ErrnoToStatus(e);
    }
    return NFS4_OK;
  }
  auto bc = std::make_shared<BackgroundCopy>();
  bc->src_fd = src_fd;
  bc->dst_fd = dst_fd;
  bc->src_off = whole ? 0 : a.ca_src_offset;
  bc->dst_off = whole ? 0 : a.ca_dst_offset;
  bc->total = count;
  bc->dst_obj = dst->id;
  bc->forced_final = pol.final_status;
  bc->pacing = pol.pacing;
  bc->per_poll = pol.bytes_per_poll;
  bc->per_second = pol.bytes_per_second;
  bc->sid = A.NewStateId();
  if (whole) {
    bool cloned = false;
    uint64_t sz = 0;
    int e = PrepareExactCopy(src_fd, dst_fd, &sz, &cloned);
    if (e) return ErrnoToStatus(e);  // bc's destructor closes both files
    if (cloned) {
      bc->done = bc->total;
      bc->ended = true;
    }
  }
  if (!bc->ended && pol.pacing != CopyPacing::kPerPoll) {
    BackgroundCopy* raw = bc.get();
    bc->worker = std::thread([raw] {
      std::unique_lock<std::mutex> lock(raw->mu);
      while (!raw->abort && !raw->ended) {
        if (raw->pacing == CopyPacing::kRate) {
          uint64_t chunk = raw->per_second / 20;
          raw->Step(chunk ? chunk : 1);
          raw->cv.wait_for(lock, std::chrono::milliseconds(50), [raw] { return raw->abort.load(); });
        } else {
          raw->Step(16u << 20);
        }
      }
    });
  }
  A.copies[OtherKey(bc->sid)] = bc;
  C.arena.stateids.push_back({ToWire(bc->sid)});
  r->COPY4res_u.cr_callback_id.cr_callback_id_len = 1;
  r->COPY4res_u.cr_callback_id.cr_callback_id_val = C.arena.stateids.back().data();
  return NFS4_OK;
}

nfsstat4 Ops::CopyStatus(const COPY_STATUS4args& a, COPY_STATUS4res* r) {
  Object* o;
  nfsstat4 s = A.Resolve(C.cur, &o);
  if (s != NFS4_OK) return s;
  auto it = A.copies.find(OtherKey(FromWire(a.csa_stateid)));
  if (it == A.copies.end() || it->second->dst_obj != o->id) return NFS4ERR_BAD_STATEID;
  std::shared_ptr<BackgroundCopy> bc = it->second;
  C.lk->unlock();
  uint64_t done;
  bool ended;
  uint32_t final_status;
  {
    std::lock_guard<std::mutex> lock(bc->mu);
    if (bc->pacing == CopyPacing::kPerPoll) bc->Step(bc->per_poll);
    done = bc->done;
    ended = bc->ended;
    final_status = bc->forced_final ? bc->forced_final : static_cast<uint32_t>(bc->status);
  }
  C.lk->lock();
  auto& ok = r->COPY_STATUS4res_u.csr_resok;
  ok.csr_bytes_copied = done;
  if (ended) {
    C.arena.stats.push_back({static_cast<nfsstat4>(final_status)});
    ok.csr_complete.csr_complete_len = 1;
    ok.csr_complete.csr_complete_val = C.arena.stats.back().data();
  }
  return NFS4_OK;
}

nfsstat4 Ops::CopyAbort(const COPY_ABORT4args& a) {
  Object* o;
  nfsstat4 s = A.Resolve(C.cur, &o);
  if (s != NFS4_OK) return s;
  auto it = A.copies.find(OtherKey(FromWire(a.caa_state_id)));
  if (it == A.copies.end() || it->second->dst_obj != o->id) return NFS4ERR_BAD_STATEID;
  std::shared_ptr<BackgroundCopy> bc = std::move(it->second);
  A.copies.erase(it);
  C.lk->unlock();
  bc.reset();  // stops and joins the worker; what was copied stays
  C.lk->lock();
  return NFS4_OK;
}

}  // namespace

RpcOutcome Appliance::Impl::Compound(const RpcCall& call) {
  const auto start = std::chrono::steady_clock::now();
  RpcOutcome out;
  COMPOUND4args args;
  std::memset(&args, 0, sizeof args);
  XDR x;
  xdrmem_create(&x, const_cast<char*>(call.args), static_cast<u_int>(call.args_len), XDR_DECODE);
  bool decoded = PlausibleCount(call.args, call.args_len) && xdr_COMPOUND4args(&x, &args);
  xdr_destroy(&x);
  if (!decoded) {
    FreeArgs(&args);
    out.kind = RpcOutcome::kGarbageArgs;
    return out;
  }

  Ctx ctx;
  ctx.call = &call;
  CompoundRecord rec;
  rec.tag = Str(args.tag);
  rec.minorversion = args.minorversion;
  rec.cred_flavor = call.cred_flavor;
  rec.uid = call.uid;
  rec.gid = call.gid;
  rec.peer = call.peer;
  rec.peer_port = call.peer_port;
  const u_int n = args.argarray.argarray_len;
  for (u_int i = 0; i < n; ++i) rec.ops.push_back(RecordOp(args.argarray.argarray_val[i]));

  std::vector<nfs_resop4> results;
  bool drop = false;
  std::string raw;
  bool use_raw = false;
  nfsstat4 status = NFS4_OK;
  std::shared_ptr<const Appliance::TraceSink> sink;
  {
    // Faults count down as they fire, so a compound that may meet one runs
    // alone like every compound that changes state.
    std::shared_lock<std::shared_mutex> shared(mu, std::defer_lock);
    std::unique_lock<std::shared_mutex> lk(mu, std::defer_lock);
    if (ReadOnly(args)) {
      shared.lock();
      if (!delay_faults.empty() || !raw_faults.empty() || !drop_faults.empty() ||
          !status_faults.empty()) {
        shared.unlock();
      }
    }
    if (!shared.owns_lock()) {
      lk.lock();
      ctx.lk = &lk;
    }
    // Faults that apply to the whole compound.
    long delay_at = -1;
    for (auto it = delay_faults.begin(); it != delay_faults.end(); ++it) {
      if (it->count == 0 || !FaultMatches(it->tag, it->op, args)) continue;
      --it->count;
      delay_at = 0;
      for (u_int i = 0; i < n; ++i) {
        nfs_opnum4 op = args.argarray.argarray_val[i].argop;
        if (it->at_op ? static_cast<int>(op) == it->op
                      : (op == OP_OPEN || op == OP_OPEN_CONFIRM || op == OP_CLOSE)) {
          delay_at = i;
          break;
        }
      }
      break;
    }
    for (auto& f : raw_faults) {
      if (f.count == 0 || !FaultMatches(f.tag, f.op, args)) continue;
      --f.count;
      raw = f.bytes;
      use_raw = true;
      break;
    }

    if (args.minorversion != 0) {
      status = NFS4ERR_MINOR_VERS_MISMATCH;
    } else {
      Ops ops(this, &ctx);
      results.resize(n);
      std::memset(results.data(), 0, sizeof(nfs_resop4) * n);
      size_t done = 0;
      for (u_int i = 0; i < n && !drop; ++i) {
        const nfs_argop4& arg = args.argarray.argarray_val[i];
        auto drop_here = [&](bool after) {
          for (auto& f : drop_faults) {
            if (f.count == 0 || f.after != after || f.op != static_cast<int>(arg.argop)) continue;
            if (!f.tag.empty() && f.tag != rec.tag) continue;
            --f.count;
            return true;
          }
          return false;
        };
        if (drop_here(false)) {
          drop = true;
          break;
        }
        nfsstat4 injected = NFS4_OK;
        if (static_cast<long>(i) == delay_at) injected = NFS4ERR_DELAY;
        for (auto& f : status_faults) {
          if (injected != NFS4_OK || f.count == 0 || f.op != static_cast<int>(arg.argop)) continue;
          if (f.attr >= 0) {
            std::vector<uint32_t> m = rec.ops[i].mask;
            if (!MaskHas(m, static_cast<uint32_t>(f.attr))) continue;
          }
          if (f.count > 0) --f.count;
          injected = static_cast<nfsstat4>(f.status);
        }
        status = ops.Run(arg, &results[i], injected);
        rec.ops[i].status = status;
        ++done;
        if (drop_here(true)) drop = true;
        if (status != NFS4_OK) break;
      }
      rec.performed = done;
      results.resize(done);
    }
    rec.status = status;
    // Recorded under the compound's lock, so that compounds that change
    // state are recorded in the order performed; before the reply, so that
    // a client that has its answer finds the compound in the record.
    sink = Record(&rec);
  }

  auto report = [&] {
    if (sink) {
      (*sink)(rec, std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start));
    }
  };
  if (drop) {
    FreeArgs(&args);
    out.kind = RpcOutcome::kDrop;
    report();
    return out;
  }
  WaitReplyDelay();
  if (use_raw) {
    out.body = raw;
  } else {
    COMPOUND4res res;
    std::memset(&res, 0, sizeof res);
    res.status = status;
    res.tag = args.tag;  // echoed
    res.resarray.resarray_len = static_cast<u_int>(results.size());
    res.resarray.resarray_val = results.data();
    bool ok = false;
    for (size_t cap = 64u << 10; !ok && cap <= (64u << 20); cap *= 4) {
      out.body.assign(cap, '\0');
      XDR e;
      xdrmem_create(&e, &out.body[0], static_cast<u_int>(cap), XDR_ENCODE);
      ok = xdr_COMPOUND4res(&e, &res);
      if (ok) out.body.resize(xdr_getpos(&e));
      xdr_destroy(&e);
    }
    if (!ok) out.kind = RpcOutcome::kSystemErr;
  }
  FreeArgs(&args);
  report();
  return out;
}

}  // namespace nas
