// The table of the operations the appliance serves, one row each, and what
// the record keeps of each one's arguments. Adding an operation is its row
// here and its run function in the file of its family (operations.h).
#include "operations.h"

#include "command_line.h"
#include "options.h"

namespace nas {

namespace {

// --- What the record keeps of an operation's arguments (OpRecord) ---

void KeepPutFh(const ArgArms &a, OpRecord *r)
{
    // A handle is binary and may hold NUL bytes, so it is copied by pointer and length.
    r->fh.assign(a.opputfh.object.nfs_fh4_val, a.opputfh.object.nfs_fh4_len);
}

void KeepLookup(const ArgArms &a, OpRecord *r) { r->name = Str(a.oplookup.objname); }

// Attribute n is bit n % 32 of word n / 32, as MaskHas reads it: A_MODE (33) is bit 1 of the
// second word.
void KeepGetAttr(const ArgArms &a, OpRecord *r) { r->mask = MaskOf(a.opgetattr.attr_request); }

void KeepSetAttr(const ArgArms &a, OpRecord *r)
{
    const SETATTR4args &s = a.opsetattr;
    r->stateid = FromWire(s.stateid);
    r->mask = MaskOf(s.obj_attributes.attrmask);
    // The values are kept encoded, exactly as sent. Nothing here checks them against the mask;
    // DecodeNewAttrs does that when the operation runs.
    r->attr_vals.assign(s.obj_attributes.attr_vals.attrlist4_val,
                        s.obj_attributes.attr_vals.attrlist4_len);
}

void KeepSetClientId(const ArgArms &a, OpRecord *r)
{
    const SETCLIENTID4args &s = a.opsetclientid;
    r->owner.assign(s.client.id.id_val, s.client.id.id_len);
    // The verifier is a fixed array of 8 bytes with neither length nor terminator, so the size is
    // given here. KeepSetClientIdConfirm does the same, which lets the two records be compared.
    r->verifier.assign(s.client.verifier, 8);
    r->cb_program = s.callback.cb_program;
    // A std::string must not be assigned from a null pointer. A missing netid leaves cb_netid as
    // it was, and the address below is handled alike.
    if (s.callback.cb_location.na_r_netid)
        r->cb_netid = s.callback.cb_location.na_r_netid;
    if (s.callback.cb_location.na_r_addr)
        r->cb_addr = s.callback.cb_location.na_r_addr;
}

void KeepSetClientIdConfirm(const ArgArms &a, OpRecord *r)
{
    r->clientid = a.opsetclientid_confirm.clientid;
    r->verifier.assign(a.opsetclientid_confirm.setclientid_confirm, 8);
}

void KeepRenew(const ArgArms &a, OpRecord *r) { r->clientid = a.oprenew.clientid; }

// OPEN's arguments are nested unions. Each arm is read only after its discriminant has been
// tested, because the bytes of an arm that was not sent mean something else.
void KeepOpen(const ArgArms &a, OpRecord *r)
{
    const OPEN4args &o = a.opopen;
    r->seqid = o.seqid;
    r->share_access = o.share_access;
    r->share_deny = o.share_deny;
    r->clientid = o.owner.clientid;
    r->owner.assign(o.owner.owner.owner_val, o.owner.owner.owner_len);
    r->opentype = static_cast<int32_t>(o.openhow.opentype);
    if (o.openhow.opentype == OPEN4_CREATE) {
        const auto &how = o.openhow.openflag4_u.how;
        r->createmode = static_cast<int32_t>(how.mode);
        // These two modes carry attributes in the union. An exclusive create has a verifier in
        // that place, which would be misread as a mask and a pointer, so its record gets the mode
        // alone.
        if (how.mode == UNCHECKED4 || how.mode == GUARDED4) {
            r->mask = MaskOf(how.createhow4_u.createattrs.attrmask);
            r->attr_vals.assign(how.createhow4_u.createattrs.attr_vals.attrlist4_val,
                                how.createhow4_u.createattrs.attr_vals.attrlist4_len);
        }
    }
    // In a CLAIM_NULL open this arm holds the file's name. Other claims use other arms of the
    // union, and their record is left without a name.
    if (o.claim.claim == CLAIM_NULL)
        r->name = Str(o.claim.open_claim4_u.file);
}

void KeepOpenConfirm(const ArgArms &a, OpRecord *r)
{
    r->seqid = a.opopen_confirm.seqid;
    r->stateid = FromWire(a.opopen_confirm.open_stateid);
}

void KeepClose(const ArgArms &a, OpRecord *r)
{
    r->seqid = a.opclose.seqid;
    r->stateid = FromWire(a.opclose.open_stateid);
}

void KeepDelegReturn(const ArgArms &a, OpRecord *r)
{
    r->stateid = FromWire(a.opdelegreturn.deleg_stateid);
}

void KeepCopyNotify(const ArgArms &a, OpRecord *r)
{
    // One destination is appended to the same list that KeepCopy fills with sources, so what
    // `locations` means depends on the record's operation.
    r->locations.push_back(FromWire(a.opcopy_notify.cna_dest_server));
}

void KeepCopyRevoke(const ArgArms &a, OpRecord *r)
{
    r->locations.push_back(FromWire(a.opcopy_revoke.cra_dest_server));
}

void KeepCopy(const ArgArms &a, OpRecord *r)
{
    const COPY4args &c = a.opcopy;
    r->src_offset = c.ca_src_offset;
    r->dst_offset = c.ca_dst_offset;
    r->count = c.ca_count;
    r->flags = c.ca_flags;
    r->name = Str(c.ca_destination);
    // All the sources are kept in the order sent. An empty list adds nothing.
    for (u_int i = 0; i < c.ca_source_server.ca_source_server_len; ++i)
        r->locations.push_back(FromWire(c.ca_source_server.ca_source_server_val[i]));
}

void KeepCopyStatus(const ArgArms &a, OpRecord *r)
{
    r->stateid = FromWire(a.opcopy_status.csa_stateid);
}

void KeepCopyAbort(const ArgArms &a, OpRecord *r)
{
    r->stateid = FromWire(a.opcopy_abort.caa_state_id);
}

void KeepRead(const ArgArms &a, OpRecord *r)
{
    r->stateid = FromWire(a.opread.stateid);
    // READ and SEEK have one offset each and share src_offset with COPY, since all three use it
    // for the place they read from.
    r->src_offset = a.opread.offset;
    r->count = a.opread.count;
}

void KeepSeek(const ArgArms &a, OpRecord *r)
{
    r->stateid = FromWire(a.opseek.sa_stateid);
    r->src_offset = a.opseek.sa_offset;
    r->flags = static_cast<uint32_t>(a.opseek.sa_what);
}

// --- The table ---

// A row's number and name, from the generated header's OP_ name.
#define OPERATION(name) OP_##name, #name
// A row's run function: `call` on the operations with `a` the argument arms,
// `r` the result arms and `injected` the status a fault answers.
#define RUN(call)                                                                                  \
    []([[maybe_unused]] Ops &ops, [[maybe_unused]] const ArgArms &a, [[maybe_unused]] ResArms &r,  \
       [[maybe_unused]] nfsstat4 injected) { return ops.call; }

// A copy operation's run function: NFS4ERR_OP_ILLEGAL on an appliance
// that serves none of them.
#define COPY_RUN(call)                                                                             \
    []([[maybe_unused]] Ops &ops, [[maybe_unused]] const ArgArms &a, [[maybe_unused]] ResArms &r,  \
       [[maybe_unused]] nfsstat4 injected) {                                                       \
        return ops.CopyOffered() ? ops.call : NFS4ERR_OP_ILLEGAL;                                  \
    }

// Names for the last two columns of a row. Both columns are plain bools next to each other, so a
// swapped pair would still compile; the names make the mistake visible.
constexpr bool kReadOnly = true, kChanges = false;
constexpr bool kSeqid = true, kNoSeqid = false;

// The run functions capture nothing, which is what lets them convert to the plain function
// pointers of Operation. The kSeqid rows are the ones that pass `injected` on, and a new row must
// keep those two in step. Rows are found by scanning, so their order is free, but numbers and
// names must be unique. The copy rows stay in the table when copies are not offered: they can
// still be found and named, and COPY_RUN refuses them at each call.
const Operation kOperations[] = {
    // number and name, run, what the record keeps, lock, seqid
    {OPERATION(ACCESS), RUN(Access(a.opaccess, &r.opaccess)), nullptr, kChanges, kNoSeqid},
    {OPERATION(CLOSE), RUN(Close(a.opclose, &r.opclose, injected)), KeepClose, kChanges, kSeqid},
    {OPERATION(DELEGRETURN), RUN(DelegReturn(a.opdelegreturn)), KeepDelegReturn, kChanges,
     kNoSeqid},
    {OPERATION(GETATTR), RUN(GetAttr(a.opgetattr, &r.opgetattr)), KeepGetAttr, kReadOnly, kNoSeqid},
    {OPERATION(GETFH), RUN(GetFh(&r.opgetfh)), nullptr, kReadOnly, kNoSeqid},
    {OPERATION(LOOKUP), RUN(Lookup(a.oplookup)), KeepLookup, kReadOnly, kNoSeqid},
    {OPERATION(OPEN), RUN(Open(a.opopen, &r.opopen, injected)), KeepOpen, kChanges, kSeqid},
    {OPERATION(OPEN_CONFIRM), RUN(OpenConfirm(a.opopen_confirm, &r.opopen_confirm, injected)),
     KeepOpenConfirm, kChanges, kSeqid},
    {OPERATION(PUTFH), RUN(PutFh(a.opputfh)), KeepPutFh, kReadOnly, kNoSeqid},
    {OPERATION(PUTROOTFH), RUN(PutRootFh()), nullptr, kReadOnly, kNoSeqid},
    {OPERATION(READ), RUN(Read(a.opread, &r.opread)), KeepRead, kReadOnly, kNoSeqid},
    {OPERATION(RENEW), RUN(Renew(a.oprenew)), KeepRenew, kChanges, kNoSeqid},
    {OPERATION(RESTOREFH), RUN(RestoreFh()), nullptr, kReadOnly, kNoSeqid},
    {OPERATION(SAVEFH), RUN(SaveFh()), nullptr, kReadOnly, kNoSeqid},
    {OPERATION(SETATTR), RUN(SetAttr(a.opsetattr, &r.opsetattr)), KeepSetAttr, kChanges, kNoSeqid},
    {OPERATION(SETCLIENTID), RUN(SetClientId(a.opsetclientid, &r.opsetclientid)), KeepSetClientId,
     kChanges, kNoSeqid},
    {OPERATION(SETCLIENTID_CONFIRM), RUN(SetClientIdConfirm(a.opsetclientid_confirm)),
     KeepSetClientIdConfirm, kChanges, kNoSeqid},
    {OPERATION(COPY_NOTIFY), COPY_RUN(CopyNotify(a.opcopy_notify, &r.opcopy_notify)),
     KeepCopyNotify, kChanges, kNoSeqid},
    {OPERATION(COPY_REVOKE), COPY_RUN(CopyRevoke(a.opcopy_revoke)), KeepCopyRevoke, kChanges,
     kNoSeqid},
    {OPERATION(COPY), COPY_RUN(Copy(a.opcopy, &r.opcopy)), KeepCopy, kChanges, kNoSeqid},
    {OPERATION(COPY_ABORT), COPY_RUN(CopyAbort(a.opcopy_abort)), KeepCopyAbort, kChanges, kNoSeqid},
    {OPERATION(COPY_STATUS), COPY_RUN(CopyStatus(a.opcopy_status, &r.opcopy_status)),
     KeepCopyStatus, kChanges, kNoSeqid},
    {OPERATION(SEEK), RUN(Seek(a.opseek, &r.opseek)), KeepSeek, kReadOnly, kNoSeqid},
    {OPERATION(ILLEGAL),
     [](Ops &, const ArgArms &, ResArms &, nfsstat4) { return NFS4ERR_OP_ILLEGAL; }, nullptr,
     kChanges, kNoSeqid},
};

#undef COPY_RUN
#undef RUN
#undef OPERATION

}  // namespace

// The result points into the constant table, so it stays valid for the life of the program and is
// not to be freed. OP_ILLEGAL has a row as well and is found like the others.
const Operation *FindOperation(uint32_t op)
{
    for (const Operation &o : kOperations)
        if (static_cast<uint32_t>(o.number) == op)
            return &o;
    return nullptr;
}

// Accepts a number or a name, the latter with or without its "OP_" prefix, in the table's upper
// case. Both "OP_COPY" and "COPY" give COPY's number; a number or name without a row gives -1.
int OpNumber(const std::string &text)
{
    uint32_t number;
    const Operation *op = nullptr;
    // The number is tried first, and text that parses as one is not looked up as a name
    // afterwards.
    if (command_line::ParseNumber(text, &number)) {
        op = FindOperation(number);
    } else {
        // Comparing text shorter than three characters is harmless: "OP" simply differs from the
        // prefix. A bare "OP_" leaves an empty name, which matches no row.
        std::string name = text.compare(0, 3, "OP_") == 0 ? text.substr(3) : text;
        for (const Operation &o : kOperations)
            if (name == o.name)
                op = &o;
    }
    return op ? static_cast<int>(op->number) : -1;
}

// The reverse of OpNumber, without the prefix. An operation with no row is written as its decimal
// number, so the caller has something to print for any value.
std::string OpName(uint32_t op)
{
    const Operation *o = FindOperation(op);
    return o ? o->name : std::to_string(op);
}

}  // namespace nas
