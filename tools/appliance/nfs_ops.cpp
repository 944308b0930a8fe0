// The COMPOUND procedure: decoding, fault injection, the record, and every
// operation the appliance serves, on real files and real protocol state.
// The reply status is that of the last operation performed (RFC 5661 16.2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "appliance_impl.h"
#include "copy_engine.h"
#include "xdr_words.h"

namespace nas {

namespace {

// Attribute numbers served.
enum : uint32_t {
    // The numbers are bit positions in the protocol's attribute masks: attribute n is bit n % 32
    // of word n / 32. A_SPACE_RESERVE, 77, is therefore bit 13 of word 2, so a mask that names it
    // is at least three words long.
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
// This table gates both directions, since GetAttr skips and DecodeNewAttrs refuses what is not in
// it, and it is also what A_SUPPORTED reports. A number added here needs a case in GetAttr's
// switch as well: without one the reply's mask would have the bit but no value behind it, and the
// client would read the later values shifted.
constexpr uint32_t kSupported[] = {
    A_SUPPORTED,  A_TYPE,        A_FH_EXPIRE, A_CHANGE,      A_SIZE,         A_LINK,
    A_SYMLINK,    A_NAMED,       A_FSID,      A_UNIQUE,      A_LEASE,        A_RDATTR_ERR,
    A_FILEHANDLE, A_FILEID,      A_MODE,      A_NUMLINKS,    A_OWNER,        A_GROUP,
    A_SPACE_USED, A_TIME_ACCESS, A_TIME_META, A_TIME_MODIFY, A_SPACE_RESERVE};

bool IsSupported(uint32_t a)
{
    for (uint32_t s : kSupported)
        if (s == a)
            return true;
    return false;
}

// Copies the words out of the decoded arguments, so the result stays valid after FreeArgs. The
// records rely on this, because they are handed to the trace sink after the arguments are gone.
std::vector<uint32_t> MaskOf(const bitmap4 &b)
{
    return std::vector<uint32_t>(b.bitmap4_val, b.bitmap4_val + b.bitmap4_len);
}

// A mask may be shorter than the attribute asks for; a word that is not there counts as zero
// instead of being read. For attribute 33 this looks at bit 1 of word 1, and a one-word mask
// answers false.
bool MaskHas(const std::vector<uint32_t> &m, uint32_t a)
{
    return a / 32 < m.size() && (m[a / 32] >> (a % 32)) & 1u;
}

void MaskSet(std::vector<uint32_t> *m, uint32_t a)
{
    // The mask grows just far enough for the attribute, with new words zeroed: setting 33 in an
    // empty mask leaves two words, 0 and 2.
    if (m->size() <= a / 32)
        m->resize(a / 32 + 1, 0);
    (*m)[a / 32] |= 1u << (a % 32);
}

// Files are told apart by device and inode, not by path, so notes such as a reservation or a kept
// owner follow a file through a rename and are shared by its hard links.
FileKey KeyOf(const struct stat &st)
{
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Values a client sets: SETATTR's, and OPEN's create attributes.
struct NewAttrs {
    // Kept beside the decoded values because SetAttr has to tell an empty request from one that
    // sets something, even where no value will be applied.
    std::vector<uint32_t> mask;  // as sent
    // An unset optional means the client did not send the attribute, which differs from sending
    // zero: a size of 0 truncates the file, an unset size leaves it alone.
    std::optional<uint64_t> size;
    std::optional<uint32_t> mode;
    std::optional<std::string> owner, group;
    std::optional<bool> reserve;
};

// What SETATTR may set, and the subset OPEN may create a file with.
constexpr uint32_t kSetattrSettable[] = {A_SIZE, A_MODE, A_OWNER, A_GROUP, A_SPACE_RESERVE};
// OPEN takes a narrower list than SETATTR, so an owner, group or reservation among the create
// attributes is answered NFS4ERR_INVAL even though SETATTR accepts it.
constexpr uint32_t kCreateSettable[] = {A_SIZE, A_MODE};

// Decodes `fa`, whose attributes must all be in `settable`: NFS4ERR_ATTRNOTSUPP
// for one not served, NFS4ERR_INVAL for one served but not settable here,
// NFS4ERR_BADXDR when the values do not match the mask.
template <size_t N>
nfsstat4 DecodeNewAttrs(const fattr4 &fa, const uint32_t (&settable)[N], NewAttrs *out)
{
    out->mask = MaskOf(fa.attrmask);
    XdrReader in{fa.attr_vals.attrlist4_val, fa.attr_vals.attrlist4_len};
    // The values are packed back to back in ascending attribute order with no tags or lengths
    // between them, so the walk must go upwards. With size and mode both set, the first eight
    // bytes are the size and the next four are the mode.
    for (uint32_t attr = 0; attr < 32 * out->mask.size(); ++attr) {
        if (!MaskHas(out->mask, attr))
            continue;
        // Checked before anything is read for this bit: the width of an unknown attribute's value
        // is unknown, so nothing after it could be located.
        if (!IsSupported(attr))
            return NFS4ERR_ATTRNOTSUPP;
        if (std::find(settable, settable + N, attr) == settable + N)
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
            // Keeps the permission, set-id and sticky bits and drops the file type bits a client
            // may send along: 0100644 becomes 0644.
            out->mode = w & 07777;
            break;
        case A_OWNER:
            if (!in.Opaque(&t))
                return NFS4ERR_BADXDR;
            out->owner = t;
            break;
        case A_GROUP:
            if (!in.Opaque(&t))
                return NFS4ERR_BADXDR;
            out->group = t;
            break;
        case A_SPACE_RESERVE:
            // An XDR boolean is a whole word that holds 0 or 1; other values are malformed, not
            // true.
            if (!in.U32(&w) || w > 1)
                return NFS4ERR_BADXDR;
            out->reserve = w == 1;
            break;
        }
    }
    // Bytes left over mean the mask and the values disagree, so the whole set is refused. An empty
    // mask with no value bytes passes and leaves all the optionals unset.
    return in.left == 0 ? NFS4_OK : NFS4ERR_BADXDR;
}

// The wire string is counted, not terminated, so the length is passed on. Embedded NUL bytes
// survive the copy, which is what lets CheckName see and refuse them.
std::string Str(const utf8string &u) { return std::string(u.utf8string_val, u.utf8string_len); }

// The seqid is split from the 12 opaque bytes because they play different parts: the bytes
// identify the state, while the seqid tells how recent the client's view of it is and is compared
// separately by CheckStateSeqid.
StateId FromWire(const stateid4 &s)
{
    StateId r;
    r.seqid = s.seqid;
    std::memcpy(r.other.data(), s.other, 12);
    return r;
}

stateid4 ToWire(const StateId &s)
{
    stateid4 r;
    r.seqid = s.seqid;
    std::memcpy(r.other, s.other.data(), 12);
    return r;
}

// Only the union arm the type selects is read, since the arms share storage. A type outside these
// three keeps its number and leaves the texts empty. The pointer tests matter because a
// std::string cannot be assigned from a null char pointer.
Location FromWire(const netloc4 &l)
{
    Location r;
    r.type = static_cast<uint32_t>(l.nl_type);
    if (l.nl_type == NL4_NAME)
        r.text = Str(l.netloc4_u.nl_name);
    if (l.nl_type == NL4_URL)
        r.text = Str(l.netloc4_u.nl_url);
    if (l.nl_type == NL4_NETADDR) {
        if (l.netloc4_u.nl_addr.na_r_netid)
            r.netid = l.netloc4_u.nl_addr.na_r_netid;
        if (l.netloc4_u.nl_addr.na_r_addr)
            r.addr = l.netloc4_u.nl_addr.na_r_addr;
    }
    return r;
}

// Status values that leave an open owner's seqid unconsumed (RFC 7530 9.1.7).
bool ConsumesSeqid(nfsstat4 s)
{
    switch (s) {
    case NFS4ERR_STALE_CLIENTID:
    case NFS4ERR_STALE_STATEID:
    case NFS4ERR_BAD_STATEID:
    case NFS4ERR_BAD_SEQID:
    case NFS4ERR_BADXDR:
    case NFS4ERR_RESOURCE:
    case NFS4ERR_NOFILEHANDLE:
    case NFS4ERR_MOVED: return false;
    // This includes NFS4_OK and NFS4ERR_DELAY, so an operation answered with an injected delay
    // uses up its seqid and the client's next attempt must carry the next one.
    default: return true;
    }
}

// The name is about to be appended to a local directory path, so these tests keep it a single
// component. A slash would reach into another directory and ".." would climb out of this one. A
// NUL would cut the path short at c_str(), so that "a", NUL, "b" would open "a".
nfsstat4 CheckName(const std::string &name)
{
    if (name.empty())
        return NFS4ERR_INVAL;
    if (name.size() > 255)
        return NFS4ERR_NAMETOOLONG;
    if (name == "." || name == "..")
        return NFS4ERR_BADNAME;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        return NFS4ERR_BADNAME;
    }
    return NFS4_OK;
}

// The root is the one directory whose path already ends in a slash; without the special case its
// children would be "//name" and would not match the paths the exports and objects are looked up
// by.
std::string Child(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The change attribute is the inode change time in nanoseconds, so writes, truncation and mode
// changes all move it. A time of 2 s and 5 ns gives 2000000005.
uint64_t ChangeOf(const struct stat &st)
{
    return static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ull +
           static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

// Accepts either a decimal id or a name known to this machine. False covers empty text, a number
// out of range and an unknown name, and SetAttr turns each of them into NFS4ERR_BADOWNER before it
// changes anything.
bool ParseId(const std::string &text, bool group, uint32_t *id)
{
    if (text.empty())
        return false;
    bool numeric = text.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        // The largest 32-bit id, 4294967295, has ten digits. Refusing longer text first keeps
        // std::stoull within its range, where it cannot throw; ten-digit numbers that are still
        // too large, such as 4294967296, are caught by the comparison below.
        if (text.size() > 10)
            return false;
        unsigned long long v = std::stoull(text);
        if (v > 0xffffffffull)
            return false;
        *id = static_cast<uint32_t>(v);
        return true;
    }
    std::string name = text.substr(0, text.find('@'));
    if (name.empty())
        return false;
    std::vector<char> buf(16384);
    if (group) {
        struct group g, *res = nullptr;
        // A lookup that finds no entry returns 0 with a null result, so both have to be tested
        // before the entry is used.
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

std::string FormatId(uint32_t id, bool group, const ApplianceOptions &o)
{
    if (o.owner_format == OwnerFormat::kNames) {
        // The re-entrant lookups with a buffer of their own are needed because compounds that only
        // read run at the same time under the shared lock, and the plain getpwuid and getgrgid
        // return static storage.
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
    // The decimal form serves both the numeric setting and an id that has no name here, so GETATTR
    // has a text to give in either case. ParseId accepts the same form back.
    return std::to_string(id);
}

void SetStatus(nfs_resop4 *r, nfsstat4 s)
{
    // Every result record of the operation union begins with its status.
    std::memcpy(&r->nfs_resop4_u, &s, sizeof s);
}

// Compound-wide state of one request.
struct Ctx {
    const RpcCall *call = nullptr;
    // Owns the bytes, words and arrays the results point at. It must outlive the encoding of the
    // reply, which happens after the last operation has returned, so an operation may not leave a
    // pointer to one of its locals in a result.
    Arena arena;
    // The current and the saved filehandle start unset and last for one compound only. SAVEFH and
    // RESTOREFH copy between them, and COPY reads its source from `saved` and its destination from
    // `cur`.
    Fh cur, saved;
    // Null while the compound runs under the shared lock. COPY, COPY_STATUS and COPY_ABORT use it
    // to release the appliance during slow work and dereference it without a test, so they must
    // stay out of the list in ReadOnly.
    std::unique_lock<std::shared_mutex> *lk = nullptr;  // exclusive compounds only
};

// Copies what each operation asked for before any of them runs, so a compound that fails early is
// still recorded in full. Operations without a case leave just their number. The masks taken here
// are also what FaultPlan tests when a status fault names an attribute.
OpRecord RecordOp(const nfs_argop4 &a)
{
    OpRecord r;
    r.op = static_cast<uint32_t>(a.argop);
    const auto &u = a.nfs_argop4_u;
    switch (a.argop) {
    case OP_PUTFH: r.fh.assign(u.opputfh.object.nfs_fh4_val, u.opputfh.object.nfs_fh4_len); break;
    case OP_LOOKUP: r.name = Str(u.oplookup.objname); break;
    case OP_GETATTR: r.mask = MaskOf(u.opgetattr.attr_request); break;
    case OP_SETATTR:
        r.stateid = FromWire(u.opsetattr.stateid);
        r.mask = MaskOf(u.opsetattr.obj_attributes.attrmask);
        r.attr_vals.assign(u.opsetattr.obj_attributes.attr_vals.attrlist4_val,
                           u.opsetattr.obj_attributes.attr_vals.attrlist4_len);
        break;
    case OP_SETCLIENTID: {
        const auto &s = u.opsetclientid;
        r.owner.assign(s.client.id.id_val, s.client.id.id_len);
        // The verifier is eight raw bytes that may contain zeros, so its length is given instead
        // of letting assign stop at a terminator.
        r.verifier.assign(s.client.verifier, 8);
        r.cb_program = s.callback.cb_program;
        if (s.callback.cb_location.na_r_netid)
            r.cb_netid = s.callback.cb_location.na_r_netid;
        if (s.callback.cb_location.na_r_addr)
            r.cb_addr = s.callback.cb_location.na_r_addr;
        break;
    }
    case OP_SETCLIENTID_CONFIRM:
        r.clientid = u.opsetclientid_confirm.clientid;
        r.verifier.assign(u.opsetclientid_confirm.setclientid_confirm, 8);
        break;
    case OP_RENEW: r.clientid = u.oprenew.clientid; break;
    case OP_OPEN: {
        const auto &o = u.opopen;
        r.seqid = o.seqid;
        r.share_access = o.share_access;
        r.share_deny = o.share_deny;
        r.clientid = o.owner.clientid;
        r.owner.assign(o.owner.owner.owner_val, o.owner.owner.owner_len);
        r.opentype = static_cast<int32_t>(o.openhow.opentype);
        // The create arm exists only for OPEN4_CREATE, and within it the attributes exist only for
        // the two modes tested below. Reading them for an exclusive create would take verifier
        // bytes for pointers.
        if (o.openhow.opentype == OPEN4_CREATE) {
            const auto &how = o.openhow.openflag4_u.how;
            r.createmode = static_cast<int32_t>(how.mode);
            if (how.mode == UNCHECKED4 || how.mode == GUARDED4) {
                r.mask = MaskOf(how.createhow4_u.createattrs.attrmask);
                r.attr_vals.assign(how.createhow4_u.createattrs.attr_vals.attrlist4_val,
                                   how.createhow4_u.createattrs.attr_vals.attrlist4_len);
            }
        }
        // The other claim types keep something else in this union, so the name stays empty for
        // them.
        if (o.claim.claim == CLAIM_NULL)
            r.name = Str(o.claim.open_claim4_u.file);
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
    case OP_DELEGRETURN: r.stateid = FromWire(u.opdelegreturn.deleg_stateid); break;
    case OP_COPY_NOTIFY: r.locations.push_back(FromWire(u.opcopy_notify.cna_dest_server)); break;
    case OP_COPY_REVOKE: r.locations.push_back(FromWire(u.opcopy_revoke.cra_dest_server)); break;
    case OP_COPY: {
        const auto &c = u.opcopy;
        r.src_offset = c.ca_src_offset;
        r.dst_offset = c.ca_dst_offset;
        r.count = c.ca_count;
        r.flags = c.ca_flags;
        r.name = Str(c.ca_destination);
        for (u_int i = 0; i < c.ca_source_server.ca_source_server_len; ++i)
            r.locations.push_back(FromWire(c.ca_source_server.ca_source_server_val[i]));
        break;
    }
    case OP_COPY_STATUS: r.stateid = FromWire(u.opcopy_status.csa_stateid); break;
    case OP_COPY_ABORT: r.stateid = FromWire(u.opcopy_abort.caa_state_id); break;
    default: break;
    }
    return r;
}

// Pre-check of the argument count, so that a bogus count cannot make the
// decoder allocate more than the record could hold.
bool PlausibleCount(const char *p, size_t len)
{
    XdrReader in{p, len};
    std::string tag;
    uint32_t minor, count;
    if (!in.Opaque(&tag) || !in.U32(&minor) || !in.U32(&count))
        return false;
    // Each operation takes at least the four bytes of its number. With 40 bytes left after the
    // count, 10 operations are plausible and 11 are not, whatever the count claims.
    return count <= in.left / 4;
}

// Operations that change nothing but the object table (which has its own
// lock): a compound of only these runs beside others under the shared lock.
bool ReadOnly(const COMPOUND4args &a)
{
    // An empty compound passes as read-only. The list names what is harmless, so an operation
    // added to the appliance runs exclusively until it is put here.
    for (u_int i = 0; i < a.argarray.argarray_len; ++i) {
        switch (a.argarray.argarray_val[i].argop) {
        case OP_PUTROOTFH:
        case OP_PUTFH:
        case OP_LOOKUP:
        case OP_GETFH:
        case OP_GETATTR:
        case OP_SAVEFH:
        case OP_RESTOREFH: break;
        default: return false;
        }
    }
    return true;
}

// The operations that carry an open owner's seqid.
bool IsSeqidOp(nfs_opnum4 op) { return op == OP_OPEN || op == OP_OPEN_CONFIRM || op == OP_CLOSE; }

// The injected faults one compound meets, every kind matched here: a
// delay and raw reply bytes chosen for the whole compound when it starts,
// a chosen status and a dropped connection per operation as it runs.
// REQUIRES the appliance's lock, held exclusively while any fault is set
// (counts are taken as faults fire).
class FaultPlan {
  public:
    // Keeps references to the arguments and the record, so both must outlive the plan, and the
    // record must already hold one entry per operation because Injected indexes it by position.
    // The whole-compound faults are picked here, once, even if the compound then performs nothing.
    FaultPlan(FaultStore *faults, const COMPOUND4args &args, const CompoundRecord &rec)
        : faults_(*faults), args_(args), rec_(rec)
    {
        const DelayFault *d = faults_.Take<DelayFault>([this](DelayFault &f) {
            // `met` counts just the compounds that match, because the left side is tested first.
            // With `every` at 3 the test holds for the first, fourth and seventh match. An `every`
            // of zero is read as 1, which also avoids a remainder by zero.
            return Matches(f.tag, f.op, kAnywhere) && f.met++ % (f.every ? f.every : 1) == 0;
        });
        if (d)
            delay_at_ = DelayedOp(*d);
        const RawReplyFault *r = faults_.Take<RawReplyFault>(
            [this](const RawReplyFault &f) { return Matches(f.tag, f.op, kAnywhere); });
        if (r)
            raw_ = r->bytes;
    }

    // Bytes that answer in place of the encoded results, if any.
    const std::optional<std::string> &raw_reply() const { return raw_; }

    // Whether the connection closes before (or after) operation `i`.
    bool Drop(size_t i, bool after)
    {
        // The fault's `after` flag must equal the one asked for, so the two calls RunOps makes for
        // each operation cannot both be answered by the same kind of fault.
        return faults_.Take<DropFault>([&](const DropFault &f) {
            return f.after == after && Matches(f.tag, f.op, i);
        }) != nullptr;
    }

    // The status operation `i` answers in place of being performed (NFS4_OK:
    // performed as usual).
    nfsstat4 Injected(size_t i)
    {
        // The delay is looked at first and returns at once, so a status fault aimed at the same
        // operation is not taken and remains for a later compound.
        if (i == delay_at_)
            return NFS4ERR_DELAY;
        const StatusFault *s = faults_.Take<StatusFault>([&](const StatusFault &f) {
            // The empty tag makes status faults apply whatever the compound's tag is. A fault with
            // an attribute also needs that bit in the mask recorded for the operation, so it can
            // meet GETATTR, SETATTR and a creating OPEN but not an operation that records no mask.
            return Matches("", f.op, i) &&
                   (f.attr < 0 || MaskHas(rec_.ops[i].mask, static_cast<uint32_t>(f.attr)));
        });
        return s ? static_cast<nfsstat4>(s->status) : NFS4_OK;
    }

  private:
    // The largest size_t, which no operation index reaches. It serves twice: as the argument that
    // asks Matches to search the whole compound, and as the value of delay_at_ that means no
    // delay.
    static constexpr size_t kAnywhere = ~size_t{0};

    nfs_opnum4 OpAt(size_t i) const { return args_.argarray.argarray_val[i].argop; }

    // A fault's tag (empty: any) and operation: at index `at`, or with
    // kAnywhere anywhere in the compound (a negative `op` then matches any).
    bool Matches(const std::string &tag, int op, size_t at) const
    {
        if (!tag.empty() && tag != rec_.tag)
            return false;
        if (at != kAnywhere)
            return static_cast<int>(OpAt(at)) == op;
        if (op < 0)
            return true;
        for (u_int i = 0; i < args_.argarray.argarray_len; ++i)
            if (static_cast<int>(OpAt(i)) == op)
                return true;
        return false;
    }

    // A delay answers the operation it names, else the first seqid-bearing
    // one (whose seqid it consumes), else the first.
    size_t DelayedOp(const DelayFault &f) const
    {
        // For PUTFH, OPEN, GETFH a fault without `at_op` lands on index 1, the OPEN; for PUTFH,
        // GETATTR nothing bears a seqid, so it lands on index 0. In the first case the earlier
        // operations are still performed.
        for (u_int i = 0; i < args_.argarray.argarray_len; ++i) {
            nfs_opnum4 op = OpAt(i);
            if (f.at_op ? static_cast<int>(op) == f.op : IsSeqidOp(op))
                return i;
        }
        return 0;
    }

    FaultStore &faults_;
    const COMPOUND4args &args_;
    const CompoundRecord &rec_;
    size_t delay_at_ = kAnywhere;
    std::optional<std::string> raw_;
};

// The reply's results encoded in a buffer of exactly their size; false when
// they cannot be encoded.
bool EncodeResults(COMPOUND4res *res, std::string *body)
{
    // The results are measured first and then encoded into a string of that size, which avoids
    // guessing a limit. The position is compared afterwards, so a result that measured and encoded
    // differently is reported as a failure and not sent with padding or a missing tail.
    u_int size = xdr_sizeof((xdrproc_t)xdr_COMPOUND4res, res);
    if (size == 0)
        return false;
    body->assign(size, '\0');
    XDR e;
    xdrmem_create(&e, &(*body)[0], size, XDR_ENCODE);
    bool ok = xdr_COMPOUND4res(&e, res) && xdr_getpos(&e) == size;
    xdr_destroy(&e);
    return ok;
}

// A file descriptor, closed when it goes out of scope unless released.
class OwnedFd {
  public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return fd_; }
    // Closes what is held before taking the new descriptor; with no argument it just closes and
    // leaves the object empty. Negative values stand for no file and are not passed to close.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor to the caller, who must close it from then on; the destructor then
    // finds nothing to do.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// What a COPY copies: the whole file (every offset and count zero), or a
// range within the source.
struct CopyExtent {
    // When this is set the copy has to make the destination an exact copy of the source, which
    // goes through other routines than a range does.
    bool whole = false;
    // ExtentOf replaces a requested count of zero by the real number of bytes, so a zero here
    // means there is nothing to copy.
    uint64_t src_off = 0, dst_off = 0, count = 0;
};

// The worker of a background copy that is not paced by COPY_STATUS: in
// chunks a twentieth of the rate every 50 ms, or as fast as it goes.
void CopyInBackground(BackgroundCopy *bc)
{
    // The mutex guards the progress that COPY_STATUS reads. Step is called with it held, and the
    // timed wait below gives it up between chunks.
    std::unique_lock<std::mutex> lock(bc->mu);
    while (!bc->abort && !bc->ended) {
        if (bc->pacing == CopyPacing::kRate) {
            // A rate of 1000000 bytes a second gives 50000 bytes per round, twenty rounds a
            // second. A rate below 20 would divide to zero and never finish, so at least one byte
            // is copied each round.
            uint64_t chunk = bc->per_second / 20;
            bc->Step(chunk ? chunk : 1);
            // Waiting on the condition variable rather than sleeping lets an abort end the pause
            // early; the predicate also covers an abort set before the wait begins.
            bc->cv.wait_for(lock, std::chrono::milliseconds(50), [bc] { return bc->abort.load(); });
        } else {
            bc->Step(16u << 20);
        }
    }
}

// Running the decoder with XDR_FREE releases whatever the decoding allocated, without needing a
// stream. It also works on arguments decoded only in part, because DecodeArgs zeroes the structure
// first and unfilled pointers are null.
void FreeArgs(COMPOUND4args *a)
{
    XDR x;
    std::memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    xdr_COMPOUND4args(&x, a);
}

}  // namespace

// Takes the appliance's lock itself, so a caller must have released it. The wait gives the lock up
// while it sleeps, so other compounds go on, and setting stopping_ with a notification cuts a long
// delay short.
void Appliance::Impl::WaitReplyDelay()
{
    std::shared_lock<std::shared_mutex> lock(mu_);
    const std::chrono::milliseconds delay = faults_.reply_delay();
    if (delay.count() <= 0)
        return;
    stop_cv_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

RpcOutcome Appliance::Impl::Dispatch(const RpcCall &call)
{
    if (call.proc == 0) {
        bool refuse;
        {
            // The scope ends before WaitReplyDelay, which locks the same mutex again. The refusal
            // is read while the lock is held and acted on after the delay, so a refused NULL is as
            // slow as an answered one.
            std::shared_lock<std::shared_mutex> lock(mu_);
            log_.CountNull();
            refuse = faults_.refuse_null();
        }
        WaitReplyDelay();
        RpcOutcome out;
        out.kind = refuse ? RpcOutcome::kProgUnavail : RpcOutcome::kSuccess;
        return out;
    }
    if (call.proc == 1)
        return Compound(call);
    RpcOutcome out;
    out.kind = RpcOutcome::kProcUnavail;
    return out;
}

namespace {

// The operations, as members of a small class so that they share the
// appliance state and the compound context without long argument lists.
class Ops {
  public:
    Ops(Appliance::Impl *a, Ctx *c) : A(*a), C(*c) {}

    // Performs one operation into `res`; `injected` is a status to answer in
    // place of performing it (0: none). Returns the operation's status.
    nfsstat4 Run(const nfs_argop4 &arg, nfs_resop4 *res, nfsstat4 injected);

  private:
    nfsstat4 PutRootFh();
    nfsstat4 PutFh(const PUTFH4args &a);
    nfsstat4 GetFh(GETFH4res *r);
    nfsstat4 Lookup(const LOOKUP4args &a);
    nfsstat4 GetAttr(const GETATTR4args &a, GETATTR4res *r);
    nfsstat4 SetAttr(const SETATTR4args &a, SETATTR4res *r);
    nfsstat4 Access(const ACCESS4args &a, ACCESS4res *r);
    nfsstat4 SetClientId(const SETCLIENTID4args &a, SETCLIENTID4res *r);
    nfsstat4 SetClientIdConfirm(const SETCLIENTID_CONFIRM4args &a);
    nfsstat4 Renew(const RENEW4args &a);
    nfsstat4 Open(const OPEN4args &a, OPEN4res *r, nfsstat4 injected);
    nfsstat4 OpenConfirm(const OPEN_CONFIRM4args &a, OPEN_CONFIRM4res *r, nfsstat4 injected);
    nfsstat4 Close(const CLOSE4args &a, CLOSE4res *r, nfsstat4 injected);
    nfsstat4 DelegReturn(const DELEGRETURN4args &a);
    nfsstat4 CopyNotify(const COPY_NOTIFY4args &a, COPY_NOTIFY4res *r);
    nfsstat4 CopyRevoke(const COPY_REVOKE4args &a);
    nfsstat4 Copy(const COPY4args &a, COPY4res *r);
    nfsstat4 CopyOfCurrent(const stateid4 &sid, std::shared_ptr<BackgroundCopy> *bc);
    nfsstat4 CopyStatus(const COPY_STATUS4args &a, COPY_STATUS4res *r);
    nfsstat4 CopyAbort(const COPY_ABORT4args &a);

    nfsstat4 RegularFile(Object **o);
    nfsstat4 StatObject(const Object &o, struct stat *st);
    // The owner (or group) GETATTR presents: the text kept for the file, else `id`.
    std::string IdText(const Object &o, const FileKey &key, FileNotes::Id which, uint32_t id);
    nfsstat4 CheckStateSeqid(const stateid4 &given, const OpenState &st);
    nfsstat4 SetOwners(const Object &o, const FileKey &key, const NewAttrs &n, uint32_t uid,
                       uint32_t gid);
    nfsstat4 Reserve(const Object &o);

    // The open-owner sequence check of OPEN, OPEN_CONFIRM and CLOSE. True when
    // the operation goes ahead. Otherwise *s is its answer: a replay's status
    // (`replay` then rebuilds a successful result from the cached reply),
    // NFS4ERR_BAD_SEQID, or `injected`, which consumes the seqid as the
    // failure it stands for would. `check` false skips the comparison (an
    // owner not yet confirmed starts over with any seqid).
    bool Sequence(OpenOwner *ow, uint32_t seqid, uint32_t op, bool check, nfsstat4 injected,
                  const std::function<void(const CachedReply &)> &replay, nfsstat4 *s);
    // Ends a seqid-bearing operation with status `s`: the seqid is consumed
    // (unless `s` leaves it so) and `reply` cached for replays. Returns `s`.
    nfsstat4 Finish(OpenOwner *ow, uint32_t seqid, CachedReply reply, nfsstat4 s);

    // The pieces of OPEN, in the order it performs them.
    struct OpenTarget {
        std::string name, local;  // the file's name in the directory, its local path
        uint32_t access = 0;      // share access without the want bits
        bool exists = false;
        // Filled by OpenClaim for a file that exists and by CreateOrTruncate for a new one. Until
        // one of them has done so its contents are undefined, which is why ShareCheck and
        // OpenCreateHow test `exists` first.
        struct stat st;       // the file's, once it exists
        // Taken before the file is created. The client compares it with the value it has cached to
        // learn whether the directory changed behind its back.
        uint64_t before = 0;  // the directory's change attribute before
    };
    struct Creation {
        NewAttrs attrs;    // UNCHECKED4 and GUARDED4
        // Stays empty for the other create modes; CreateOrTruncate takes a non-empty verifier as
        // the sign of an exclusive create.
        std::string verf;  // EXCLUSIVE4
    };
    void ReplayOpen(const CachedReply &c, OPEN4res *r);
    nfsstat4 OpenClaim(const OPEN4args &a, const Object &dir, OpenTarget *t);
    nfsstat4 OpenCreateHow(const openflag4 &how, const OpenTarget &t, Creation *c);
    nfsstat4 ShareCheck(const std::string &key, const OpenTarget &t, uint32_t deny);
    nfsstat4 CreateOrTruncate(OpenTarget *t, const Creation &c, std::vector<uint32_t> *attrset);
    OpenState *OpenStateFor(const OPEN4args &a, const std::string &key, uint64_t obj,
                            uint32_t access);
    void ReadDelegation(uint64_t clientid, uint64_t obj, open_delegation4 *d, CachedReply *reply);
    bool ReplayedClose(const CLOSE4args &a, CLOSE4res *r);

    // The pieces of COPY. The source: the saved file of this appliance, or
    // pulled from the appliance a source location names, which serves it only
    // under a COPY_NOTIFY grant naming this one (*dst is then looked up again,
    // since the lock was released meanwhile).
    nfsstat4 OpenCopySource(const COPY4args &a, Object **dst, OwnedFd *src);
    nfsstat4 ExtentOf(const COPY4args &a, uint64_t size, CopyExtent *x);
    // Copies with the lock released; closes both files.
    nfsstat4 SyncCopy(OwnedFd *src, OwnedFd *dst, const CopyExtent &x, COPY4res *r);
    // Hands both files to a background copy and answers its stateid.
    nfsstat4 StartBackgroundCopy(OwnedFd *src, OwnedFd *dst, const CopyExtent &x,
                                 const CopyPolicy &pol, uint64_t dst_obj, COPY4res *r);
    // Makes an object the current file and gives it its handle in the same step, so that `raw`,
    // which GETFH and the filehandle attribute send, agrees with `obj`.
    void SetCur(uint64_t obj)
    {
        C.cur.set = true;
        C.cur.foreign = false;
        C.cur.obj = obj;
        C.cur.raw = A.MakeHandle(obj);
    }

    Appliance::Impl &A;
    Ctx &C;
};

nfsstat4 Ops::Run(const nfs_argop4 &arg, nfs_resop4 *res, nfsstat4 injected)
{
    // Set before any return, because the encoder picks the arm of the result union by this number,
    // for failures as well.
    res->resop = arg.argop;
    const auto &u = arg.nfs_argop4_u;
    auto &ru = res->nfs_resop4_u;
    nfsstat4 s;
    // The seqid-bearing operations answer an injected status themselves.
    if (injected != NFS4_OK && !IsSeqidOp(arg.argop)) {
        SetStatus(res, injected);
        return injected;
    }
    switch (arg.argop) {
    case OP_PUTROOTFH: s = PutRootFh(); break;
    case OP_PUTFH: s = PutFh(u.opputfh); break;
    case OP_GETFH: s = GetFh(&ru.opgetfh); break;
    case OP_SAVEFH:
        // RESTOREFH mirrors this with a status of its own for a handle that was never saved. Both
        // copy the whole handle, so later changes of the current one do not disturb the saved one.
        s = C.cur.set ? NFS4_OK : NFS4ERR_NOFILEHANDLE;
        if (s == NFS4_OK)
            C.saved = C.cur;
        break;
    case OP_RESTOREFH:
        s = C.saved.set ? NFS4_OK : NFS4ERR_RESTOREFH;
        if (s == NFS4_OK)
            C.cur = C.saved;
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
            // The error arm of COPY reports how far the copy got. The count lies in the union that
            // is about to be cleared, so it is held aside and put back; a COPY that failed before
            // moving data reports the zero it started with.
            uint64_t copied = ru.opcopy.COPY4res_u.cr_bytes_copied;
            std::memset(&ru, 0, sizeof ru);
            ru.opcopy.COPY4res_u.cr_bytes_copied = copied;
        } else {
            // An operation may have filled part of its success arm before failing. Clearing it
            // ensures that no pointer or value from there is taken for part of the error arm.
            std::memset(&ru, 0, sizeof ru);
        }
    }
    // Comes last because the status itself is stored at the start of the union that may just have
    // been cleared.
    SetStatus(res, s);
    return s;
}

nfsstat4 Ops::PutRootFh()
{
    // The root may itself be an export, and is then a real directory. Otherwise it is a pseudo
    // directory, with no local path and zeros for device and inode.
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
    // A handle from another appliance cannot be resolved here, yet it must be accepted: a copy
    // between servers puts the source's foreign handle, saves it, and lets COPY pass it on to the
    // server it belongs to.
    if (!fh.foreign) {
        Object *o;
        if ((s = A.Resolve(fh, &o)) != NFS4_OK)
            return s;
    }
    C.cur = fh;
    return NFS4_OK;
}

nfsstat4 Ops::GetFh(GETFH4res *r)
{
    Object *o;
    nfsstat4 s = A.Resolve(C.cur, &o);
    if (s != NFS4_OK)
        return s;
    // Kept in the arena because a later operation of the same compound may replace the current
    // handle before the reply is encoded.
    char *bytes = C.arena.Keep(C.cur.raw);
    r->GETFH4res_u.resok4.object.nfs_fh4_len = static_cast<u_int>(C.cur.raw.size());
    r->GETFH4res_u.resok4.object.nfs_fh4_val = bytes;
    return NFS4_OK;
}

nfsstat4 Ops::Lookup(const LOOKUP4args &a)
{
    Object *dir;
    nfsstat4 s = A.Resolve(C.cur, &dir);
    if (s != NFS4_OK)
        return s;
    std::string name = Str(a.objname);
    std::string apath = Child(dir->apath, name);
    // In the pseudo file system names are looked up among the exports and not on disk. A path that
    // is still pseudo stays there, while one that is an export crosses into its local directory.
    if (dir->pseudo) {
        if ((s = CheckName(name)) != NFS4_OK)
            return s;
        if (A.IsPseudo(apath)) {
            SetCur(A.objects().Intern(apath, true, "", 0, 0));
            return NFS4_OK;
        }
        const Export *e = A.ExportAt(apath);
        if (!e)
            return NFS4ERR_NOENT;
        struct stat st;
        // Here stat follows links, so an exported directory may be reached through a symbolic
        // link. Inside an export the code uses lstat instead.
        if (stat(e->dir.c_str(), &st) != 0)
            return NFS4ERR_NOENT;
        SetCur(A.objects().Intern(apath, false, e->dir, st.st_dev, st.st_ino));
        return NFS4_OK;
    }
    struct stat st;
    if (lstat(dir->local.c_str(), &st) != 0)
        return NFS4ERR_STALE;
    // The type of the current object is judged before the name, so a lookup in a file answers
    // NFS4ERR_NOTDIR even when the name would be refused too.
    if (S_ISLNK(st.st_mode))
        return NFS4ERR_SYMLINK;
    if (!S_ISDIR(st.st_mode))
        return NFS4ERR_NOTDIR;
    if ((s = CheckName(name)) != NFS4_OK)
        return s;
    std::string local = dir->local + "/" + name;
    // With lstat a symbolic link gets a handle of its own and is not followed, so its target,
    // which may lie outside the export, is not what the client is given.
    if (lstat(local.c_str(), &st) != 0)
        return ErrnoToStatus(errno);
    SetCur(A.objects().Intern(apath, false, local, st.st_dev, st.st_ino));
    return NFS4_OK;
}

nfsstat4 Ops::StatObject(const Object &o, struct stat *st)
{
    if (o.pseudo) {
        // Pseudo directories have no file behind them, so a plausible one is made up: read-only,
        // with the object's id as inode number so that each has its own file id. The 8 blocks of
        // 512 bytes agree with the size of 4096; owner and times are zero.
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        st->st_size = 4096;
        st->st_blocks = 8;
        st->st_ino = static_cast<ino_t>(o.id);
        return NFS4_OK;
    }
    // The object was found when its handle was made, so failing to see it now is reported as a
    // stale handle, whatever the errno.
    if (lstat(o.local.c_str(), st) != 0)
        return NFS4ERR_STALE;
    return NFS4_OK;
}

std::string Ops::IdText(const Object &o, const FileKey &key, FileNotes::Id which, uint32_t id)
{
    // A text is kept when SetOwners was not permitted to change the real owner. It takes
    // precedence over the id on disk, so the client reads back what it set.
    const std::string *kept = o.pseudo ? nullptr : A.files().Kept(key, which);
    return kept ? *kept : FormatId(id, which == FileNotes::Id::kGroup, A.opts());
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
    // Overrides are looked up by the path in the appliance, unlike reservations and kept owners,
    // which go by device and inode; a hard link under another name does not share them.
    const FileOverride *ov = A.files().Override(o->apath);
    FileKey key = KeyOf(st);
    std::vector<uint32_t> got(req.size(), 0);
    XdrWriter v;
    // Upwards, for the same reason as in DecodeNewAttrs: the client has just the mask to tell
    // where each value begins.
    for (uint32_t attr = 0; attr < 32 * req.size(); ++attr) {
        // Unknown attributes are left out of the answer here, where setting one is an error. The
        // client learns what it got from the returned mask.
        if (!MaskHas(req, attr) || !IsSupported(attr))
            continue;
        // Skipped before the bit is set, so the reply looks like that of a server that has no
        // value for it, although A_SUPPORTED still lists the attribute.
        if (attr == A_SPACE_RESERVE && ov && ov->omit_reserved)
            continue;
        // From here on the switch must write exactly one value for the attribute, since its bit is
        // now promised to the client.
        MaskSet(&got, attr);
        switch (attr) {
        case A_SUPPORTED: {
            std::vector<uint32_t> sup;
            for (uint32_t x : kSupported)
                MaskSet(&sup, x);
            v.U32(static_cast<uint32_t>(sup.size()));
            for (uint32_t w : sup)
                v.U32(w);
            break;
        }
        case A_TYPE:
            v.U32(S_ISDIR(st.st_mode)   ? NF4DIR
                  : S_ISLNK(st.st_mode) ? NF4LNK
                  : S_ISREG(st.st_mode) ? NF4REG
                                        : NF4FIFO);
            break;
        case A_FH_EXPIRE: v.U32(FH4_VOLATILE_ANY); break;
        case A_CHANGE: v.U64(ChangeOf(st)); break;
        case A_SIZE: v.U64(ov && ov->size ? *ov->size : static_cast<uint64_t>(st.st_size)); break;
        case A_LINK: v.U32(1); break;
        case A_SYMLINK: v.U32(1); break;
        case A_NAMED: v.U32(0); break;
        case A_FSID:
            // The device number is the major part and the minor part is zero, so files on
            // different local file systems show different fsids and the client sees where one
            // ends.
            v.U64(static_cast<uint64_t>(st.st_dev));
            v.U64(0);
            break;
        case A_UNIQUE: v.U32(1); break;
        case A_LEASE: v.U32(A.opts().lease_seconds); break;
        case A_RDATTR_ERR: v.U32(0); break;
        case A_FILEHANDLE: v.Opaque(C.cur.raw); break;
        case A_FILEID: v.U64(static_cast<uint64_t>(st.st_ino)); break;
        case A_MODE: v.U32(st.st_mode & 07777); break;
        case A_NUMLINKS: v.U32(static_cast<uint32_t>(st.st_nlink)); break;
        case A_OWNER: v.Opaque(IdText(*o, key, FileNotes::Id::kOwner, st.st_uid)); break;
        case A_GROUP: v.Opaque(IdText(*o, key, FileNotes::Id::kGroup, st.st_gid)); break;
        case A_SPACE_USED:
            // st_blocks counts units of 512 bytes whatever the block size of the file system: 8
            // blocks are 4096 bytes.
            v.U64(ov && ov->space_used ? *ov->space_used
                                       : static_cast<uint64_t>(st.st_blocks) * 512u);
            break;
        case A_TIME_ACCESS:
            v.Time(st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec));
            break;
        case A_TIME_META:
            v.Time(st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec));
            break;
        case A_TIME_MODIFY:
            v.Time(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
            break;
        case A_SPACE_RESERVE: {
            // The note SETATTR made is the normal answer, and an override replaces it in either
            // direction, so a file can be shown reserved without being so, or the reverse.
            bool res = !o->pseudo && A.files().Reserved(key);
            if (ov && ov->reserved)
                res = *ov->reserved;
            v.U32(res ? 1 : 0);
            break;
        }
        }
    }
    // Trailing zero words are dropped. A three-word request of which just word 0 could be answered
    // gets a one-word mask, and an empty mask when nothing could be.
    while (!got.empty() && got.back() == 0)
        got.pop_back();
    // The reply is encoded long after `got` is gone, so the mask has to point into the arena's
    // copy.
    C.arena.words.push_back(got);
    auto &mask = C.arena.words.back();
    auto &fa = r->GETATTR4res_u.resok4.obj_attributes;
    fa.attrmask.bitmap4_len = static_cast<u_int>(mask.size());
    fa.attrmask.bitmap4_val = mask.data();
    fa.attr_vals.attrlist4_len = static_cast<u_int>(v.s.size());
    fa.attr_vals.attrlist4_val = C.arena.Keep(v.s);
    return NFS4_OK;
}

nfsstat4 Ops::SetAttr(const SETATTR4args &a, SETATTR4res *r)
{
    Object *o;
    nfsstat4 s = A.Resolve(C.cur, &o);
    if (s != NFS4_OK)
        return s;
    NewAttrs n;
    // Everything that can be judged without touching the file comes first: the decoding here and
    // the owner names below. A malformed request or an unknown owner therefore leaves the file as
    // it was.
    if ((s = DecodeNewAttrs(a.obj_attributes, kSetattrSettable, &n)) != NFS4_OK)
        return s;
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
    // A size or a reservation makes sense for regular files alone; mode and owners may also be set
    // on other types.
    if ((n.size || n.reserve) && !S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? NFS4ERR_ISDIR : NFS4ERR_INVAL;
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
    // Done after the truncation, so a request that sets both size and reservation allocates blocks
    // for the new size. Clearing a reservation just changes the note and gives no blocks back.
    if (n.reserve) {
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
    // To lchown an id of -1 means leave it unchanged, so a request for the group alone does not
    // touch the owner.
    uid_t cu = n.owner ? uid : static_cast<uid_t>(-1);
    gid_t cg = n.group ? gid : static_cast<gid_t>(-1);
    FileNotes &files = A.files();
    if (lchown(o.local.c_str(), cu, cg) == 0) {
        // The file now really has the new owner. A text kept from an earlier refusal must go, or
        // IdText would go on presenting the old one.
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
    int fd = open(o.local.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ErrnoToStatus(errno);
    struct stat fst;
    // The errno is saved at once because the close below may overwrite it. An empty file skips the
    // allocation, since fallocate refuses a length of zero with EINVAL.
    int e = 0;
    if (fstat(fd, &fst) != 0)
        e = errno;
    else if (fst.st_size > 0 && fallocate(fd, 0, 0, fst.st_size) != 0)
        e = errno;
    close(fd);
    // A file system that cannot preallocate is reported as not supporting the operation, and
    // SetAttr then returns before it notes a reservation.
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
    // Whatever is asked for among the low six bits is granted, without looking at the file's mode;
    // other bits are neither supported nor granted. The current handle still has to resolve.
    r->ACCESS4res_u.resok4.supported = a.access & 0x3f;
    r->ACCESS4res_u.resok4.access = a.access & 0x3f;
    return NFS4_OK;
}

nfsstat4 Ops::SetClientId(const SETCLIENTID4args &a, SETCLIENTID4res *r)
{
    const Client &c = A.protocol().SetClient(std::string(a.client.id.id_val, a.client.id.id_len),
                                             std::string(a.client.verifier, 8));
    auto &ok = r->SETCLIENTID4res_u.resok4;
    ok.clientid = c.id;
    // The client must send these eight bytes back in SETCLIENTID_CONFIRM together with the id.
    // Until that succeeds, OPEN answers it with NFS4ERR_STALE_CLIENTID.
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

bool Ops::Sequence(OpenOwner *ow, uint32_t seqid, uint32_t op, bool check, nfsstat4 injected,
                   const std::function<void(const CachedReply &)> &replay, nfsstat4 *s)
{
    if (check && ow->known_seqid) {
        // Say the last seqid was 7. A 7 for the same operation is a retransmission and gets the
        // cached answer, an 8 goes ahead, and anything else is NFS4ERR_BAD_SEQID, including a 7
        // for a different operation.
        if (seqid == ow->last_seqid && ow->cached.op == op) {
            *s = ow->cached.status;
            // A failed result is nothing but its status, so just a success has fields to rebuild.
            if (*s == NFS4_OK)
                replay(ow->cached);
            return false;
        }
        if (seqid != ow->last_seqid + 1) {
            *s = NFS4ERR_BAD_SEQID;
            return false;
        }
    }
    // Injection comes after the comparison, so a retransmission is answered from the cache and an
    // out-of-order request as such, even when a fault was chosen for it.
    if (injected == NFS4_OK)
        return true;
    CachedReply failed;
    failed.op = op;
    *s = Finish(ow, seqid, failed, injected);
    return false;
}

nfsstat4 Ops::Finish(OpenOwner *ow, uint32_t seqid, CachedReply reply, nfsstat4 s)
{
    reply.status = s;
    // Returning early keeps the previous seqid and its cached reply. After such an error the
    // client sends the same seqid again, and it must still be accepted as the next one.
    if (!ConsumesSeqid(s))
        return s;
    ow->known_seqid = true;
    ow->last_seqid = seqid;
    ow->cached = reply;
    return s;
}

// Resolves the current handle and insists on a regular file, with a status for each other kind.
// Pseudo directories come out as NFS4ERR_ISDIR, because StatObject presents them as directories,
// so callers may use the local path afterwards.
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

nfsstat4 Ops::CheckStateSeqid(const stateid4 &given, const OpenState &st)
{
    // With the state at seqid 3, a client that presents 2 has missed a change and is told its
    // stateid is old; one that presents 4 names something never handed out, which is a bad
    // stateid.
    if (given.seqid == st.sid.seqid)
        return NFS4_OK;
    return given.seqid < st.sid.seqid ? NFS4ERR_OLD_STATEID : NFS4ERR_BAD_STATEID;
}

void Ops::ReplayOpen(const CachedReply &c, OPEN4res *r)
{
    auto &ok = r->OPEN4res_u.resok4;
    ok.stateid = ToWire(c.stateid);
    ok.rflags = c.rflags;
    ok.delegation.delegation_type = static_cast<open_delegation_type4>(c.deleg_type);
    if (c.deleg_type == OPEN_DELEGATE_READ)
        ok.delegation.open_delegation4_u.read.stateid = ToWire(c.deleg);
    // A successful OPEN makes the file current, and later operations of the retransmitted
    // compound, such as GETFH, depend on that. The state may have been closed since the first
    // answer, and then the current handle is left alone.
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
    // The low byte holds the access proper, 1 to read, 2 to write and 3 for both; the bits above
    // it are the delegation wishes and are dropped. Access may not be zero, while a deny of zero
    // is the usual case.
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
    t->before = ChangeOf(dst);
    t->local = dir.local + "/" + t->name;
    // Only a missing file may be created, so any other lstat failure is returned as it is. The
    // errno is tested right away, before another call can change it.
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
    // A plain open has nothing to decode: the file has to be there, and `c` stays empty so that
    // CreateOrTruncate changes nothing.
    if (flag.opentype != OPEN4_CREATE)
        return t.exists ? NFS4_OK : NFS4ERR_NOENT;
    const createhow4 &how = flag.openflag4_u.how;
    if (how.mode == UNCHECKED4 || how.mode == GUARDED4) {
        nfsstat4 s = DecodeNewAttrs(how.createhow4_u.createattrs, kCreateSettable, &c->attrs);
        if (s != NFS4_OK)
            return s;
        // The attributes are decoded before the file's existence matters, so malformed ones are
        // reported even for a guarded create that would be refused anyway.
        return how.mode == GUARDED4 && t.exists ? NFS4ERR_EXIST : NFS4_OK;
    }
    if (how.mode != EXCLUSIVE4)
        return NFS4ERR_NOTSUPP;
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
    // Compared by device and inode, so an open through another name or hard link of the same file
    // counts as well.
    const FileKey file = KeyOf(t.st);
    bool denied = A.protocol().AnyOpen([&](const OpenState &o) {
        // The owner's own opens are skipped: opening again widens its share and must not clash
        // with what it denied to others. The conflict is tested both ways. If another owner denies
        // writing, 2, and this open wants 3, then 2 & 3 is not zero and the open is refused.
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
        // Of the create attributes just the size touches an existing file; the mode is meant for
        // new ones. A guarded create of an existing file was already refused by OpenCreateHow and
        // does not get here.
        if (!n.size)
            return NFS4_OK;
        if (truncate(t->local.c_str(), static_cast<off_t>(*n.size)) != 0)
            return ErrnoToStatus(errno);
        MaskSet(attrset, A_SIZE);
        return NFS4_OK;
    }
    // O_EXCL makes the open fail if another process created the name since OpenClaim looked. The
    // mode given to open is reduced by the umask, so the file starts private and fchmod sets the
    // exact mode.
    int fd = open(t->local.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return ErrnoToStatus(errno);
    if (fchmod(fd, n.mode ? *n.mode : 0644) != 0 ||
        (n.size && ftruncate(fd, static_cast<off_t>(*n.size)) != 0) || fstat(fd, &t->st) != 0) {
        // Taken before the close, which may change errno.
        int e = errno;
        close(fd);
        return ErrnoToStatus(e);
    }
    close(fd);
    if (n.mode)
        MaskSet(attrset, A_MODE);
    if (n.size)
        MaskSet(attrset, A_SIZE);
    // Remembered for the new file so that the client's retry, which carries the same verifier, is
    // recognised by OpenCreateHow and succeeds instead of meeting NFS4ERR_EXIST.
    if (!c.verf.empty())
        A.files().NoteExclusive(KeyOf(t->st), c.verf);
    return NFS4_OK;
}

// The owner's open state on the file, its share widened, or a new one.
OpenState *Ops::OpenStateFor(const OPEN4args &a, const std::string &key, uint64_t obj,
                             uint32_t access)
{
    // One owner has one state per file, however often it opens it. The shares add up, and the
    // seqid goes up by one so that the stateid from the earlier OPEN is now an old one.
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

void Ops::ReadDelegation(uint64_t clientid, uint64_t obj, open_delegation4 *out, CachedReply *reply)
{
    OpenState d;
    d.deleg = true;
    d.clientid = clientid;
    d.obj = obj;
    // The delegation is a state of its own beside the open, marked by `deleg`, and lasts after the
    // file is closed until DELEGRETURN erases it.
    const StateId sid = A.protocol().AddState(d)->sid;
    out->delegation_type = OPEN_DELEGATE_READ;
    auto &rd = out->open_delegation4_u.read;
    rd.stateid = ToWire(sid);
    rd.recall = FALSE;
    rd.permissions.type = ACE4_ACCESS_ALLOWED_ACE_TYPE;
    rd.permissions.flag = 0;
    rd.permissions.access_mask = ACE4_READ_DATA;
    static const char kEveryone[] = "EVERYONE@";
    // The array includes its terminator, which does not belong on the wire: 10 bytes less one
    // gives the 9 characters.
    rd.permissions.who.utf8string_len = sizeof kEveryone - 1;
    rd.permissions.who.utf8string_val = C.arena.Keep(kEveryone);
    // Noted for ReplayOpen, so that a retransmitted OPEN gets this same delegation and not a
    // second one.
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
    // The key is the eight bytes of the client id followed by the owner's own bytes, so two
    // clients that use the same owner name stay separate.
    std::string key(reinterpret_cast<const char *>(&a.owner.clientid), 8);
    key += owner;
    OpenOwner *ow = A.protocol().Owner(key, a.owner.clientid, owner);
    // An owner not yet confirmed may be a client starting over, whose seqid bears no relation to
    // the last one, so Sequence is told not to compare.
    const bool fresh = !ow->confirmed;
    auto replay = [&](const CachedReply &c) { ReplayOpen(c, r); };
    if (!Sequence(ow, a.seqid, OP_OPEN, !fresh, injected, replay, &s))
        return s;
    CachedReply reply;
    reply.op = OP_OPEN;
    OpenTarget t;
    Creation c;
    std::vector<uint32_t> attrset;
    // The creation comes last because it is the one step that changes the disk: a bad name, a bad
    // attribute or a share conflict ends the chain before a file is made or truncated. The
    // failures go through Finish, since the owner's seqid has been accepted by now.
    if ((s = OpenClaim(a, *dir, &t)) != NFS4_OK ||
        (s = OpenCreateHow(a.openhow, t, &c)) != NFS4_OK ||
        (s = ShareCheck(key, t, a.share_deny)) != NFS4_OK ||
        (s = CreateOrTruncate(&t, c, &attrset)) != NFS4_OK)
        return Finish(ow, a.seqid, reply, s);
    uint64_t obj =
        A.objects().Intern(Child(dir->apath, t.name), false, t.local, t.st.st_dev, t.st.st_ino);
    struct stat dst;
    // Read again after the creation so the client can bring its cached directory up to date. If
    // the directory cannot be read any more, the earlier value stands in.
    uint64_t after = lstat(dir->local.c_str(), &dst) == 0 ? ChangeOf(dst) : t.before;
    OpenState *state = OpenStateFor(a, key, obj, t.access);
    // Confirmation is asked for when the appliance is set to do so and the owner is new. Otherwise
    // the owner counts as confirmed at once, which CLOSE requires.
    bool confirm = A.opts().open_confirm && !ow->confirmed;
    if (!confirm)
        ow->confirmed = true;
    auto &ok = r->OPEN4res_u.resok4;
    ok.stateid = ToWire(state->sid);
    ok.cinfo.atomic = TRUE;
    ok.cinfo.before = t.before;
    ok.cinfo.after = after;
    ok.rflags = OPEN4_RESULT_LOCKTYPE_POSIX | (confirm ? OPEN4_RESULT_CONFIRM : 0);
    C.arena.words.push_back(attrset);
    ok.attrset.bitmap4_len = static_cast<u_int>(C.arena.words.back().size());
    ok.attrset.bitmap4_val = C.arena.words.back().data();
    ok.delegation.delegation_type = OPEN_DELEGATE_NONE;
    reply.stateid = state->sid;
    reply.rflags = ok.rflags;
    // A read delegation is offered just for an open without write access. It comes after the
    // stateid and flags are in `reply`, to which it adds its own fields before Finish caches it.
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
    // Without a state there is no owner whose sequence could be checked or advanced, so this
    // failure returns directly and not through Finish.
    if ((s = A.protocol().FindState(FromWire(a.open_stateid), false, &st)) != NFS4_OK)
        return s;
    OpenOwner *ow = A.protocol().OwnerOf(*st);
    auto replay = [&](const CachedReply &c) {
        r->OPEN_CONFIRM4res_u.resok4.open_stateid = ToWire(c.stateid);
    };
    if (!Sequence(ow, a.seqid, OP_OPEN_CONFIRM, true, injected, replay, &s))
        return s;
    CachedReply reply;
    reply.op = OP_OPEN_CONFIRM;
    // Confirming twice, or with another file current, is refused. NFS4ERR_BAD_STATEID leaves the
    // seqid unused, so Finish passes the status through without caching it.
    if (st->obj != o->id || ow->confirmed)
        return Finish(ow, a.seqid, reply, NFS4ERR_BAD_STATEID);
    if ((s = CheckStateSeqid(a.open_stateid, *st)) != NFS4_OK)
        return Finish(ow, a.seqid, reply, s);
    ow->confirmed = true;
    // Confirming changes the state, so the stateid that OPEN returned becomes old and the client
    // must go on with the one answered here.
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
    // A missing state may mean that this CLOSE already succeeded and its answer was lost, so the
    // cached replies are asked before the error is given.
    if ((s = A.protocol().FindState(FromWire(a.open_stateid), false, &st)) != NFS4_OK)
        return ReplayedClose(a, r) ? NFS4_OK : s;
    OpenOwner *ow = A.protocol().OwnerOf(*st);
    auto replay = [&](const CachedReply &c) { r->CLOSE4res_u.open_stateid = ToWire(c.stateid); };
    if (!Sequence(ow, a.seqid, OP_CLOSE, true, injected, replay, &s))
        return s;
    CachedReply reply;
    reply.op = OP_CLOSE;
    if (st->obj != o->id || !ow->confirmed)
        return Finish(ow, a.seqid, reply, NFS4ERR_BAD_STATEID);
    if ((s = CheckStateSeqid(a.open_stateid, *st)) != NFS4_OK)
        return Finish(ow, a.seqid, reply, s);
    // Copied before the state is erased, because `st` points at the state and may not be used
    // afterwards. The client gets the seqid one higher, and the same stateid is cached for a
    // retransmission.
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
    // A seqid of zero stands for the current version of the delegation, so just a non-zero one is
    // compared.
    if (a.deleg_stateid.seqid != 0 && (s = CheckStateSeqid(a.deleg_stateid, *st)) != NFS4_OK)
        return s;
    A.protocol().EraseState(st->sid);
    return NFS4_OK;
}

nfsstat4 Ops::CopyNotify(const COPY_NOTIFY4args &a, COPY_NOTIFY4res *r)
{
    Object *o;
    nfsstat4 s = RegularFile(&o);
    if (s != NFS4_OK)
        return s;
    std::string host = HostOfLocation(FromWire(a.cna_dest_server));
    if (host.empty())
        return NFS4ERR_INVAL;
    // The grant joins this file to the host that will come to read it. It is made before the
    // reply, so the destination may use it as soon as the client has the answer.
    A.grants().Allow(o->id, host);
    auto &ok = r->COPY_NOTIFY4res_u.cnr_resok;
    ok.cnr_lease_time.seconds = A.opts().lease_seconds;
    ok.cnr_lease_time.nseconds = 0;
    std::vector<Location> locs = A.OwnLocations();
    // The array lives in the arena, because the result points at it until the reply is encoded.
    // Each element is cleared before it is filled, so unused parts of its union are zero.
    C.arena.locs.emplace_back(locs.size());
    auto &out = C.arena.locs.back();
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

nfsstat4 Ops::CopyRevoke(const COPY_REVOKE4args &a)
{
    Object *o;
    nfsstat4 s = RegularFile(&o);
    if (s != NFS4_OK)
        return s;
    std::string host = HostOfLocation(FromWire(a.cra_dest_server));
    if (host.empty())
        return NFS4ERR_INVAL;
    A.grants().Revoke(o->id, host);
    return NFS4_OK;
}

nfsstat4 Ops::OpenCopySource(const COPY4args &a, Object **dst, OwnedFd *src)
{
    nfsstat4 s;
    // A source saved on this appliance is opened by its local path, and the lock stays held
    // throughout. Only a foreign handle needs the peers named in the request.
    if (!C.saved.foreign) {
        Object *o;
        if ((s = A.Resolve(C.saved, &o)) != NFS4_OK)
            return s;
        if (o->pseudo)
            return NFS4ERR_ISDIR;
        int fd = open(o->local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return ErrnoToStatus(errno);
        src->reset(fd);
        return NFS4_OK;
    }
    std::vector<std::string> hosts;
    for (u_int i = 0; i < a.ca_source_server.ca_source_server_len; ++i) {
        std::string h = HostOfLocation(FromWire(a.ca_source_server.ca_source_server_val[i]));
        if (!h.empty())
            hosts.push_back(h);
    }
    std::string me = A.host();
    std::string handle = C.saved.raw;
    // Asking other servers can take long, so the appliance is released meanwhile. What is needed
    // from it has been copied above, and pointers into its tables, *dst among them, may not be
    // used until it is looked up again.
    C.lk->unlock();
    // Stands when the request gave no usable location. Otherwise the hosts are tried in order
    // until one opens the file, and if none does, the status of the last is answered.
    s = NFS4ERR_STALE;
    int fd = -1;
    for (const auto &h : hosts) {
        s = OpenOnPeer(h, handle, me, &fd);
        if (s == NFS4_OK)
            break;
    }
    C.lk->lock();
    if (s != NFS4_OK)
        return s;
    src->reset(fd);
    // The destination may have gone while the lock was released.
    return RegularFile(dst);
}

nfsstat4 Ops::ExtentOf(const COPY4args &a, uint64_t size, CopyExtent *x)
{
    x->whole = a.ca_src_offset == 0 && a.ca_dst_offset == 0 && a.ca_count == 0;
    x->src_off = a.ca_src_offset;
    x->dst_off = a.ca_dst_offset;
    x->count = x->whole ? size : a.ca_count;
    if (x->whole)
        return NFS4_OK;
    // Subtracting from the size cannot overflow once the offset is known to be within it, while
    // adding offset and count could wrap. With a size of 100 and an offset of 60, a count of 40
    // fits and 50 is refused.
    if (a.ca_src_offset > size || (x->count != 0 && x->count > size - a.ca_src_offset))
        return NFS4ERR_INVAL;
    // A count of zero with some offset set means up to the end of the source: size 100 and offset
    // 60 give 40. An offset at the very end gives 0, which is accepted.
    if (x->count == 0)
        x->count = size - a.ca_src_offset;
    return NFS4_OK;
}

nfsstat4 Ops::SyncCopy(OwnedFd *src, OwnedFd *dst, const CopyExtent &x, COPY4res *r)
{
    uint64_t done = 0;
    // The files are already open, so the copy needs nothing from the appliance, and other
    // compounds can run however long it takes.
    C.lk->unlock();
    int e;
    if (x.whole) {
        e = ExactCopy(src->get(), dst->get(), &done);
        // A failed whole-file copy is reported as having copied nothing; a failed range keeps the
        // count it reached.
        if (e)
            done = 0;
    } else {
        e = CopyRange(src->get(), dst->get(), x.src_off, x.dst_off, x.count, &done);
    }
    src->reset();
    dst->reset();
    C.lk->lock();
    if (!e)
        return NFS4_OK;
    r->COPY4res_u.cr_bytes_copied = done;
    return ErrnoToStatus(e);
}

nfsstat4 Ops::StartBackgroundCopy(OwnedFd *src, OwnedFd *dst, const CopyExtent &x,
                                  const CopyPolicy &pol, uint64_t dst_obj, COPY4res *r)
{
    auto bc = std::make_shared<BackgroundCopy>();
    bc->src_fd = src->release();  // bc's destructor closes both files
    bc->dst_fd = dst->release();
    bc->src_off = x.src_off;
    bc->dst_off = x.dst_off;
    bc->total = x.count;
    bc->dst_obj = dst_obj;
    bc->forced_final = pol.final_status;
    bc->pacing = pol.pacing;
    bc->per_poll = pol.bytes_per_poll;
    // At least 1, because CopyStatus takes a remainder by it.
    bc->polls_per_step = pol.polls_per_step > 0 ? pol.polls_per_step : 1;
    bc->per_second = pol.bytes_per_second;
    bc->sid = A.protocol().NewStateId();
    if (x.whole) {
        bool cloned = false;
        uint64_t sz = 0;
        int e = PrepareExactCopy(bc->src_fd, bc->dst_fd, &sz, &cloned);
        if (e)
            return ErrnoToStatus(e);
        // The data is already in place when the file was cloned, so the copy is born finished: no
        // worker is started, and the first COPY_STATUS reports it complete.
        if (cloned) {
            bc->done = bc->total;
            bc->ended = true;
        }
    }
    // With kPerPoll the polls themselves drive the copy, so a worker would compete with them; the
    // progress then depends entirely on how often the client asks.
    if (!bc->ended && pol.pacing != CopyPacing::kPerPoll) {
        // The thread gets a plain pointer on purpose: a shared one would keep the copy alive from
        // within, and dropping the last outside reference could not stop it.
        BackgroundCopy *raw = bc.get();
        bc->worker = std::thread([raw] { CopyInBackground(raw); });
    }
    C.arena.stateids.push_back({ToWire(bc->sid)});
    A.copies().Add(std::move(bc));
    // One callback id tells the client that the copy goes on and which stateid to poll. A
    // synchronous copy leaves the length at zero.
    r->COPY4res_u.cr_callback_id.cr_callback_id_len = 1;
    r->COPY4res_u.cr_callback_id.cr_callback_id_val = C.arena.stateids.back().data();
    return NFS4_OK;
}

nfsstat4 Ops::Copy(const COPY4args &a, COPY4res *r)
{
    if (!C.saved.set)
        return NFS4ERR_NOFILEHANDLE;
    Object *dst;
    nfsstat4 s = RegularFile(&dst);
    if (s != NFS4_OK)
        return s;
    if (a.ca_destination.utf8string_len != 0)
        return NFS4ERR_NOTSUPP;
    OwnedFd src;
    if ((s = OpenCopySource(a, &dst, &src)) != NFS4_OK)
        return s;
    struct stat sst;
    // A mode of zero is no file type, so a failed fstat goes through the test below and comes out
    // as NFS4ERR_IO.
    if (fstat(src.get(), &sst) != 0)
        sst.st_mode = 0;
    if (!S_ISREG(sst.st_mode))
        return S_ISDIR(sst.st_mode) ? NFS4ERR_ISDIR : sst.st_mode ? NFS4ERR_WRONG_TYPE : NFS4ERR_IO;
    // Opened without O_TRUNC, since a range copy has to leave the rest of the destination as it
    // is.
    int fd = open(dst->local.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ErrnoToStatus(errno);
    OwnedFd dst_fd(fd);
    CopyExtent x;
    if ((s = ExtentOf(a, static_cast<uint64_t>(sst.st_size), &x)) != NFS4_OK)
        return s;
    const CopyPolicy pol = A.opts().copy;
    // The threshold itself still counts as synchronous: with 1000 set, 1000 bytes are copied
    // before the reply and 1001 in the background. x.count has to be resolved by ExtentOf first,
    // or a whole-file copy would compare as zero.
    bool async = pol.mode == CopyMode::kAsync ||
                 (pol.mode == CopyMode::kAsyncAbove && x.count > pol.async_threshold);
    if (!async)
        return SyncCopy(&src, &dst_fd, x, r);
    return StartBackgroundCopy(&src, &dst_fd, x, pol, dst->id, r);
}

// The background copy into the current file named by `sid`.
nfsstat4 Ops::CopyOfCurrent(const stateid4 &sid, std::shared_ptr<BackgroundCopy> *bc)
{
    // The stateid has to belong to a copy into the current file; one that is valid for another
    // file is answered as bad.
    Object *o;
    nfsstat4 s = A.Resolve(C.cur, &o);
    if (s != NFS4_OK)
        return s;
    *bc = A.copies().Find(FromWire(sid), o->id);
    return *bc ? NFS4_OK : NFS4ERR_BAD_STATEID;
}

nfsstat4 Ops::CopyStatus(const COPY_STATUS4args &a, COPY_STATUS4res *r)
{
    std::shared_ptr<BackgroundCopy> bc;
    nfsstat4 s = CopyOfCurrent(a.csa_stateid, &bc);
    if (s != NFS4_OK)
        return s;
    // The appliance is released before the copy's own mutex is taken. A worker may hold that mutex
    // through a whole chunk, and waiting for it with the appliance locked would hold up all its
    // other clients. The shared pointer keeps the copy alive meanwhile.
    C.lk->unlock();
    uint64_t done;
    bool ended;
    uint32_t final_status;
    {
        std::lock_guard<std::mutex> lock(bc->mu);
        // With polls_per_step at 3, the third and sixth polls move data and those between report
        // no progress. The step comes before the reading below, so a poll sees what it has just
        // copied.
        if (bc->pacing == CopyPacing::kPerPoll && ++bc->polls % bc->polls_per_step == 0)
            bc->Step(bc->per_poll);
        done = bc->done;
        ended = bc->ended;
        // A forced final status replaces the real one, but it is shown to the client only once the
        // copy has ended.
        final_status = bc->forced_final ? bc->forced_final : static_cast<uint32_t>(bc->status);
    }
    C.lk->lock();
    auto &ok = r->COPY_STATUS4res_u.csr_resok;
    ok.csr_bytes_copied = done;
    if (ended) {
        C.arena.stats.push_back({static_cast<nfsstat4>(final_status)});
        ok.csr_complete.csr_complete_len = 1;
        ok.csr_complete.csr_complete_val = C.arena.stats.back().data();
    }
    return NFS4_OK;
}

nfsstat4 Ops::CopyAbort(const COPY_ABORT4args &a)
{
    std::shared_ptr<BackgroundCopy> bc;
    nfsstat4 s = CopyOfCurrent(a.caa_state_id, &bc);
    if (s != NFS4_OK)
        return s;
    // Taken out of the table while the lock is still held, so a later COPY_STATUS or COPY_ABORT no
    // longer finds it. Ending it may mean waiting for a chunk to finish, hence the unlock that
    // follows.
    A.copies().Erase(bc->sid);
    C.lk->unlock();
    bc.reset();  // stops and joins the worker; what was copied stays
    C.lk->lock();
    return NFS4_OK;
}

// Decodes a COMPOUND's arguments; false, with what was decoded freed, when
// they cannot be.
bool DecodeArgs(const RpcCall &call, COMPOUND4args *args)
{
    std::memset(args, 0, sizeof *args);
    XDR x;
    xdrmem_create(&x, const_cast<char *>(call.args), static_cast<u_int>(call.args_len), XDR_DECODE);
    // The count is checked first, and a bogus one stops the decoder from being started at all.
    // Either failure takes the same way out, where FreeArgs has little or nothing to release.
    bool decoded = PlausibleCount(call.args, call.args_len) && xdr_COMPOUND4args(&x, args);
    xdr_destroy(&x);
    if (!decoded)
        FreeArgs(args);
    return decoded;
}

// The record of a compound as received, before any operation is performed.
CompoundRecord Received(const RpcCall &call, const COMPOUND4args &args)
{
    CompoundRecord rec;
    rec.tag = Str(args.tag);
    rec.minorversion = args.minorversion;
    rec.cred_flavor = call.cred_flavor;
    rec.uid = call.uid;
    rec.gid = call.gid;
    rec.peer = call.peer;
    rec.peer_port = call.peer_port;
    // One entry per operation, in the same order as the arguments. RunOps and FaultPlan index both
    // by the same number.
    for (u_int i = 0; i < args.argarray.argarray_len; ++i)
        rec.ops.push_back(RecordOp(args.argarray.argarray_val[i]));
    return rec;
}

// What performing a compound leaves for its reply.
struct Performed {
    std::vector<nfs_resop4> results;  // of the operations performed
    nfsstat4 status = NFS4_OK;
    bool drop = false;  // the connection closes without a reply
};

// Performs the operations in order, each meeting the faults `plan` holds for
// it, until one fails or the connection is to close; records each status.
void RunOps(Ops *ops, FaultPlan *plan, const COMPOUND4args &args, CompoundRecord *rec, Performed *p)
{
    const u_int n = args.argarray.argarray_len;
    // Sized for all the operations at once and zeroed, so the vector does not move while results
    // are being filled, and an operation has to set just the fields it uses.
    p->results.resize(n);
    std::memset(p->results.data(), 0, sizeof(nfs_resop4) * n);
    size_t done = 0;
    for (u_int i = 0; i < n && !p->drop; ++i) {
        // A drop before the operation ends the compound without performing it, and it is not
        // counted in the record as performed.
        if (plan->Drop(i, false)) {
            p->drop = true;
            break;
        }
        p->status = ops->Run(args.argarray.argarray_val[i], &p->results[i], plan->Injected(i));
        rec->ops[i].status = p->status;
        ++done;
        // Here the work is done and recorded but the client hears nothing, which is how a lost
        // reply looks to it. This is asked even when the operation failed.
        if (plan->Drop(i, true))
            p->drop = true;
        if (p->status != NFS4_OK)
            break;
    }
    rec->performed = done;
    // The failed operation, if there is one, is counted in `done`, so the reply ends with its
    // result and what was not attempted is left out.
    p->results.resize(done);
}

// The reply's body: the injected raw bytes, else the encoded results.
void ReplyBody(const COMPOUND4args &args, const std::optional<std::string> &raw, Performed *p,
               RpcOutcome *out)
{
    // The injected bytes replace the entire body, status and tag included. The operations have
    // been performed and recorded all the same.
    if (raw) {
        out->body = *raw;
        return;
    }
    COMPOUND4res res;
    std::memset(&res, 0, sizeof res);
    res.status = p->status;
    // Shares the tag's memory with the arguments, so these may be freed only after the encoding.
    res.tag = args.tag;  // echoed
    res.resarray.resarray_len = static_cast<u_int>(p->results.size());
    res.resarray.resarray_val = p->results.data();
    if (!EncodeResults(&res, &out->body))
        out->kind = RpcOutcome::kSystemErr;
}

}  // namespace

RpcOutcome Appliance::Impl::Compound(const RpcCall &call)
{
    const auto start = std::chrono::steady_clock::now();
    RpcOutcome out;
    COMPOUND4args args;
    if (!DecodeArgs(call, &args)) {
        out.kind = RpcOutcome::kGarbageArgs;
        return out;
    }
    // Declared outside the locked block because its arena holds what the results point at, and
    // they are encoded after the lock is released.
    Ctx ctx;
    ctx.call = &call;
    CompoundRecord rec = Received(call, args);
    Performed done;
    std::optional<std::string> raw;
    CompoundLog::Sink sink;
    {
        // Faults count down as they fire, so a compound that may meet one runs
        // alone like every compound that changes state.
        std::shared_lock<std::shared_mutex> shared(mu_, std::defer_lock);
        std::unique_lock<std::shared_mutex> lk(mu_, std::defer_lock);
        // Whether faults are armed can be read only under the lock, so the shared one is taken
        // first and given up if there are any. The state may change before the exclusive lock is
        // obtained, but that lock suffices either way.
        if (ReadOnly(args)) {
            shared.lock();
            if (faults_.Armed())
                shared.unlock();
        }
        if (!shared.owns_lock()) {
            lk.lock();
            ctx.lk = &lk;
        }
        // Faults that apply to the whole compound are chosen first.
        FaultPlan plan(&faults_, args, rec);
        // Copied out because the plan ends with this block, while the reply is put together after
        // it.
        raw = plan.raw_reply();
        // An unknown minor version gets a reply with no results, whose status alone tells the
        // reason; it is still recorded.
        if (args.minorversion != 0) {
            done.status = NFS4ERR_MINOR_VERS_MISMATCH;
        } else {
            Ops ops(this, &ctx);
            RunOps(&ops, &plan, args, &rec, &done);
        }
        rec.status = done.status;
        // Recorded under the compound's lock, so that compounds that change
        // state are recorded in the order performed; before the reply, so that
        // a client that has its answer finds the compound in the record.
        sink = log_.Append(&rec);
    }
    if (done.drop) {
        out.kind = RpcOutcome::kDrop;
    } else {
        // Waits after the lock is released, both because it takes the lock itself and so that a
        // slow reply does not hold up other compounds.
        WaitReplyDelay();
        ReplyBody(args, raw, &done, &out);
    }
    FreeArgs(&args);
    // Called without the lock, so a slow sink does not stop the appliance. The time it is given
    // includes the reply delay and the encoding, but not the sending.
    if (sink) {
        (*sink)(rec, std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start));
    }
    return out;
}

}  // namespace nas
