// The operations on handles and attributes: the current and saved handles,
// LOOKUP, GETATTR, SETATTR and ACCESS, on real files (a pseudo file system
// above the exports); and what the other families share of them.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "operations.h"
#include "xdr_words.h"

namespace nas {

namespace {

// The attributes GETATTR serves.
constexpr uint32_t kSupported[] = {
    A_SUPPORTED,  A_TYPE,        A_FH_EXPIRE, A_CHANGE,      A_SIZE,         A_LINK,
    A_SYMLINK,    A_NAMED,       A_FSID,      A_UNIQUE,      A_LEASE,        A_RDATTR_ERR,
    A_FILEHANDLE, A_FILEID,      A_MODE,      A_NUMLINKS,    A_OWNER,        A_GROUP,
    A_SPACE_USED, A_TIME_ACCESS, A_TIME_META, A_TIME_MODIFY, A_SPACE_RESERVE};

// Shared by GETATTR, which skips an attribute that is not listed, and DecodeNewAttrs, which
// refuses it.
bool IsSupported(uint32_t a)
{
    for (uint32_t s : kSupported)
        if (s == a)
            return true;
    return false;
}

// What SETATTR may set, and the subset OPEN may create a file with.
constexpr uint32_t kSetattrSettable[] = {A_SIZE, A_MODE, A_OWNER, A_GROUP, A_SPACE_RESERVE};
constexpr uint32_t kCreateSettable[] = {A_SIZE, A_MODE};

// Whether `who` may set attribute `attr`.
bool Settable(Setter who, uint32_t attr)
{
    // The two lists have different lengths and therefore different types, hence a generic lambda.
    // Taking the list by reference keeps it an array, which std::begin and std::end need.
    auto in = [attr](const auto &list) {
        return std::find(std::begin(list), std::end(list), attr) != std::end(list);
    };
    return who == Setter::kCreate ? in(kCreateSettable) : in(kSetattrSettable);
}

// Turns the owner text of a SETATTR into a local id: digits are the id itself, anything else is a
// name looked up in the user or group database. On false, *id is not set.
bool ParseId(const std::string &text, bool group, uint32_t *id)
{
    if (text.empty())
        return false;
    bool numeric = text.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        // 4294967295 has ten digits, so longer text is refused, leading zeros included. The limit
        // also keeps std::stoull from throwing on a value out of its range.
        if (text.size() > 10)
            return false;
        unsigned long long v = std::stoull(text);
        // Ten digits can still exceed 32 bits: 4294967296 is refused here rather than cut to 0.
        if (v > 0xffffffffull)
            return false;
        *id = static_cast<uint32_t>(v);
        return true;
    }
    // The part after '@' is dropped without being compared with the configured domain. Without an
    // '@', find gives npos and the whole text is the name; "@example" leaves nothing and is
    // refused.
    std::string name = text.substr(0, text.find('@'));
    if (name.empty())
        return false;
    // The reentrant lookups put the entry's strings in this buffer. They return 0 with a null
    // result when there is no such entry, so both must be tested.
    std::vector<char> buf(16384);
    if (group) {
        struct group g, *res = nullptr;
        if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &res) != 0 || !res)
            return false;
        *id = res->gr_gid;
    } else {
        struct passwd p, *res = nullptr;
        if (getpwnam_r(name.c_str(), &p, buf.data(), buf.size(), &res) != 0 || !res)
            return false;
        *id = res->pw_uid;
    }
    return true;
}

// The reverse of ParseId. An id that has no name in the database falls through to its digits,
// which ParseId reads back as the same id.
std::string FormatId(uint32_t id, bool group, const ApplianceOptions &o)
{
    if (o.owner_format == OwnerFormat::kNames) {
        std::vector<char> buf(16384);
        std::string name;
        if (group) {
            struct group g, *res = nullptr;
            if (getgrgid_r(id, &g, buf.data(), buf.size(), &res) == 0 && res)
                name = res->gr_name;
        } else {
            struct passwd p, *res = nullptr;
            if (getpwuid_r(id, &p, buf.data(), buf.size(), &res) == 0 && res)
                name = res->pw_name;
        }
        if (!name.empty())
            return o.owner_domain.empty() ? name : name + "@" + o.owner_domain;
    }
    return std::to_string(id);
}

}  // namespace

