// The operations on client and open state: client IDs (SETCLIENTID,
// SETCLIENTID_CONFIRM, RENEW), open owners with their seqids and replays
// (OPEN, OPEN_CONFIRM, CLOSE), and delegations (DELEGRETURN).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "operations.h"

namespace nas {

namespace {

// Status values that leave an open owner's seqid unconsumed (RFC 7530 9.1.7).
bool ConsumesSeqid(nfsstat4 s)
{
    // An error not listed here, such as NFS4ERR_NOENT, takes the default branch: Finish caches it,
    // and the owner's next request must carry the next seqid. After a listed one, such as
    // NFS4ERR_RESOURCE, the owner's record stays as it was and the same seqid can be sent again.
    switch (s) {
    case NFS4ERR_STALE_CLIENTID:
    case NFS4ERR_STALE_STATEID:
    case NFS4ERR_BAD_STATEID:
    case NFS4ERR_BAD_SEQID:
    case NFS4ERR_BADXDR:
    case NFS4ERR_RESOURCE:
    case NFS4ERR_NOFILEHANDLE:
    case NFS4ERR_MOVED: return false;
    default: return true;
    }
}

}  // namespace

// What OPEN works on. OpenClaim fills it, OpenCreateHow and ShareCheck read it, and
// CreateOrTruncate completes it.
struct Ops::OpenTarget {
    std::string name, local;  // the file's name in the directory, its local path
    uint32_t access = 0;      // share access without the want bits
    bool exists = false;
    // Holds nothing until OpenClaim's lstat succeeds or CreateOrTruncate has made the file, so
    // code that runs between the two must test `exists` first.
    struct stat st;       // the file's, once it exists
    uint64_t before = 0;  // the directory's change attribute before
};

// How the file is to be made, filled by OpenCreateHow. A create fills one of the two members; an
// OPEN without create fills neither, so CreateOrTruncate leaves the existing file alone.
struct Ops::Creation {
    NewAttrs attrs;    // UNCHECKED4 and GUARDED4
    std::string verf;  // EXCLUSIVE4
};

nfsstat4 Ops::SetClientId(const SETCLIENTID4args &a, SETCLIENTID4res *r)
{
    // Both strings are built with explicit lengths because the client's id and its 8-byte verifier
    // are opaque bytes that may contain zeros.
    const Client &c = A.protocol().SetClient(std::string(a.client.id.id_val, a.client.id.id_len),
                                             std::string(a.client.verifier, 8));
    auto &ok = r->SETCLIENTID4res_u.resok4;
    ok.clientid = c.id;
    std::memcpy(ok.setclientid_confirm, c.confirm.data(), 8);
    return NFS4_OK;
}

nfsstat4 Ops::SetClientIdConfirm(const SETCLIENTID_CONFIRM4args &a)
{
    bool ok = A.protocol().ConfirmClient(a.clientid, a.setclientid_confirm);
    return ok ? NFS4_OK : NFS4ERR_STALE_CLIENTID;
}

nfsstat4 Ops::Renew(const RENEW4args &a)
{
    return A.protocol().IsConfirmed(a.clientid) ? NFS4_OK : NFS4ERR_STALE_CLIENTID;
}

// Decides whether a request of an open owner may run. True means go on, and the caller must then
// end through Finish so that the seqid advances; false means `*s` is already the answer. `check`
// is false for an OPEN of an owner not yet confirmed, whose seqid is taken as it comes.
bool Ops::Sequence(OpenOwner *ow, uint32_t seqid, uint32_t op, bool check, nfsstat4 injected,
                   const std::function<void(const CachedReply &)> &replay, nfsstat4 *s)
{
    if (check && ow->known_seqid) {
        // A repeated seqid counts as a retransmission only for the same operation. With last_seqid
        // 7 cached for OPEN, another OPEN with 7 gets the cached answer, while a CLOSE with 7
        // falls through and is refused, as only 8 is accepted.
        if (seqid == ow->last_seqid && ow->cached.op == op) {
            *s = ow->cached.status;
            // Only a success has a body to rebuild; a cached error is its status alone.
            if (*s == NFS4_OK)
                replay(ow->cached);
            return false;
        }
        if (seqid != ow->last_seqid + 1) {
            *s = NFS4ERR_BAD_SEQID;
            return false;
        }
    }
    // An injected error comes after the replay and seqid tests and goes through Finish, so it is
    // cached and replayed just as a real failure of the operation would be.
    if (injected == NFS4_OK)
        return true;
    CachedReply failed;
    failed.op = op;
    *s = Finish(ow, seqid, failed, injected);
    return false;
}

// Ends a sequenced operation: stamps the status on the reply and, if the status consumes the
// seqid, makes this the owner's last request and the one Sequence replays. `reply` must already
// hold the stateid and flags a replay needs.
nfsstat4 Ops::Finish(OpenOwner *ow, uint32_t seqid, CachedReply reply, nfsstat4 s)
{
    reply.status = s;
    if (!ConsumesSeqid(s))
        return s;
    ow->known_seqid = true;
    ow->last_seqid = seqid;
    ow->cached = reply;
    return s;
}

// With the state at seqid 3, a given 2 is an old stateid, and a given 4 is a bad one because it
// was not handed out yet.
nfsstat4 Ops::CheckStateSeqid(const stateid4 &given, const OpenState &st)
{
    if (given.seqid == st.sid.seqid)
        return NFS4_OK;
    return given.seqid < st.sid.seqid ? NFS4ERR_OLD_STATEID : NFS4ERR_BAD_STATEID;
}

// `confirmed` is what the operation needs the owner to be: OPEN_CONFIRM passes false and CLOSE
// true, so a CLOSE before the confirmation gets NFS4ERR_BAD_STATEID.
nfsstat4 Ops::CheckOpenState(const Object &o, const OpenState &st, const OpenOwner &ow,
                             bool confirmed, const stateid4 &given)
{
    if (st.obj != o.id || ow.confirmed != confirmed)
        return NFS4ERR_BAD_STATEID;
    return CheckStateSeqid(given, st);
}

void Ops::ReplayOpen(const CachedReply &c, OPEN4res *r)
{
    auto &ok = r->OPEN4res_u.resok4;
    ok.stateid = ToWire(c.stateid);
    ok.rflags = c.rflags;
    ok.delegation.delegation_type = static_cast<open_delegation_type4>(c.deleg_type);
    if (c.deleg_type == OPEN_DELEGATE_READ)
        ok.delegation.open_delegation4_u.read.stateid = ToWire(c.deleg);
    // As after the first OPEN, the rest of the compound works on the opened file. If the state has
    // been closed since, the current file stays what it was.
    if (const OpenState *st = A.protocol().StateAt(c.stateid))
        SetCur(st->obj);
}

// The file OPEN names (only CLAIM_NULL is served) and the share it asks
// for; in the pseudo file system every answer is an error.
nfsstat4 Ops::OpenClaim(const OPEN4args &a, const Object &dir, OpenTarget *t)
{
    if (a.claim.claim != CLAIM_NULL)
        return NFS4ERR_NOTSUPP;
    t->name = Str(a.claim.open_claim4_u.file);
    nfsstat4 s = CheckName(t->name);
    if (s != NFS4_OK)
        return s;
    // The low byte holds the access bits: 1 read, 2 write, 3 both. For example 0x0101 becomes 1.
    // An access of 0 is refused, while a deny of 0 is allowed.
    t->access = a.share_access & 0xff;
    if (t->access < 1 || t->access > 3 || a.share_deny > 3)
        return NFS4ERR_INVAL;
    if (dir.pseudo) {
        std::string apath = Child(dir.apath, t->name);
        if (A.IsPseudo(apath) || A.ExportAt(apath))
            return NFS4ERR_ISDIR;
        return a.openhow.opentype == OPEN4_CREATE ? NFS4ERR_ROFS : NFS4ERR_NOENT;
    }
    struct stat dst;
    if (lstat(dir.local.c_str(), &dst) != 0)
        return NFS4ERR_STALE;
    if (!S_ISDIR(dst.st_mode))
        return NFS4ERR_NOTDIR;
    // Must be read before CreateOrTruncate changes the directory, as the client compares it with
    // its own cached value.
    t->before = ChangeOf(dst);
    t->local = dir.local + "/" + t->name;
    // lstat does not follow a symbolic link in the last component, so a link is seen as itself and
    // refused below instead of opening its target.
    t->exists = lstat(t->local.c_str(), &t->st) == 0;
    if (!t->exists && errno != ENOENT)
        return ErrnoToStatus(errno);
    if (t->exists) {
        if (S_ISDIR(t->st.st_mode))
            return NFS4ERR_ISDIR;
        if (S_ISLNK(t->st.st_mode))
            return NFS4ERR_SYMLINK;
        if (!S_ISREG(t->st.st_mode))
            return NFS4ERR_INVAL;
    }
    return NFS4_OK;
}

// How OPEN may create the file: its create attributes or its exclusive
// verifier, and whether an existing file is refused.
nfsstat4 Ops::OpenCreateHow(const openflag4 &flag, const OpenTarget &t, Creation *c)
{
    if (flag.opentype != OPEN4_CREATE)
        return t.exists ? NFS4_OK : NFS4ERR_NOENT;
    const createhow4 &how = flag.openflag4_u.how;
    if (how.mode == UNCHECKED4 || how.mode == GUARDED4) {
        nfsstat4 s = DecodeNewAttrs(how.createhow4_u.createattrs, Setter::kCreate, &c->attrs);
        if (s != NFS4_OK)
            return s;
        return how.mode == GUARDED4 && t.exists ? NFS4ERR_EXIST : NFS4_OK;
    }
    if (how.mode != EXCLUSIVE4)
        return NFS4ERR_NOTSUPP;
    // On a retry that is accepted, the attributes stay unset, so CreateOrTruncate neither
    // truncates the file nor records it again.
    c->verf.assign(how.createhow4_u.createverf, 8);
    if (!t.exists)
        return NFS4_OK;
    // The retry of an exclusive create finds the file it made.
    return A.files().MadeExclusive(KeyOf(t.st), c->verf) ? NFS4_OK : NFS4ERR_EXIST;
}

// Share reservations of other owners on the existing file.
nfsstat4 Ops::ShareCheck(const std::string &key, const OpenTarget &t, uint32_t deny)
{
    if (!t.exists)
        return NFS4_OK;
    // Files are compared by device and inode, not by object id, so an open through another hard
    // link also conflicts. If another owner holds access 3 and deny 2, a request for access 2 is
    // denied (2 & 2), access 1 with deny 0 passes, and access 1 with deny 1 is denied (1 & 3).
    const FileKey file = KeyOf(t.st);
    bool denied = A.protocol().AnyOpen([&](const OpenState &o) {
        const Object *obj = o.owner_key == key ? nullptr : A.objects().Find(o.obj);
        return obj && FileKey{obj->dev, obj->ino} == file &&
               ((o.deny & t.access) || (deny & o.access));
    });
    return denied ? NFS4ERR_SHARE_DENIED : NFS4_OK;
}

// Creates the file with its create attributes (mode 0644 by default), or
// applies the size to the existing one; adds what was set to `attrset`.
nfsstat4 Ops::CreateOrTruncate(OpenTarget *t, const Creation &c, std::vector<uint32_t> *attrset)
{
    const NewAttrs &n = c.attrs;
    if (t->exists) {
        // On an existing file only the size is applied; a mode sent with the create is ignored and
        // not reported in `attrset`.
        if (!n.size)
            return NFS4_OK;
        if (truncate(t->local.c_str(), static_cast<off_t>(*n.size)) != 0)
            return ErrnoToStatus(errno);
        MaskSet(attrset, A_SIZE);
        return NFS4_OK;
    }
    // O_EXCL makes a file that appeared since OpenClaim's lstat an error instead of opening it.
    // The mode is set by fchmod afterwards because the umask would cut the one given to open.
    int fd = open(t->local.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return ErrnoToStatus(errno);
    // fstat comes last so that `t->st` shows the finished file; Open needs its device and inode to
    // intern the object.
    if (fchmod(fd, n.mode ? *n.mode : 0644) != 0 ||
        (n.size && ftruncate(fd, static_cast<off_t>(*n.size)) != 0) || fstat(fd, &t->st) != 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        close(fd);
        return ErrnoToStatus(e);
    }
    close(fd);
    if (n.mode)
        MaskSet(attrset, A_MODE);
    if (n.size)
        MaskSet(attrset, A_SIZE);
    // Lets OpenCreateHow recognise the retry by file and verifier.
    if (!c.verf.empty())
        A.files().NoteExclusive(KeyOf(t->st), c.verf);
    return NFS4_OK;
}

// The owner's open state on the file, its share widened, or a new one.
OpenState *Ops::OpenStateFor(const OPEN4args &a, const std::string &key, uint64_t obj,
                             uint32_t access)
{
    // An owner has one state per object, so a second OPEN widens it: access 1 and then 2 gives 3.
    // The seqid goes up by one, which makes the stateid from the earlier OPEN an old one.
    if (OpenState *st = A.protocol().OpenOf(key, obj)) {
        st->access |= access;
        st->deny |= a.share_deny;
        ++st->sid.seqid;
        return st;
    }
    OpenState ns;
    ns.owner_key = key;
    ns.clientid = a.owner.clientid;
    ns.obj = obj;
    ns.access = access;
    ns.deny = a.share_deny;
    return A.protocol().AddState(ns);
}

// Adds a delegation as a state of its own, marked `deleg` and tied to the client rather than to an
// open owner. Its stateid also goes into `reply`, so a replayed OPEN hands out the same delegation
// instead of a second one.
void Ops::ReadDelegation(uint64_t clientid, uint64_t obj, open_delegation4 *out, CachedReply *reply)
{
    OpenState d;
    d.deleg = true;
    d.clientid = clientid;
    d.obj = obj;
    const StateId sid = A.protocol().AddState(d)->sid;
    out->delegation_type = OPEN_DELEGATE_READ;
    auto &rd = out->open_delegation4_u.read;
    rd.stateid = ToWire(sid);
    rd.recall = FALSE;
    rd.permissions.type = ACE4_ACCESS_ALLOWED_ACE_TYPE;
    rd.permissions.flag = 0;
    rd.permissions.access_mask = ACE4_READ_DATA;
    static const char kEveryone[] = "EVERYONE@";
    rd.permissions.who.utf8string_len = sizeof kEveryone - 1;
    rd.permissions.who.utf8string_val = C.arena.Keep(kEveryone);
    reply->deleg_type = OPEN_DELEGATE_READ;
    reply->deleg = sid;
}

nfsstat4 Ops::Open(const OPEN4args &a, OPEN4res *r, nfsstat4 injected)
{
    Object *dir;
    nfsstat4 s = A.Resolve(C.cur, &dir);
    if (s != NFS4_OK)
        return s;
    if (!A.protocol().IsConfirmed(a.owner.clientid))
        return NFS4ERR_STALE_CLIENTID;
    const std::string owner(a.owner.owner.owner_val, a.owner.owner.owner_len);
    // The client ID takes a fixed 8 bytes in front of the owner's name, so equal names from
    // different clients give different keys.
    std::string key(reinterpret_cast<const char *>(&a.owner.clientid), 8);
    key += owner;
    OpenOwner *ow = A.protocol().Owner(key, a.owner.clientid, owner);
    const bool fresh = !ow->confirmed;
    auto replay = [&](const CachedReply &c) { ReplayOpen(c, r); };
    if (!Sequence(ow, a.seqid, OP_OPEN, !fresh, injected, replay, &s))
        return s;
    CachedReply reply;
    reply.op = OP_OPEN;
    OpenTarget t;
    Creation c;
    std::vector<uint32_t> attrset;
    // The order matters: CreateOrTruncate is the first step to change the file system, so an OPEN
    // refused for its name, create mode or share neither creates nor truncates anything.
    if ((s = OpenClaim(a, *dir, &t)) != NFS4_OK ||
        (s = OpenCreateHow(a.openhow, t, &c)) != NFS4_OK ||
        (s = ShareCheck(key, t, a.share_deny)) != NFS4_OK ||
        (s = CreateOrTruncate(&t, c, &attrset)) != NFS4_OK)
        return Finish(ow, a.seqid, reply, s);
    uint64_t obj =
        A.objects().Intern(Child(dir->apath, t.name), false, t.local, t.st.st_dev, t.st.st_ino);
    struct stat dst;
    uint64_t after = lstat(dir->local.c_str(), &dst) == 0 ? ChangeOf(dst) : t.before;
    OpenState *state = OpenStateFor(a, key, obj, t.access);
    // Without the open_confirm option the owner counts as confirmed at once. With it, the reply
    // asks for OPEN_CONFIRM, and CLOSE is refused until that has come.
    bool confirm = A.opts().open_confirm && !ow->confirmed;
    if (!confirm)
        ow->confirmed = true;
    auto &ok = r->OPEN4res_u.resok4;
    ok.stateid = ToWire(state->sid);
    ok.cinfo.atomic = TRUE;
    ok.cinfo.before = t.before;
    ok.cinfo.after = after;
    ok.rflags = OPEN4_RESULT_LOCKTYPE_POSIX | (confirm ? OPEN4_RESULT_CONFIRM : 0);
    // The reply points into the arena's copy, because the local vector ends with this method.
    C.arena.words.push_back(attrset);
    ok.attrset.bitmap4_len = static_cast<u_int>(C.arena.words.back().size());
    ok.attrset.bitmap4_val = C.arena.words.back().data();
    ok.delegation.delegation_type = OPEN_DELEGATE_NONE;
    reply.stateid = state->sid;
    reply.rflags = ok.rflags;
    if (A.opts().read_delegation && !(t.access & OPEN4_SHARE_ACCESS_WRITE))
        ReadDelegation(a.owner.clientid, obj, &ok.delegation, &reply);
    SetCur(obj);
    return Finish(ow, a.seqid, reply, NFS4_OK);
}

nfsstat4 Ops::OpenConfirm(const OPEN_CONFIRM4args &a, OPEN_CONFIRM4res *r, nfsstat4 injected)
{
    Object *o;
    nfsstat4 s = RegularFile(&o);
    if (s != NFS4_OK)
        return s;
    OpenState *st;
    if ((s = A.protocol().FindState(FromWire(a.open_stateid), false, &st)) != NFS4_OK)
        return s;
    OpenOwner *ow = A.protocol().OwnerOf(*st);
    auto replay = [&](const CachedReply &c) {
        r->OPEN_CONFIRM4res_u.resok4.open_stateid = ToWire(c.stateid);
    };
    // Must precede CheckOpenState: a retransmitted OPEN_CONFIRM still carries the stateid from
    // before the seqid was raised, and would be refused as old instead of replayed.
    if (!Sequence(ow, a.seqid, OP_OPEN_CONFIRM, true, injected, replay, &s))
        return s;
    CachedReply reply;
    reply.op = OP_OPEN_CONFIRM;
    if ((s = CheckOpenState(*o, *st, *ow, false, a.open_stateid)) != NFS4_OK)
        return Finish(ow, a.seqid, reply, s);
    ow->confirmed = true;
    ++st->sid.seqid;
    reply.stateid = st->sid;
    r->OPEN_CONFIRM4res_u.resok4.open_stateid = ToWire(st->sid);
    return Finish(ow, a.seqid, reply, NFS4_OK);
}

// A replayed CLOSE names a state that is already gone: answered from the
// owner that cached it.
bool Ops::ReplayedClose(const CLOSE4args &a, CLOSE4res *r)
{
    const CachedReply *c = A.protocol().ClosedReply(a.seqid, FromWire(a.open_stateid));
    if (!c)
        return false;
    r->CLOSE4res_u.open_stateid = ToWire(c->stateid);
    return true;
}

nfsstat4 Ops::Close(const CLOSE4args &a, CLOSE4res *r, nfsstat4 injected)
{
    Object *o;
    nfsstat4 s = RegularFile(&o);
    if (s != NFS4_OK)
        return s;
    OpenState *st;
    // A successful CLOSE erases its state, so a retransmission fails here and never reaches
    // Sequence; ReplayedClose looks for the cached answer instead.
    if ((s = A.protocol().FindState(FromWire(a.open_stateid), false, &st)) != NFS4_OK)
        return ReplayedClose(a, r) ? NFS4_OK : s;
    OpenOwner *ow = A.protocol().OwnerOf(*st);
    auto replay = [&](const CachedReply &c) { r->CLOSE4res_u.open_stateid = ToWire(c.stateid); };
    if (!Sequence(ow, a.seqid, OP_CLOSE, true, injected, replay, &s))
        return s;
    CachedReply reply;
    reply.op = OP_CLOSE;
    if ((s = CheckOpenState(*o, *st, *ow, true, a.open_stateid)) != NFS4_OK)
        return Finish(ow, a.seqid, reply, s);
    // The reply's stateid is copied and raised before the erase, as `st` must not be used after
    // it.
    StateId closed = st->sid;
    ++closed.seqid;
    A.protocol().EraseState(st->sid);
    reply.stateid = closed;
    r->CLOSE4res_u.open_stateid = ToWire(closed);
    return Finish(ow, a.seqid, reply, NFS4_OK);
}

nfsstat4 Ops::DelegReturn(const DELEGRETURN4args &a)
{
    Object *o;
    nfsstat4 s = RegularFile(&o);
    if (s != NFS4_OK)
        return s;
    OpenState *st;
    if ((s = A.protocol().FindState(FromWire(a.deleg_stateid), true, &st)) != NFS4_OK)
        return s;
    if (st->obj != o->id)
        return NFS4ERR_BAD_STATEID;
    // A seqid of zero skips the comparison and stands for the delegation's current state. There is
    // no open owner here, so nothing is sequenced or cached.
    if (a.deleg_stateid.seqid != 0 && (s = CheckStateSeqid(a.deleg_stateid, *st)) != NFS4_OK)
        return s;
    A.protocol().EraseState(st->sid);
    return NFS4_OK;
}

}  // namespace nas
