// The values an appliance hands out in a sequence of COMPOUNDs, and where
// later requests carry them: found with the generated codec, so that the
// offsets follow whatever the plugin's compounds hold.
#include "wire_state.h"

#include <rpc/rpc.h>

#include <cstring>

namespace bench {

namespace {

// Fields passes a stateid4 to Flip as 16 contiguous bytes. With padding inside the struct, some
// flipped bytes would never be encoded and the width test in RequestPatches would stop holding.
static_assert(sizeof(stateid4) == 16, "a stateid is its seqid and 12 bytes, unpadded");

// Does not check n: the caller must keep it within NFS4_FHSIZE, the size of Value::bytes.
void Put(Value *v, const void *p, size_t n)
{
    std::memcpy(v->bytes, p, n);
    v->length = n;
}

// Writes the most significant byte first, as XDR does, so that the value can be compared with
// request bytes by memcmp. An id of 0x1122334455667788 becomes 11 22 33 44 55 66 77 88 on a host
// of either byte order.
void PutClientId(Value *v, clientid4 id)
{
    for (int i = 0; i < 8; ++i)
        v->bytes[i] = static_cast<unsigned char>(id >> (56 - 8 * i));
    v->length = 8;
}

// The seqid goes in big-endian order (1 becomes 00 00 00 01) and the 12 opaque bytes follow
// unchanged, which matches the XDR encoding.
void PutStateId(Value *v, const stateid4 &s)
{
    for (int i = 0; i < 4; ++i)
        v->bytes[i] = static_cast<unsigned char>(s.seqid >> (24 - 8 * i));
    std::memcpy(v->bytes + 4, s.other, 12);
    v->length = 16;
}

// The native memory of each field of `op` that can carry a handed-out
// value: changing every byte there changes every byte it is encoded to.
struct Field {
    void *p;
    size_t n;
};

// The pointers lead into `op` itself, so they last only as long as the decoded request, and a Flip
// through them changes what Encode writes. An operation without a case here gets no kFromReply
// patch.
std::vector<Field> Fields(nfs_argop4 *op)
{
    auto &u = op->nfs_argop4_u;
    switch (op->argop) {
    case OP_SETCLIENTID_CONFIRM:
        return {{&u.opsetclientid_confirm.clientid, 8},
                {u.opsetclientid_confirm.setclientid_confirm, 8}};
    case OP_RENEW: return {{&u.oprenew.clientid, 8}};
    case OP_OPEN: return {{&u.opopen.owner.clientid, 8}};
    case OP_OPEN_CONFIRM: return {{&u.opopen_confirm.open_stateid, 16}};
    case OP_CLOSE: return {{&u.opclose.open_stateid, 16}};
    case OP_DELEGRETURN: return {{&u.opdelegreturn.deleg_stateid, 16}};
    case OP_SETATTR: return {{&u.opsetattr.stateid, 16}};
    case OP_COPY_STATUS: return {{&u.opcopy_status.csa_stateid, 16}};
    case OP_COPY_ABORT: return {{&u.opcopy_abort.caa_state_id, 16}};
    // Covers the handle's content but not the length word encoded before it, so a patch keeps the
    // captured length.
    case OP_PUTFH: return {{u.opputfh.object.nfs_fh4_val, u.opputfh.object.nfs_fh4_len}};
    default: return {};
    }
}

// The overloads choose the codec's type. The step through void (*)() avoids the compiler warning
// about casting between unlike function types.
xdrproc_t Proc(bool_t (*f)(XDR *, COMPOUND4args *))
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}
xdrproc_t Proc(bool_t (*f)(XDR *, COMPOUND4res *))
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Clearing `out` first makes the codec allocate its own arrays and leaves null pointers where
// decoding stopped. The caller must therefore call xdr_free after a failure too.
template <typename T> bool Decode(const std::string &bytes, bool_t (*codec)(XDR *, T *), T *out)
{
    std::memset(out, 0, sizeof *out);
    XDR x;
    xdrmem_create(&x, const_cast<char *>(bytes.data()), static_cast<u_int>(bytes.size()),
                  XDR_DECODE);
    // A codec that succeeds but leaves trailing bytes still counts as a failure.
    bool ok = codec(&x, out) && xdr_getpos(&x) == bytes.size();
    xdr_destroy(&x);
    return ok;
}

// `cap` is a hard limit: an encoding that does not fit makes the codec fail, and `out` ends up
// empty.
bool Encode(COMPOUND4args *args, size_t cap, std::string *out)
{
    out->assign(cap, '\0');
    XDR x;
    xdrmem_create(&x, &(*out)[0], static_cast<u_int>(cap), XDR_ENCODE);
    bool ok = xdr_COMPOUND4args(&x, args);
    out->resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return ok;
}

// Where the bytes of `encoded` differ from `base`: [*lo, *hi).
bool Differ(const std::string &base, const std::string &encoded, size_t *lo, size_t *hi)
{
    if (base.size() != encoded.size())
        return false;
    // Trims the equal prefix, then the equal suffix. Base 00 11 22 33 against 00 EE DD 33 gives a
    // = 1 and b = 3, the range [1, 3).
    size_t a = 0, b = base.size();
    while (a < b && base[a] == encoded[a])
        ++a;
    while (b > a && base[b - 1] == encoded[b - 1])
        --b;
    *lo = a;
    *hi = b;
    return a < b;
}

// A complemented byte always differs from the original, so the first and last bytes of the field
// show up in Differ. A second call restores the field.
void Flip(const Field &f)
{
    auto *p = static_cast<unsigned char *>(f.p);
    for (size_t i = 0; i < f.n; ++i)
        p[i] = static_cast<unsigned char>(~p[i]);
}

// The patches of request `i`, decoded as `args`, whose bytes are `bytes`.
bool RequestPatches(size_t i, COMPOUND4args *args, const std::string &bytes,
                    const std::vector<std::vector<Value>> &handed, std::vector<Patch> *patches,
                    std::string *error)
{
    const size_t cap = bytes.size() + 64;
    for (u_int k = 0; k < args->argarray.argarray_len; ++k) {
        nfs_argop4 *op = &args->argarray.argarray_val[k];
        // A client name comes from the client, not from a reply, so it is not looked up in
        // `handed`. An empty name changes nothing when flipped and simply gets no patch.
        if (op->argop == OP_SETCLIENTID) {
            Field name = {op->nfs_argop4_u.opsetclientid.client.id.id_val,
                          op->nfs_argop4_u.opsetclientid.client.id.id_len};
            std::string changed;
            size_t lo = 0, hi = 0;
            Flip(name);
            bool found = Encode(args, cap, &changed) && Differ(bytes, changed, &lo, &hi);
            // Must be undone before the next field is tried, or that field's comparison with
            // `bytes` would include this change as well.
            Flip(name);
            if (found)
                patches->push_back({Patch::kFreshName, i, lo, hi - lo, 0, 0});
            continue;
        }
        for (const Field &f : Fields(op)) {
            // An empty file handle has no bytes to locate and would otherwise be reported as an
            // error below.
            if (f.n == 0)
                continue;
            std::string changed;
            size_t lo = 0, hi = 0;
            Flip(f);
            bool found = Encode(args, cap, &changed) && Differ(bytes, changed, &lo, &hi);
            Flip(f);
            // Equal widths show that the field is encoded as one run of f.n bytes, so `lo` is its
            // exact start.
            if (!found || hi - lo != f.n) {
                *error = "a field of request " + std::to_string(i) + " is not where it encodes";
                return false;
            }
            // The latest earlier reply that handed out these bytes.
            for (size_t j = i; j-- > 0;) {
                // j starts at i - 1, because reply i only arrives after request i was sent.
                // `handed` needs an entry for each earlier request.
                const std::vector<Value> &vals = handed[j];
                size_t n = vals.size();
                // Searches from the last value back, so the latest one wins within a reply too.
                // Without a match n wraps past zero to the largest size_t, and the test n <
                // vals.size() fails.
                while (n-- > 0) {
                    const Value &v = vals[n];
                    if (v.length == f.n && std::memcmp(v.bytes, bytes.data() + lo, f.n) == 0)
                        break;
                }
                if (n < vals.size()) {
                    patches->push_back({Patch::kFromReply, i, lo, f.n, j, n});
                    break;
                }
            }
        }
    }
    return true;
}

}  // namespace