nfsstat4 DecodeNewAttrs(const fattr4 &fa, Setter who, NewAttrs *out)
{
    out->mask = MaskOf(fa.attrmask);
    XdrReader in{fa.attr_vals.attrlist4_val, fa.attr_vals.attrlist4_len};
    // Values carry no tags: they lie in ascending attribute number, so the walk must go in that
    // order and read each one fully. With mask words {0x10, 0x2}, size (4) takes 8 bytes and mode
    // (33) the next 4. An attribute it cannot decode ends the walk, since what follows could not
    // be located. On an error `out` may be partly filled.
    for (uint32_t attr = 0; attr < 32 * out->mask.size(); ++attr) {
        if (!MaskHas(out->mask, attr))
            continue;
        if (!IsSupported(attr))
            return NFS4ERR_ATTRNOTSUPP;
        if (!Settable(who, attr))
            return NFS4ERR_INVAL;
        uint32_t w;
        uint64_t d;
        std::string t;
        switch (attr) {
        case A_SIZE:
            if (!in.U64(&d))
                return NFS4ERR_BADXDR;
            out->size = d;
            break;
        case A_MODE:
            if (!in.U32(&w))
                return NFS4ERR_BADXDR;
            // Keeps the permission, set-id and sticky bits and drops a file type: 0100644 becomes
            // 0644.
            out->mode = w & 07777;
            break;
        case A_OWNER:
        case A_GROUP:
            if (!in.Opaque(&t))
                return NFS4ERR_BADXDR;
            (attr == A_OWNER ? out->owner : out->group) = t;
            break;
        case A_SPACE_RESERVE:
            // An XDR boolean is a whole word holding 0 or 1; another value is malformed.
            if (!in.U32(&w) || w > 1)
                return NFS4ERR_BADXDR;
            out->reserve = w == 1;
            break;
        }
    }
    // Bytes left over mean more values were sent than the mask announces.
    return in.left == 0 ? NFS4_OK : NFS4ERR_BADXDR;
}

nfsstat4 CheckName(const std::string &name)
{
    if (name.empty())
        return NFS4ERR_INVAL;
    if (name.size() > 255)
        return NFS4ERR_NAMETOOLONG;
    if (name == "." || name == "..")
        return NFS4ERR_BADNAME;
    // The name was built by length, so it can hold a NUL, which would cut the path short at
    // c_str(). A '/' would make one name reach through several directories.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        return NFS4ERR_BADNAME;
    }
    return NFS4_OK;
}

// An export at "/" makes a real directory the root; otherwise the root is a pseudo directory with
// no local path.
nfsstat4 Ops::PutRootFh()
{
    const Export *root = A.ExportAt("/");
    if (root) {
        struct stat st;
        if (stat(root->dir.c_str(), &st) != 0)
            return NFS4ERR_SERVERFAULT;
        SetCur(A.objects().Intern("/", false, root->dir, st.st_dev, st.st_ino));
    } else {
        SetCur(A.objects().Intern("/", true, "", 0, 0));
    }
    return NFS4_OK;
}

nfsstat4 Ops::PutFh(const PUTFH4args &a)
{
    Fh fh;
    nfsstat4 s = A.ParseHandle(std::string(a.object.nfs_fh4_val, a.object.nfs_fh4_len), &fh);
    if (s != NFS4_OK)
        return s;
    // A foreign handle becomes current without being resolved to an object here, so that SAVEFH
    // can keep it. The operations that need an object resolve the current handle themselves.
    if (!fh.foreign) {
        Object *o;
        if ((s = A.Resolve(fh, &o)) != NFS4_OK)
            return s;
    }
    // Assigned last, so a refused handle leaves the current one as it was.
    C.cur = fh;
    return NFS4_OK;
}

