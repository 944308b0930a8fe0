// The operations the appliance serves, behind one class: the table of them
// (operations.cpp, one row each: number, name, run, what the record keeps,
// lock, seqid), the compound machinery that reads it (compound.cpp), and the
// run functions by family: handles and attributes (ops_attributes.cpp),
// client and open state (ops_state.cpp), server-side copy (ops_copy.cpp).
// Shared by the operation code; not for tests.
#ifndef NAS_APPLIANCE_OPERATIONS_H
#define NAS_APPLIANCE_OPERATIONS_H

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "appliance_impl.h"

namespace nas {

class Ops;
class SourcePull;
struct XdrWriter;

// The argument and result unions of one operation, whose arms the run
// functions take.
using ArgArms = decltype(nfs_argop4::nfs_argop4_u);
using ResArms = decltype(nfs_resop4::nfs_resop4_u);

// One operation the appliance serves: everything the compound machinery
// knows of it. The table is the only place an operation is named.
struct Operation {
    nfs_opnum4 number;  // from the generated header
    const char *name;   // as flags and the trace write it ("OPEN_CONFIRM")
    // Performs it into `res` (zero-filled) and returns its status; a failed
    // one leaves in `res` only what its error arm carries (COPY's bytes
    // copied), the status being written after it. `injected` is the status a
    // fault answers in place of it (seqid-bearing operations only, which
    // consume the seqid for it; NFS4_OK: none).
    nfsstat4 (*run)(Ops &ops, const ArgArms &arg, ResArms &res, nfsstat4 injected);
    // Copies its key arguments into its record; null when it keeps none.
    void (*keep)(const ArgArms &arg, OpRecord *rec);
    // Changes nothing but the object table (which has its own lock): a
    // compound of only such operations runs beside others under the shared
    // lock.
    bool read_only;
    // Carries an open owner's seqid: answers an injected status itself, and
    // is where a delay lands unless the fault names an operation.
    bool seqid;
};

// The row of operation `op`; null for one the appliance does not serve.
const Operation *FindOperation(uint32_t op);

// Attribute numbers served.
enum : uint32_t {
    A_SUPPORTED = 0,
    A_TYPE = 1,
    A_FH_EXPIRE = 2,
    A_CHANGE = 3,
    A_SIZE = 4,
    A_LINK = 5,
    A_SYMLINK = 6,
    A_NAMED = 7,
    A_FSID = 8,
    A_UNIQUE = 9,
    A_LEASE = 10,
    A_RDATTR_ERR = 11,
    A_FILEHANDLE = 19,
    A_FILEID = 20,
    A_MODE = 33,
    A_NUMLINKS = 35,
    A_OWNER = 36,
    A_GROUP = 37,
    A_SPACE_USED = 45,
    A_TIME_ACCESS = 47,
    A_TIME_META = 52,
    A_TIME_MODIFY = 53,
    A_SPACE_RESERVE = 77,
};

inline std::vector<uint32_t> MaskOf(const bitmap4 &b)
{
    return std::vector<uint32_t>(b.bitmap4_val, b.bitmap4_val + b.bitmap4_len);
}

inline bool MaskHas(const std::vector<uint32_t> &m, uint32_t a)
{
    return a / 32 < m.size() && (m[a / 32] >> (a % 32)) & 1u;
}

inline void MaskSet(std::vector<uint32_t> *m, uint32_t a)
{
    if (m->size() <= a / 32)
        m->resize(a / 32 + 1, 0);
    (*m)[a / 32] |= 1u << (a % 32);
}

inline FileKey KeyOf(const struct stat &st)
{
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

inline std::string Str(const utf8string &u)
{
    return std::string(u.utf8string_val, u.utf8string_len);
}

inline StateId FromWire(const stateid4 &s)
{
    StateId r;
    r.seqid = s.seqid;
    std::memcpy(r.other.data(), s.other, 12);
    return r;
}

inline stateid4 ToWire(const StateId &s)
{
    stateid4 r;
    r.seqid = s.seqid;
    std::memcpy(r.other, s.other.data(), 12);
    return r;
}

Location FromWire(const netloc4 &l);

// A component name as LOOKUP and OPEN take it: NFS4ERR_INVAL when empty,
// NFS4ERR_NAMETOOLONG past 255 bytes, NFS4ERR_BADNAME for "." and ".." and
// names holding '/' or NUL.
nfsstat4 CheckName(const std::string &name);

inline std::string Child(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

inline uint64_t ChangeOf(const struct stat &st)
{
    return static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ull +
           static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

// Values a client sets: SETATTR's, and OPEN's create attributes.
struct NewAttrs {
    std::vector<uint32_t> mask;  // as sent
    std::optional<uint64_t> size;
    std::optional<uint32_t> mode;
    std::optional<std::string> owner, group;
    std::optional<bool> reserve;
};

// Who sets attributes: SETATTR, or OPEN creating a file (size and mode only).
enum class Setter { kSetattr, kCreate };

// Decodes `fa`, whose attributes `who` must be able to set:
// NFS4ERR_ATTRNOTSUPP for one not served, NFS4ERR_INVAL for one served but
// not settable there, NFS4ERR_BADXDR when the values do not match the mask.
nfsstat4 DecodeNewAttrs(const fattr4 &fa, Setter who, NewAttrs *out);

// Compound-wide state of one request.
struct Ctx {
    const RpcCall *call = nullptr;
    Arena arena;
    Fh cur, saved;
    std::unique_lock<std::shared_mutex> *lk = nullptr;  // exclusive compounds only
    bool hold = false;  // a fault keeps the reply back and the connection unread
    // The READ whose data lies in this thread's read buffer (Ops::Read), if
    // any: at the end of the reply it is sent from there.
    const READ4resok *read_in_place = nullptr;
};

// The operations, as members of a small class so that they share the
// appliance state and the compound context without long argument lists.
// The run functions are what the table's rows call; each takes its own arms
// of the argument and result unions and returns the operation's status.
class Ops {
  public:
    Ops(Appliance::Impl *a, Ctx *c) : A(*a), C(*c) {}

    // --- handles and attributes (ops_attributes.cpp) ---
    nfsstat4 PutRootFh();
    nfsstat4 PutFh(const PUTFH4args &a);
    nfsstat4 GetFh(GETFH4res *r);
    nfsstat4 SaveFh();
    nfsstat4 RestoreFh();
    nfsstat4 Lookup(const LOOKUP4args &a);
    nfsstat4 GetAttr(const GETATTR4args &a, GETATTR4res *r);
    nfsstat4 SetAttr(const SETATTR4args &a, SETATTR4res *r);
    nfsstat4 Access(const ACCESS4args &a, ACCESS4res *r);

    // --- client and open state (ops_state.cpp); `injected` as in Operation::run ---
    nfsstat4 SetClientId(const SETCLIENTID4args &a, SETCLIENTID4res *r);
    nfsstat4 SetClientIdConfirm(const SETCLIENTID_CONFIRM4args &a);
    nfsstat4 Renew(const RENEW4args &a);
    nfsstat4 Open(const OPEN4args &a, OPEN4res *r, nfsstat4 injected);
    nfsstat4 OpenConfirm(const OPEN_CONFIRM4args &a, OPEN_CONFIRM4res *r, nfsstat4 injected);
    nfsstat4 Close(const CLOSE4args &a, CLOSE4res *r, nfsstat4 injected);
    nfsstat4 DelegReturn(const DELEGRETURN4args &a);

    // --- server-side copy (ops_copy.cpp) ---
    nfsstat4 CopyNotify(const COPY_NOTIFY4args &a, COPY_NOTIFY4res *r);
    nfsstat4 CopyRevoke(const COPY_REVOKE4args &a);
    nfsstat4 Copy(const COPY4args &a, COPY4res *r);
    nfsstat4 CopyStatus(const COPY_STATUS4args &a, COPY_STATUS4res *r);
    nfsstat4 CopyAbort(const COPY_ABORT4args &a);
    // Whether this appliance serves the copy operations at all.
    bool CopyOffered() const { return A.opts().copy_operations; }
    // Reads served to a destination pulling a copy, under the grant that
    // names it; any other reader gets NFS4ERR_ACCESS.
    nfsstat4 Read(const READ4args &a, READ4res *r);
    nfsstat4 Seek(const SEEK4args &a, SEEK4res *r);

  private:
    // --- shared by the families (ops_attributes.cpp) ---
    // The current object, which must be a regular file.
    nfsstat4 RegularFile(Object **o);
    nfsstat4 StatObject(const Object &o, struct stat *st);
    void SetCur(uint64_t obj)
    {
        C.cur.set = true;
        C.cur.foreign = false;
        C.cur.obj = obj;
        C.cur.raw = A.MakeHandle(obj);
    }

    // --- the pieces of GETATTR and SETATTR ---
    // Appends the value of attribute `attr` (a served one) of `o` to `v`.
    void PutAttr(uint32_t attr, const Object &o, const struct stat &st, const FileOverride *ov,
                 XdrWriter *v);
    // The owner (or group) GETATTR presents: the text kept for the file, else `id`.
    std::string IdText(const Object &o, const FileKey &key, FileNotes::Id which, uint32_t id);
    nfsstat4 SetOwners(const Object &o, const FileKey &key, const NewAttrs &n, uint32_t uid,
                       uint32_t gid);
    nfsstat4 Reserve(const Object &o);

    // --- the open-owner sequence of OPEN, OPEN_CONFIRM and CLOSE ---
    // True when the operation goes ahead. Otherwise *s is its answer: a
    // replay's status (`replay` then rebuilds a successful result from the
    // cached reply), NFS4ERR_BAD_SEQID, or `injected`, which consumes the
    // seqid as the failure it stands for would. `check` false skips the
    // comparison (an owner not yet confirmed starts over with any seqid).
    bool Sequence(OpenOwner *ow, uint32_t seqid, uint32_t op, bool check, nfsstat4 injected,
                  const std::function<void(const CachedReply &)> &replay, nfsstat4 *s);
    // Ends a seqid-bearing operation with status `s`: the seqid is consumed
    // (unless `s` leaves it so) and `reply` cached for replays. Returns `s`.
    nfsstat4 Finish(OpenOwner *ow, uint32_t seqid, CachedReply reply, nfsstat4 s);
    nfsstat4 CheckStateSeqid(const stateid4 &given, const OpenState &st);
    // OPEN_CONFIRM's and CLOSE's check of the state they name: `st` on the
    // current file `o`, its owner `confirmed` or not yet, `given` its seqid.
    nfsstat4 CheckOpenState(const Object &o, const OpenState &st, const OpenOwner &ow,
                            bool confirmed, const stateid4 &given);

    // --- the pieces of OPEN, in the order it performs them ---
    struct OpenTarget;  // the file OPEN names
    struct Creation;    // how it may create it
    void ReplayOpen(const CachedReply &c, OPEN4res *r);
    nfsstat4 OpenClaim(const OPEN4args &a, const Object &dir, OpenTarget *t);
    nfsstat4 OpenCreateHow(const openflag4 &how, const OpenTarget &t, Creation *c);
    nfsstat4 ShareCheck(const std::string &key, const OpenTarget &t, uint32_t deny);
    nfsstat4 CreateOrTruncate(OpenTarget *t, const Creation &c, std::vector<uint32_t> *attrset);
    OpenState *OpenStateFor(const OPEN4args &a, const std::string &key, uint64_t obj,
                            uint32_t access);
    void ReadDelegation(uint64_t clientid, uint64_t obj, open_delegation4 *d, CachedReply *reply);
    bool ReplayedClose(const CLOSE4args &a, CLOSE4res *r);

    // --- the pieces of COPY_NOTIFY and COPY_REVOKE, and of COPY ---
    // What a grant names: the current file (a regular file) and the host of
    // the destination `dest`; NFS4ERR_INVAL when that cannot be read.
    nfsstat4 GrantOf(const netloc4 &dest, Object **o, std::string *host);
    class OwnedFd;      // a file descriptor closed when it goes out of scope
    struct CopyExtent;  // the whole file or a range of it
    // The current file, opened for a reader with stateid `sid` whom a grant
    // names (READ, SEEK), and its size.
    nfsstat4 ServedFile(const stateid4 &sid, OwnedFd *fd, uint64_t *size);
    // The source of a copy within this appliance: the saved file.
    nfsstat4 OpenLocalSource(OwnedFd *src);
    // A copy from the appliance a source location names, pulled over the
    // network: opened in this thread, then copied here or by a background
    // copy's worker, with no lock of this appliance held while it reads.
    nfsstat4 PullCopy(const COPY4args &a, COPY4res *r);
    static bool Background(const CopyPolicy &pol, uint64_t count);
    nfsstat4 ExtentOf(const COPY4args &a, uint64_t size, CopyExtent *x);
    // Copies with the lock released; closes both files.
    nfsstat4 SyncCopy(OwnedFd *src, OwnedFd *dst, const CopyExtent &x, COPY4res *r);
    // Hands the files (the pull in place of `src` for a copy from another
    // appliance) to a background copy and answers its stateid.
    nfsstat4 StartBackgroundCopy(OwnedFd *src, OwnedFd *dst, const CopyExtent &x,
                                 const CopyPolicy &pol, uint64_t dst_obj, COPY4res *r,
                                 std::unique_ptr<SourcePull> pull);
    // The background copy into the current file named by `sid`.
    nfsstat4 CopyOfCurrent(const stateid4 &sid, std::shared_ptr<BackgroundCopy> *bc);

    Appliance::Impl &A;
    Ctx &C;
};

}  // namespace nas

#endif  // NAS_APPLIANCE_OPERATIONS_H