size_t HandedOut(const COMPOUND4res &res, Value *out, size_t max)
{
    size_t n = 0;
    // Counts a value even when there is no room to store it: 17 values with max 16 fill out[0..15]
    // and return 17, which is how the caller notices.
    auto add = [&](auto put, const auto &v) {
        if (n < max)
            put(&out[n], v);
        ++n;
    };
    for (u_int k = 0; k < res.resarray.resarray_len; ++k) {
        const nfs_resop4 &r = res.resarray.resarray_val[k];
        const auto &u = r.nfs_resop4_u;
        switch (r.resop) {
        case OP_SETCLIENTID:
            // The result is a union chosen by its status, so resok4 may be read only under
            // NFS4_OK.
            if (u.opsetclientid.status == NFS4_OK) {
                const SETCLIENTID4resok &ok = u.opsetclientid.SETCLIENTID4res_u.resok4;
                add(PutClientId, ok.clientid);
                add([](Value *v, const verifier4 &c) { Put(v, c, 8); }, ok.setclientid_confirm);
            }
            break;
        case OP_OPEN:
            if (u.opopen.status == NFS4_OK) {
                const OPEN4resok &ok = u.opopen.OPEN4res_u.resok4;
                add(PutStateId, ok.stateid);
                if (ok.delegation.delegation_type == OPEN_DELEGATE_READ)
                    add(PutStateId, ok.delegation.open_delegation4_u.read.stateid);
                if (ok.delegation.delegation_type == OPEN_DELEGATE_WRITE)
                    add(PutStateId, ok.delegation.open_delegation4_u.write.stateid);
            }
            break;
        case OP_OPEN_CONFIRM:
            if (u.opopen_confirm.status == NFS4_OK)
                add(PutStateId, u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid);
            break;
        case OP_CLOSE:
            if (u.opclose.status == NFS4_OK)
                add(PutStateId, u.opclose.CLOSE4res_u.open_stateid);
            break;
        case OP_COPY:
            if (u.opcopy.cr_status == NFS4_OK &&
                u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_len == 1)
                add(PutStateId, u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_val[0]);
            break;
        case OP_GETFH:
            if (u.opgetfh.status == NFS4_OK) {
                const nfs_fh4 &fh = u.opgetfh.GETFH4res_u.resok4.object;
                // A longer handle would overrun Value::bytes. It is left out of the count as well.
                if (fh.nfs_fh4_len <= NFS4_FHSIZE)
                    add([](Value *v, const nfs_fh4 &h) { Put(v, h.nfs_fh4_val, h.nfs_fh4_len); },
                        fh);
            }
            break;
        default: break;
        }
    }
    return n;
}