nfsstat4 Ops::GetFh(GETFH4res *r)
{
    Object *o;
    nfsstat4 s = A.Resolve(C.cur, &o);
    if (s != NFS4_OK)
        return s;
    // The result holds just a pointer, so the bytes go into the request's arena, which outlives
    // this call.
    char *bytes = C.arena.Keep(C.cur.raw);
    r->GETFH4res_u.resok4.object.nfs_fh4_len = static_cast<u_int>(C.cur.raw.size());
    r->GETFH4res_u.resok4.object.nfs_fh4_val = bytes;
    return NFS4_OK;
}

nfsstat4 Ops::SaveFh()
{
    if (!C.cur.set)
        return NFS4ERR_NOFILEHANDLE;
    C.saved = C.cur;
    return NFS4_OK;
}

nfsstat4 Ops::RestoreFh()
{
    if (!C.saved.set)
        return NFS4ERR_RESTOREFH;
    // The saved handle stays set and can be restored again.
    C.cur = C.saved;
    return NFS4_OK;
}

// A pseudo directory exists only in the export configuration, so its children are found by
// appliance path. Below an export the local file system decides. SetCur comes last on each path,
// so a failed lookup keeps the current handle.
nfsstat4 Ops::Lookup(const LOOKUP4args &a)
{
    Object *dir;
    nfsstat4 s = A.Resolve(C.cur, &dir);
    if (s != NFS4_OK)
        return s;
    std::string name = Str(a.objname);
    std::string apath = Child(dir->apath, name);
    if (dir->pseudo) {
        if ((s = CheckName(name)) != NFS4_OK)
            return s;
        // A path leading to deeper exports is another pseudo directory and is tried before the
        // exports themselves.
        if (A.IsPseudo(apath)) {
            SetCur(A.objects().Intern(apath, true, "", 0, 0));
            return NFS4_OK;
        }
        const Export *e = A.ExportAt(apath);
        if (!e)
            return NFS4ERR_NOENT;
        struct stat st;
        if (stat(e->dir.c_str(), &st) != 0)
            return NFS4ERR_NOENT;
        SetCur(A.objects().Intern(apath, false, e->dir, st.st_dev, st.st_ino));
        return NFS4_OK;
    }
    struct stat st;
    // The object was known when its handle was made, so a path that can no longer be read means a
    // stale handle, not a missing name.
    if (lstat(dir->local.c_str(), &st) != 0)
        return NFS4ERR_STALE;
    if (S_ISLNK(st.st_mode))
        return NFS4ERR_SYMLINK;
    if (!S_ISDIR(st.st_mode))
        return NFS4ERR_NOTDIR;
    // Checked after the directory's type: a bad name looked up in a plain file gives
    // NFS4ERR_NOTDIR. It must come before the path is built, because ".." or a '/' would lead out
    // of the directory.
    if ((s = CheckName(name)) != NFS4_OK)
        return s;
    std::string local = dir->local + "/" + name;
    // lstat does not follow a final symbolic link, so the link itself becomes the current object.
    if (lstat(local.c_str(), &st) != 0)
        return ErrnoToStatus(errno);
    SetCur(A.objects().Intern(apath, false, local, st.st_dev, st.st_ino));
    return NFS4_OK;
}

nfsstat4 Ops::StatObject(const Object &o, struct stat *st)
{
    // A pseudo directory has nothing on disk, so its attributes are made up: read-only, with 8
    // blocks of 512 bytes matching the size of 4096. Device and times stay zero, and the object's
    // id serves as file number.
    if (o.pseudo) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        st->st_size = 4096;
        st->st_blocks = 8;
        st->st_ino = static_cast<ino_t>(o.id);
        return NFS4_OK;
    }
    if (lstat(o.local.c_str(), st) != 0)
        return NFS4ERR_STALE;
    return NFS4_OK;
}

