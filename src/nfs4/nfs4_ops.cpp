/*
 * NFSv4 client engine, the operations' builders and readers: one
 * encode_nfs4_* per operation, filling the argument slot it is given, and
 * one decode_nfs4_* per result, checking it and copying out typed fields.
 * The bytes on the wire are nfs4_codec.cpp's.
 */
#include "nfs4.h"

#include <string.h>

#include "nfs4_engine.h"
#include "plugin_util.h"

bool_t encode_nfs4_utf8string(utf8string *target, const char *value)
{
    if (target == NULL || value == NULL)
        return FALSE;
    target->utf8string_len = (u_int)strlen(value);
    /* Borrowed: the request is never released through xdr_free. */
    target->utf8string_val = const_cast<char *>(value);
    return TRUE;
}

u_int encode_nfs4_void(nfs_argop4 *argop, nfs_opnum4 op)
{
    if (argop == NULL)
        return 0;
    argop->argop = op;
    return 1;
}

u_int encode_nfs4_putrootfh(nfs_argop4 *argop)
{
    return encode_nfs4_void(argop, OP_PUTROOTFH);
}

u_int encode_nfs4_getfh(nfs_argop4 *argop)
{
    return encode_nfs4_void(argop, OP_GETFH);
}

u_int encode_nfs4_savefh(nfs_argop4 *argop)
{
    return encode_nfs4_void(argop, OP_SAVEFH);
}

u_int encode_nfs4_putfh(nfs_argop4 *argop, const nfs_fh4 *fh)
{
    if (argop == NULL || fh == NULL)
        return 0;
    argop->argop = OP_PUTFH;
    argop->nfs_argop4_u.opputfh.object.nfs_fh4_len = fh->nfs_fh4_len;
    argop->nfs_argop4_u.opputfh.object.nfs_fh4_val = fh->nfs_fh4_val;
    return 1;
}

u_int encode_nfs4_lookup(nfs_argop4 *argop, const char *name)
{
    if (argop == NULL)
        return 0;
    argop->argop = OP_LOOKUP;
    return encode_nfs4_utf8string(&argop->nfs_argop4_u.oplookup.objname, name) ? 1 : 0;
}

u_int encode_nfs4_getattr(nfs_argop4 *argop, const bitmap4 *bitmap)
{
    if (argop == NULL || bitmap == NULL)
        return 0;
    argop->argop = OP_GETATTR;
    argop->nfs_argop4_u.opgetattr.attr_request = *bitmap;
    return 1;
}

u_int encode_nfs4_setattr(nfs_argop4 *argop, const bitmap4 *mask, const attrlist4 *vals)
{
    if (argop == NULL || mask == NULL || vals == NULL)
        return 0;
    argop->argop = OP_SETATTR;
    SETATTR4args *sa = &argop->nfs_argop4_u.opsetattr;
    memset(&sa->stateid, 0, sizeof sa->stateid);
    sa->obj_attributes.attrmask = *mask;
    sa->obj_attributes.attr_vals = *vals;
    return 1;
}

u_int encode_nfs4_setclientid(nfs_argop4 *argop, const verifier4 verifier, const char *clnt_name,
                              uint32_t cb_program, const char *netid, const char *univ_addr)
{
    if (argop == NULL || verifier == NULL || clnt_name == NULL || netid == NULL ||
        univ_addr == NULL)
        return 0;
    argop->argop = OP_SETCLIENTID;
    SETCLIENTID4args *sc = &argop->nfs_argop4_u.opsetclientid;
    memcpy(sc->client.verifier, verifier, sizeof sc->client.verifier);
    sc->client.id.id_len = (u_int)strlen(clnt_name);
    sc->client.id.id_val = const_cast<char *>(clnt_name);
    sc->callback.cb_program = cb_program;
    sc->callback.cb_location.na_r_netid = const_cast<char *>(netid);
    sc->callback.cb_location.na_r_addr = const_cast<char *>(univ_addr);
    sc->callback_ident = cb_program;
    return 1;
}

u_int encode_nfs4_setclientid_confirm(nfs_argop4 *argop, clientid4 clientid,
                                      const verifier4 confirm)
{
    if (argop == NULL || confirm == NULL)
        return 0;
    argop->argop = OP_SETCLIENTID_CONFIRM;
    argop->nfs_argop4_u.opsetclientid_confirm.clientid = clientid;
    memcpy(argop->nfs_argop4_u.opsetclientid_confirm.setclientid_confirm, confirm,
           sizeof(verifier4));
    return 1;
}