bool FindPatches(const std::vector<std::string> &args, const std::vector<std::string> &results,
                 std::vector<Patch> *patches, std::string *error)
{
    const size_t kMost = 16;
    std::vector<std::vector<Value>> handed;
    for (size_t j = 0; j < results.size(); ++j) {
        COMPOUND4res res;
        std::vector<Value> vals(kMost);
        bool ok = Decode(results[j], xdr_COMPOUND4res, &res);
        size_t n = ok ? HandedOut(res, vals.data(), kMost) : 0;
        // The values were copied into `vals`, so the decoded reply can be released here, on
        // success and on failure alike.
        xdr_free(Proc(xdr_COMPOUND4res), reinterpret_cast<char *>(&res));
        if (!ok || n > kMost) {
            *error = "reply " + std::to_string(j) + " does not decode";
            return false;
        }
        // Drops the unused slots, so that RequestPatches searches only values the reply really
        // held.
        vals.resize(n);
        handed.push_back(vals);
    }
    patches->clear();
    for (size_t i = 0; i < args.size(); ++i) {
        COMPOUND4args a;
        std::string again;
        // Offsets are measured in re-encoded bytes, so they apply to the captured request only if
        // the unchanged request encodes to exactly those bytes.
        bool ok = Decode(args[i], xdr_COMPOUND4args, &a) &&
                  Encode(&a, args[i].size() + 64, &again) && again == args[i];
        if (!ok)
            *error = "request " + std::to_string(i) + " does not encode back to its bytes";
        ok = ok && RequestPatches(i, &a, args[i], handed, patches, error);
        xdr_free(Proc(xdr_COMPOUND4args), reinterpret_cast<char *>(&a));
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace bench
