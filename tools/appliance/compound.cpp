// The COMPOUND procedure: decoding, the record, the fault plan, the run loop
// over the table of operations (operations.cpp) and the reply. The reply
// status is that of the last operation performed (RFC 5661 16.2).
#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "operations.h"
#include "xdr_words.h"

namespace nas {

namespace {

// Pre-check of the argument count, so that a bogus count cannot make the
// decoder allocate more than the record could hold.
bool PlausibleCount(const char *p, size_t len)
{
    XdrReader in{p, len};
    std::string tag;
    uint32_t minor, count;
    if (!in.Opaque(&tag) || !in.U32(&minor) || !in.U32(&count))
        return false;
    return count <= in.left / 4;
}

// Whether every operation of the compound is a read-only one, so that it
// may run beside others under the shared lock.
bool ReadOnly(const COMPOUND4args &a)
{
    for (u_int i = 0; i < a.argarray.argarray_len; ++i) {
        const Operation *op = FindOperation(a.argarray.argarray_val[i].argop);
        if (!op || !op->read_only)
            return false;
    }
    return true;
}

bool IsSeqidOp(nfs_opnum4 number)
{
    const Operation *op = FindOperation(number);
    return op && op->seqid;
}

// The injected faults one compound meets, every kind matched here: a
// delay and raw reply bytes chosen for the whole compound when it starts,
// a chosen status and a dropped connection per operation as it runs.
// REQUIRES the appliance's lock, held exclusively while any fault is set
// (counts are taken as faults fire).
class FaultPlan {
  public:
    FaultPlan(FaultStore *faults, const COMPOUND4args &args, const CompoundRecord &rec)
        : faults_(*faults), args_(args), rec_(rec)
    {
        const DelayFault *d = faults_.Take<DelayFault>([this](DelayFault &f) {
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
        return faults_.Take<DropFault>([&](const DropFault &f) {
            return f.after == after && Matches(f.tag, f.op, i);
        }) != nullptr;
    }

    // The status operation `i` answers in place of being performed (NFS4_OK:
    // performed as usual).
    nfsstat4 Injected(size_t i)
    {
        if (i == delay_at_)
            return NFS4ERR_DELAY;
        const StatusFault *s = faults_.Take<StatusFault>([&](const StatusFault &f) {
            return Matches("", f.op, i) &&
                   (f.attr < 0 || MaskHas(rec_.ops[i].mask, static_cast<uint32_t>(f.attr)));
        });
        return s ? static_cast<nfsstat4>(s->status) : NFS4_OK;
    }

  private:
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

void FreeArgs(COMPOUND4args *a) { XdrFree(xdr_COMPOUND4args, a); }

// Decodes a COMPOUND's arguments; false, with what was decoded freed, when
// they cannot be.
bool DecodeArgs(const RpcCall &call, COMPOUND4args *args)
{
    std::memset(args, 0, sizeof *args);
    XDR x;
    xdrmem_create(&x, const_cast<char *>(call.args), static_cast<u_int>(call.args_len), XDR_DECODE);
    bool decoded = PlausibleCount(call.args, call.args_len) && xdr_COMPOUND4args(&x, args);
    xdr_destroy(&x);
    if (!decoded)
        FreeArgs(args);
    return decoded;
}

// One operation as received: its number and what its row keeps.
OpRecord RecordOp(const nfs_argop4 &a)
{
    OpRecord r;
    r.op = static_cast<uint32_t>(a.argop);
    const Operation *op = FindOperation(a.argop);
    if (op && op->keep)
        op->keep(a.nfs_argop4_u, &r);
    return r;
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
    rec.xid = call.xid;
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

// Performs one operation into `res` (zero-filled), or answers `injected`
// (NFS4_OK: none) in its place; returns the operation's status.
nfsstat4 Perform(Ops *ops, const nfs_argop4 &arg, nfs_resop4 *res, nfsstat4 injected)
{
    res->resop = arg.argop;
    const Operation *op = FindOperation(arg.argop);
    nfsstat4 s;
    // The seqid-bearing operations answer an injected status themselves.
    if (injected != NFS4_OK && !(op && op->seqid))
        s = injected;
    else
        s = op ? op->run(*ops, arg.nfs_argop4_u, res->nfs_resop4_u, injected) : NFS4ERR_NOTSUPP;
    // Every result record of the operation union begins with its status.
    std::memcpy(&res->nfs_resop4_u, &s, sizeof s);
    return s;
}

// Performs the operations in order, each meeting the faults `plan` holds for
// it, until one fails or the connection is to close; records each status.
void RunOps(Ops *ops, FaultPlan *plan, const COMPOUND4args &args, CompoundRecord *rec, Performed *p)
{
    const u_int n = args.argarray.argarray_len;
    p->results.resize(n);
    std::memset(p->results.data(), 0, sizeof(nfs_resop4) * n);
    size_t done = 0;
    for (u_int i = 0; i < n && !p->drop; ++i) {
        if (plan->Drop(i, false)) {
            p->drop = true;
            break;
        }
        p->status = Perform(ops, args.argarray.argarray_val[i], &p->results[i], plan->Injected(i));
        rec->ops[i].status = p->status;
        ++done;
        if (plan->Drop(i, true))
            p->drop = true;
        if (p->status != NFS4_OK)
            break;
    }
    rec->performed = done;
    p->results.resize(done);
}

// The reply's body: the injected raw bytes, else the encoded results. The
// data of a READ that ends the reply and lies in the thread's read buffer
// goes out from there after the body.
void ReplyBody(const COMPOUND4args &args, const std::optional<std::string> &raw, Performed *p,
               const Ctx &ctx, RpcOutcome *out)
{
    if (raw) {
        out->body = *raw;
        return;
    }
    COMPOUND4res res;
    std::memset(&res, 0, sizeof res);
    res.status = p->status;
    res.tag = args.tag;  // echoed
    res.resarray.resarray_len = static_cast<u_int>(p->results.size());
    res.resarray.resarray_val = p->results.data();
    READ4resok *read = nullptr;
    if (!p->results.empty() && p->results.back().resop == OP_READ &&
        p->results.back().nfs_resop4_u.opread.status == NFS4_OK &&
        &p->results.back().nfs_resop4_u.opread.READ4res_u.resok4 == ctx.read_in_place) {
        read = &p->results.back().nfs_resop4_u.opread.READ4res_u.resok4;
    }
    const u_int n = read ? read->data.data_len : 0;
    if (read)
        read->data.data_len = 0;  // encoded as no bytes, the length then put in
    if (!EncodeResults(&res, &out->body)) {
        out->kind = RpcOutcome::kSystemErr;
        return;
    }
    if (read) {
        // The body ends with the data's length; the buffer has room for the
        // padding.
        const uint32_t be = htonl(n);
        std::memcpy(&out->body[out->body.size() - 4], &be, 4);
        const size_t padded = (static_cast<size_t>(n) + 3) & ~static_cast<size_t>(3);
        std::memset(read->data.data_val + n, 0, padded - n);
        out->tail = std::string_view(read->data.data_val, padded);
    }
}

}  // namespace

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
        std::shared_ptr<const NullSink> sink;
        {
            std::shared_lock<std::shared_mutex> lock(mu_);
            sink = log_.CountNull();
            refuse = faults_.refuse_null();
        }
        if (sink)
            (*sink)({call.peer, call.peer_port, call.xid});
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

RpcOutcome Appliance::Impl::Compound(const RpcCall &call)
{
    const auto start = std::chrono::steady_clock::now();
    RpcOutcome out;
    COMPOUND4args args;
    if (!DecodeArgs(call, &args)) {
        out.kind = RpcOutcome::kGarbageArgs;
        return out;
    }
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
        raw = plan.raw_reply();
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
    } else if (ctx.hold) {
        out.kind = RpcOutcome::kHold;
    } else {
        WaitReplyDelay();
        ReplyBody(args, raw, &done, ctx, &out);
    }
    FreeArgs(&args);
    if (sink) {
        (*sink)(rec, std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start));
    }
    return out;
}

}  // namespace nas