std::string Ops::IdText(const Object &o, const FileKey &key, FileNotes::Id which, uint32_t id)
{
    // Kept text exists where SetOwners could not change the real owner, and it wins over the id on
    // disk. Pseudo directories are not looked up, their key being made up.
    const std::string *kept = o.pseudo ? nullptr : A.files().Kept(key, which);
    return kept ? *kept : FormatId(id, which == FileNotes::Id::kGroup, A.opts());
}

// The value has no tag, so the caller must call this in ascending attribute order and set the
// matching mask bit itself.
void Ops::PutAttr(uint32_t attr, const Object &o, const struct stat &st, const FileOverride *ov,
                  XdrWriter *v)
{
    const FileKey key = KeyOf(st);
    switch (attr) {
    case A_SUPPORTED: {
        std::vector<uint32_t> sup;
        // Space reservation is announced only when the option is on, in step with GetAttr and
        // SetAttr. It also decides the length: attribute 77 needs three mask words, while 53, the
        // highest otherwise, needs two.
        for (uint32_t x : kSupported)
            if (x != A_SPACE_RESERVE || A.opts().space_reservation)
                MaskSet(&sup, x);
        v->U32(static_cast<uint32_t>(sup.size()));
        for (uint32_t w : sup)
            v->U32(w);
        break;
    }
    case A_TYPE:
        v->U32(S_ISDIR(st.st_mode)   ? NF4DIR
               : S_ISLNK(st.st_mode) ? NF4LNK
               : S_ISREG(st.st_mode) ? NF4REG
                                     : NF4FIFO);
        break;
    case A_FH_EXPIRE: v->U32(FH4_VOLATILE_ANY); break;
    case A_CHANGE: v->U64(ChangeOf(st)); break;
    case A_SIZE: v->U64(ov && ov->size ? *ov->size : static_cast<uint64_t>(st.st_size)); break;
    case A_LINK: v->U32(1); break;
    case A_SYMLINK: v->U32(1); break;
    case A_NAMED: v->U32(0); break;
    case A_FSID:
        v->U64(static_cast<uint64_t>(st.st_dev));
        v->U64(0);
        break;
    case A_UNIQUE: v->U32(1); break;
    case A_LEASE: v->U32(A.opts().lease_seconds); break;
    case A_RDATTR_ERR: v->U32(0); break;
    // This is the current handle and not one made from `o`, so `o` must be the current object, as
    // it is in GetAttr.
    case A_FILEHANDLE: v->Opaque(C.cur.raw); break;
    case A_FILEID: v->U64(static_cast<uint64_t>(st.st_ino)); break;
    case A_MODE: v->U32(st.st_mode & 07777); break;
    case A_NUMLINKS: v->U32(static_cast<uint32_t>(st.st_nlink)); break;
    case A_OWNER: v->Opaque(IdText(o, key, FileNotes::Id::kOwner, st.st_uid)); break;
    case A_GROUP: v->Opaque(IdText(o, key, FileNotes::Id::kGroup, st.st_gid)); break;
    case A_SPACE_USED:
        // st_blocks counts units of 512 bytes whatever the file system's block size.
        v->U64(ov && ov->space_used ? *ov->space_used : static_cast<uint64_t>(st.st_blocks) * 512u);
        break;
    case A_TIME_ACCESS:
        v->Time(st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec));
        break;
    case A_TIME_META: v->Time(st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)); break;
    case A_TIME_MODIFY:
        v->Time(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
        break;
    case A_SPACE_RESERVE: {
        bool res = !o.pseudo && A.files().Reserved(key);
        // An override comes after the recorded reservation and replaces it.
        if (ov && ov->reserved)
            res = *ov->reserved;
        v->U32(res ? 1 : 0);
        break;
    }
    }
}