u_int encode_nfs4_open(nfs_argop4 *argop, clientid4 clientid, const char *name, seqid4 seqid,
                       createmode4 mode, const char *owner, const fattr4 *createattrs)
{
    if (argop == NULL || name == NULL || owner == NULL || createattrs == NULL)
        return 0;
    argop->argop = OP_OPEN;
    OPEN4args *o = &argop->nfs_argop4_u.opopen;
    o->seqid = seqid;
    o->share_access = OPEN4_SHARE_ACCESS_READ;
    o->share_deny = OPEN4_SHARE_DENY_NONE;
    o->owner.clientid = clientid;
    o->owner.owner.owner_len = (u_int)strlen(owner);
    o->owner.owner.owner_val = const_cast<char *>(owner);
    o->openhow.opentype = OPEN4_CREATE;
    createhow4 *how = &o->openhow.openflag4_u.how;
    how->mode = mode;
    how->createhow4_u.createattrs = *createattrs;
    o->claim.claim = CLAIM_NULL;
    return encode_nfs4_utf8string(&o->claim.open_claim4_u.file, name) ? 1 : 0;
}

u_int encode_nfs4_open_confirm(nfs_argop4 *argop, const stateid4 *open_stateid, seqid4 seqid)
{
    if (argop == NULL || open_stateid == NULL)
        return 0;
    argop->argop = OP_OPEN_CONFIRM;
    argop->nfs_argop4_u.opopen_confirm.open_stateid = *open_stateid;
    argop->nfs_argop4_u.opopen_confirm.seqid = seqid;
    return 1;
}

u_int encode_nfs4_delegreturn(nfs_argop4 *argop, const stateid4 *deleg_stateid)
{
    if (argop == NULL || deleg_stateid == NULL)
        return 0;
    argop->argop = OP_DELEGRETURN;
    argop->nfs_argop4_u.opdelegreturn.deleg_stateid = *deleg_stateid;
    return 1;
}

u_int encode_nfs4_close(nfs_argop4 *argop, const stateid4 *open_stateid, seqid4 seqid)
{
    if (argop == NULL || open_stateid == NULL)
        return 0;
    argop->argop = OP_CLOSE;
    argop->nfs_argop4_u.opclose.seqid = seqid;
    argop->nfs_argop4_u.opclose.open_stateid = *open_stateid;
    return 1;
}

u_int encode_nfs4_renew(nfs_argop4 *argop, clientid4 clientid)
{
    if (argop == NULL)
        return 0;
    argop->argop = OP_RENEW;
    argop->nfs_argop4_u.oprenew.clientid = clientid;
    return 1;
}

u_int encode_nfs4_copy(nfs_argop4 *argop, offset4 src_offset, offset4 dst_offset, length4 count,
                       uint32_t flags, const char *dest_name, netloc4 *servers, u_int nservers)
{
    if (argop == NULL)
        return 0;
    argop->argop = OP_COPY;
    COPY4args *c = &argop->nfs_argop4_u.opcopy;
    c->ca_src_offset = src_offset;
    c->ca_dst_offset = dst_offset;
    c->ca_count = count;
    c->ca_flags = flags;
    c->ca_destination.utf8string_len = 0;
    c->ca_destination.utf8string_val = NULL;
    if (dest_name != NULL && !encode_nfs4_utf8string(&c->ca_destination, dest_name))
        return 0;
    c->ca_source_server.ca_source_server_len = servers != NULL ? nservers : 0;
    c->ca_source_server.ca_source_server_val = servers;
    return 1;
}

bool_t encode_netaddr4(netaddr4 *addr, const char *netid, const char *univ_addr)
{
    if (addr == NULL || netid == NULL || univ_addr == NULL)
        return FALSE;
    addr->na_r_netid = const_cast<char *>(netid);
    addr->na_r_addr = const_cast<char *>(univ_addr);
    return TRUE;
}

/* The destination location of a COPY_NOTIFY or COPY_REVOKE; only network addresses are sent. */
static bool_t encode_dest_netloc(netloc4 *loc, netloc_type4 type, const char *netid,
                                 const char *univ_addr)
{
    if (type != NL4_NETADDR)
        return FALSE;
    loc->nl_type = type;
    return encode_netaddr4(&loc->netloc4_u.nl_addr, netid, univ_addr);
}

u_int encode_nfs4_copynotify(nfs_argop4 *argop, netloc_type4 type, const char *netid,
                             const char *univ_addr)
{
    if (argop == NULL)
        return 0;
    argop->argop = OP_COPY_NOTIFY;
    return encode_dest_netloc(&argop->nfs_argop4_u.opcopy_notify.cna_dest_server, type, netid,
                              univ_addr)
               ? 1
               : 0;
}

u_int encode_nfs4_copyrevoke(nfs_argop4 *argop, netloc_type4 type, const char *netid,
                             const char *univ_addr)
{
    if (argop == NULL)
        return 0;
    argop->argop = OP_COPY_REVOKE;
    return encode_dest_netloc(&argop->nfs_argop4_u.opcopy_revoke.cra_dest_server, type, netid,
                              univ_addr)
               ? 1
               : 0;
}

u_int encode_nfs4_copystatus(nfs_argop4 *argop, const stateid4 *stateid)
{
    if (argop == NULL || stateid == NULL)
        return 0;
    argop->argop = OP_COPY_STATUS;
    argop->nfs_argop4_u.opcopy_status.csa_stateid = *stateid;
    return 1;
}

u_int encode_nfs4_copyabort(nfs_argop4 *argop, const stateid4 *stateid)
{
    if (argop == NULL || stateid == NULL)
        return 0;
    argop->argop = OP_COPY_ABORT;
    argop->nfs_argop4_u.opcopy_abort.caa_state_id = *stateid;
    return 1;
}

/*
 * A heap copy of a handle's bytes; never null on success, even for an
 * empty handle, so that "handle present" invariants hold whatever the
 * appliance sends.
 */
char *copy_fh_bytes(const nfs_fh4 *src)
{
    char *bytes = (char *)plugin_zalloc(src->nfs_fh4_len > 0 ? src->nfs_fh4_len : 1);
    if (bytes != NULL && src->nfs_fh4_len > 0)
        memcpy(bytes, src->nfs_fh4_val, src->nfs_fh4_len);
    return bytes;
}

bool_t decode_nfs4_getfh(const nfs_resop4 *res, nfs_fh4 *fh)
{
    if (res == NULL || fh == NULL || wire_value(res->resop) != OP_GETFH ||
        wire_value(res->nfs_resop4_u.opgetfh.status) != NFS4_OK)
        return FALSE;
    const nfs_fh4 *src = &res->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    char *bytes = copy_fh_bytes(src);
    if (bytes == NULL)
        return FALSE;
    fh->nfs_fh4_len = src->nfs_fh4_len;
    fh->nfs_fh4_val = bytes;
    return TRUE;
}

const fattr4 *decode_nfs4_getattr(const nfs_resop4 *res)
{
    if (res == NULL || wire_value(res->resop) != OP_GETATTR ||
        wire_value(res->nfs_resop4_u.opgetattr.status) != NFS4_OK)
        return NULL;
    return &res->nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
}

bool_t decode_nfs4_setclientid(const nfs_resop4 *res, clientid4 *clientid, verifier4 confirm)
{
    if (res == NULL || clientid == NULL || confirm == NULL ||
        wire_value(res->resop) != OP_SETCLIENTID ||
        wire_value(res->nfs_resop4_u.opsetclientid.status) != NFS4_OK)
        return FALSE;
    const SETCLIENTID4resok *ok = &res->nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
    *clientid = ok->clientid;
    memcpy(confirm, ok->setclientid_confirm, sizeof(verifier4));
    return TRUE;
}

bool_t decode_nfs4_open(const nfs_resop4 *res, stateid4 *open_stateid, stateid4 *deleg_stateid,
                        bool_t *deleg_grant, bool_t *confirm_needed)
{
    if (res == NULL || open_stateid == NULL || deleg_stateid == NULL || deleg_grant == NULL ||
        confirm_needed == NULL || wire_value(res->resop) != OP_OPEN)
        return FALSE;
    memset(open_stateid, 0, sizeof *open_stateid);
    memset(deleg_stateid, 0, sizeof *deleg_stateid);
    *deleg_grant = FALSE;
    *confirm_needed = FALSE;
    if (wire_value(res->nfs_resop4_u.opopen.status) != NFS4_OK)
        return TRUE;
    const OPEN4resok *ok = &res->nfs_resop4_u.opopen.OPEN4res_u.resok4;
    switch (wire_value(ok->delegation.delegation_type)) {
    case OPEN_DELEGATE_NONE:
        break;
    case OPEN_DELEGATE_READ:
        *deleg_grant = TRUE;
        *deleg_stateid = ok->delegation.open_delegation4_u.read.stateid;
        break;
    default:
        memset(deleg_stateid, 0, sizeof *deleg_stateid);
        return FALSE;
    }
    *open_stateid = ok->stateid;
    *confirm_needed = (ok->rflags & OPEN4_RESULT_CONFIRM) != 0;
    return TRUE;
}

bool_t decode_nfs4_open_confirm(const nfs_resop4 *res, stateid4 *confirmed)
{
    if (res == NULL || confirmed == NULL || wire_value(res->resop) != OP_OPEN_CONFIRM)
        return FALSE;
    memset(confirmed, 0, sizeof *confirmed);
    if (wire_value(res->nfs_resop4_u.opopen_confirm.status) == NFS4_OK)
        *confirmed = res->nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
    return TRUE;
}