nfsstat4 Ops::GetAttr(const GETATTR4args &a, GETATTR4res *r)
{
    Object *o;
    nfsstat4 s = A.Resolve(C.cur, &o);
    if (s != NFS4_OK)
        return s;
    struct stat st;
    if ((s = StatObject(*o, &st)) != NFS4_OK)
        return s;
    std::vector<uint32_t> req = MaskOf(a.attr_request);
    const FileOverride *ov = A.files().Override(o->apath);
    std::vector<uint32_t> got(req.size(), 0);
    XdrWriter v;
    for (uint32_t attr = 0; attr < 32 * req.size(); ++attr) {
        // Attributes asked for but not served are skipped without an error; the mask in the reply
        // tells the client which values it got.
        if (!MaskHas(req, attr) || !IsSupported(attr))
            continue;
        if (attr == A_SPACE_RESERVE && ((ov && ov->omit_reserved) || !A.opts().space_reservation))
            continue;
        // Bit and value are added together, since a bit without its value would shift every later
        // one for the reader.
        MaskSet(&got, attr);
        PutAttr(attr, *o, st, ov, &v);
    }
    // Drops trailing empty words. A request of {0x10, 0, 0x2000} with reservations off gives
    // {0x10, 0, 0}, sent as {0x10}.
    while (!got.empty() && got.back() == 0)
        got.pop_back();
    // The reply points at the mask, so it must lie in the arena and not in this function's local.
    C.arena.words.push_back(got);
    auto &mask = C.arena.words.back();
    auto &fa = r->GETATTR4res_u.resok4.obj_attributes;
    fa.attrmask.bitmap4_len = static_cast<u_int>(mask.size());
    fa.attrmask.bitmap4_val = mask.data();
    fa.attr_vals.attrlist4_len = static_cast<u_int>(v.s.size());
    fa.attr_vals.attrlist4_val = C.arena.Keep(v.s);
    return NFS4_OK;
}