bool_t decode_nfs4_copy(const nfs_resop4 *res, stateid4 *stateid, length4 *bytes, bool_t *is_sync)
{
    (void)bytes; /* the OK arm carries no count */
    if (res == NULL || stateid == NULL || is_sync == NULL || wire_value(res->resop) != OP_COPY ||
        wire_value(res->nfs_resop4_u.opcopy.cr_status) != NFS4_OK)
        return FALSE;
    const COPY4res *c = &res->nfs_resop4_u.opcopy;
    if (c->COPY4res_u.cr_callback_id.cr_callback_id_len == 0) {
        *is_sync = TRUE;
        return TRUE;
    }
    *is_sync = FALSE;
    *stateid = c->COPY4res_u.cr_callback_id.cr_callback_id_val[0];
    return TRUE;
}

bool_t decode_nfs4_copystatus(const nfs_resop4 *res, length4 *bytes_copied, bool_t *copy_done,
                              nfsstat4 *complete_stat)
{
    if (res == NULL || bytes_copied == NULL || copy_done == NULL || complete_stat == NULL ||
        wire_value(res->resop) != OP_COPY_STATUS ||
        wire_value(res->nfs_resop4_u.opcopy_status.cr_status) != NFS4_OK)
        return FALSE;
    const COPY_STATUS4resok *ok = &res->nfs_resop4_u.opcopy_status.COPY_STATUS4res_u.csr_resok;
    /* An undefined final status would reach the host as some unrelated errno. */
    if (ok->csr_complete.csr_complete_len > 0 &&
        !nfs4_status_defined(wire_value(ok->csr_complete.csr_complete_val[0])))
        return FALSE;
    *bytes_copied = ok->csr_bytes_copied;
    if (ok->csr_complete.csr_complete_len > 0) {
        *copy_done = TRUE;
        *complete_stat = (nfsstat4)wire_value(ok->csr_complete.csr_complete_val[0]);
    }
    return TRUE;
}

bool_t decode_netloc4(netloc4 *target, u_int *done, const netloc4 *src, u_int count)
{
    if (target == NULL || done == NULL || (src == NULL && count > 0))
        return FALSE;
    for (*done = 0; *done < count; (*done)++) {
        const netloc4 *from = &src[*done];
        netloc4 *to = &target[*done];
        to->nl_type = from->nl_type;
        switch (wire_value(from->nl_type)) {
        case NL4_NAME:
            if (!copy_nfs4_utf8string(&to->netloc4_u.nl_name, &from->netloc4_u.nl_name))
                return FALSE;
            break;
        case NL4_URL:
            if (!copy_nfs4_utf8string(&to->netloc4_u.nl_url, &from->netloc4_u.nl_url))
                return FALSE;
            break;
        case NL4_NETADDR: {
            char *netid = plugin_strdup(from->netloc4_u.nl_addr.na_r_netid);
            char *addr = netid != NULL ? plugin_strdup(from->netloc4_u.nl_addr.na_r_addr) : NULL;
            if (addr == NULL) {
                plugin_free(netid);
                return FALSE;
            }
            to->netloc4_u.nl_addr.na_r_netid = netid;
            to->netloc4_u.nl_addr.na_r_addr = addr;
            break;
        }
        default:
            PLUGIN_ASSERT(0);
        }
    }
    return TRUE;
}

bool_t decode_nfs4_copynotify(nfs4_session_t *dest, const nfs_resop4 *resop)
{
    const COPY_NOTIFY4resok *ok;
    u_int count;
    u_int done = 0;

    PLUGIN_ASSERT(resop->resop == OP_COPY_NOTIFY);
    ok = &resop->nfs_resop4_u.opcopy_notify.COPY_NOTIFY4res_u.cnr_resok;
    count = ok->cnr_source_server.cnr_source_server_len;
    netloc_iter_free(dest, (int)dest->netloc_len);
    if (count == 0)
        return TRUE;
    dest->netloc_info = (netloc4 *)plugin_zalloc((size_t)count * sizeof(netloc4));
    if (dest->netloc_info == NULL)
        return FALSE;
    dest->netloc_len = count;
    if (!decode_netloc4(dest->netloc_info, &done, ok->cnr_source_server.cnr_source_server_val,
                        count)) {
        netloc_iter_free(dest, (int)done);
        return FALSE;
    }
    return TRUE;
}

bool_t copy_nfs4_utf8string(utf8string *dst, const utf8string *src)
{
    if (dst == NULL || src == NULL || src->utf8string_len == (u_int)-1)
        return FALSE;
    char *bytes = (char *)plugin_zalloc((size_t)src->utf8string_len + 1);
    if (bytes == NULL)
        return FALSE;
    if (src->utf8string_len > 0)
        memcpy(bytes, src->utf8string_val, src->utf8string_len);
    dst->utf8string_len = src->utf8string_len;
    dst->utf8string_val = bytes;
    return TRUE;
}

char *decode_nfs4_utf8string(const utf8string *s)
{
    return s != NULL ? s->utf8string_val : NULL;
}