// Everything that can be refused from the arguments or the file's type is checked before the first
// change. The changes then run in a fixed order: size, mode, owners, reservation.
nfsstat4 Ops::SetAttr(const SETATTR4args &a, SETATTR4res *r)
{
    Object *o;
    nfsstat4 s = A.Resolve(C.cur, &o);
    if (s != NFS4_OK)
        return s;
    NewAttrs n;
    if ((s = DecodeNewAttrs(a.obj_attributes, Setter::kSetattr, &n)) != NFS4_OK)
        return s;
    // Tests whether the attribute was sent, not its value, so a request to clear a reservation is
    // refused too.
    if (n.reserve && !A.opts().space_reservation)
        return NFS4ERR_ATTRNOTSUPP;
    if (o->pseudo)
        return n.mask.empty() ? NFS4_OK : NFS4ERR_ROFS;
    uint32_t uid = 0, gid = 0;
    if (n.owner && !ParseId(*n.owner, false, &uid))
        return NFS4ERR_BADOWNER;
    if (n.group && !ParseId(*n.group, true, &gid))
        return NFS4ERR_BADOWNER;
    struct stat st;
    if (lstat(o->local.c_str(), &st) != 0)
        return NFS4ERR_STALE;
    if ((n.size || n.reserve) && !S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? NFS4ERR_ISDIR : NFS4ERR_INVAL;
    // Device and inode stay the same through the changes below, so one key serves them all.
    FileKey key = KeyOf(st);
    std::vector<uint32_t> set;
    if (n.size) {
        if (truncate(o->local.c_str(), static_cast<off_t>(*n.size)) != 0)
            return ErrnoToStatus(errno);
        MaskSet(&set, A_SIZE);
    }
    if (n.mode) {
        if (chmod(o->local.c_str(), *n.mode) != 0)
            return ErrnoToStatus(errno);
        MaskSet(&set, A_MODE);
    }
    if ((n.owner || n.group) && (s = SetOwners(*o, key, n, uid, gid)) != NFS4_OK)
        return s;
    if (n.owner)
        MaskSet(&set, A_OWNER);
    if (n.group)
        MaskSet(&set, A_GROUP);
    if (n.reserve) {
        // Comes after the size change because Reserve allocates up to the file's present size:
        // growing and reserving in one request allocates the new length. Clearing a reservation
        // changes the note alone and frees no blocks.
        if (*n.reserve && (s = Reserve(*o)) != NFS4_OK)
            return s;
        A.files().SetReserved(key, *n.reserve);
        MaskSet(&set, A_SPACE_RESERVE);
    }
    C.arena.words.push_back(set);
    r->attrsset.bitmap4_len = static_cast<u_int>(C.arena.words.back().size());
    r->attrsset.bitmap4_val = C.arena.words.back().data();
    return NFS4_OK;
}

nfsstat4 Ops::SetOwners(const Object &o, const FileKey &key, const NewAttrs &n, uint32_t uid,
                        uint32_t gid)
{
    // For lchown, -1 means leave this id alone, so setting just the owner keeps the group.
    uid_t cu = n.owner ? uid : static_cast<uid_t>(-1);
    gid_t cg = n.group ? gid : static_cast<gid_t>(-1);
    FileNotes &files = A.files();
    // The disk now holds the true ids, so text kept from an earlier refusal is forgotten;
    // otherwise IdText would go on presenting it.
    if (lchown(o.local.c_str(), cu, cg) == 0) {
        if (n.owner)
            files.Forget(key, FileNotes::Id::kOwner);
        if (n.group)
            files.Forget(key, FileNotes::Id::kGroup);
    } else if (errno == EPERM) {
        // Not ours to give away: remember the values and present them.
        if (n.owner)
            files.Keep(key, FileNotes::Id::kOwner, *n.owner);
        if (n.group)
            files.Keep(key, FileNotes::Id::kGroup, *n.group);
    } else {
        return ErrnoToStatus(errno);
    }
    return NFS4_OK;
}

// A reservation really allocates the file's blocks.
nfsstat4 Ops::Reserve(const Object &o)
{
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since SetAttr looked
    // at it.
    int fd = open(o.local.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ErrnoToStatus(errno);
    struct stat fst;
    int e = 0;
    // fallocate rejects a length of zero, so an empty file counts as reserved with nothing
    // allocated. The error is saved at once because close may overwrite errno.
    if (fstat(fd, &fst) != 0)
        e = errno;
    else if (fst.st_size > 0 && fallocate(fd, 0, 0, fst.st_size) != 0)
        e = errno;
    close(fd);
    if (e == EOPNOTSUPP)
        return NFS4ERR_NOTSUPP;
    return e ? ErrnoToStatus(e) : NFS4_OK;
}

nfsstat4 Ops::Access(const ACCESS4args &a, ACCESS4res *r)
{
    Object *o;
    nfsstat4 s = A.Resolve(C.cur, &o);
    if (s != NFS4_OK)
        return s;
    // Answers from the request alone, without looking at the file's mode: the low six bits asked
    // for are reported as both supported and granted. 0x41 gives 0x01.
    r->ACCESS4res_u.resok4.supported = a.access & 0x3f;
    r->ACCESS4res_u.resok4.access = a.access & 0x3f;
    return NFS4_OK;
}

// Resolves into *o before the type is checked, so *o may be set even on failure and the status
// must be tested first. A pseudo directory gets NFS4ERR_ISDIR through its made-up mode.
nfsstat4 Ops::RegularFile(Object **o)
{
    nfsstat4 s = A.Resolve(C.cur, o);
    if (s != NFS4_OK)
        return s;
    struct stat st;
    if ((s = StatObject(**o, &st)) != NFS4_OK)
        return s;
    if (S_ISDIR(st.st_mode))
        return NFS4ERR_ISDIR;
    if (S_ISLNK(st.st_mode))
        return NFS4ERR_SYMLINK;
    if (!S_ISREG(st.st_mode))
        return NFS4ERR_WRONG_TYPE;
    return NFS4_OK;
}

}  // namespace nas
