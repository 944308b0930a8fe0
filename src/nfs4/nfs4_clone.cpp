/*
 * NFSv4 client engine, the clone: the destination's location, COPY_NOTIFY
 * and COPY_REVOKE on the source, the destination's open, confirmation and
 * close, COPY, COPY_STATUS and COPY_ABORT of a background copy, and the
 * owner fix-up after the copy.
 */
#include "nfs4.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "nfs4_attr.h"
#include "nfs4_engine.h"
#include "plugin_util.h"

/* n zero-filled operations, or null. */
static nfs_argop4 *alloc_ops(u_int n)
{
    return (nfs_argop4 *)plugin_zalloc((size_t)n * sizeof(nfs_argop4));
}

/* loc's universal address for the numeric text addr: port 0. */
static void dest_loc_set(nfs4_dest_loc_t *loc, const char *netid, const char *addr)
{
    loc->dl_netid = netid;
    snprintf(loc->dl_uaddr, sizeof loc->dl_uaddr, "%s.%u.%u", addr, 0u, 0u);
}

int nfs4_dest_location(nfs4_session_t *dest, nfs4_dest_loc_t *loc)
{
    char addr[NFS4_ADDR_TEXT_SIZE];
    struct in6_addr probe;
    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof peer;
    const char *given;
    size_t len;

    if (loc == NULL || dest == NULL || dest->ns_session == NULL ||
        dest->ns_session->ps_rem_ip == NULL)
        return EINVAL;
    given = dest->ns_session->ps_rem_ip;
    /* A zone names an interface of this host; it means nothing to another appliance. */
    len = strcspn(given, "%");
    if (len < sizeof addr) {
        memcpy(addr, given, len);
        addr[len] = '\0';
        if (inet_pton(AF_INET, addr, &probe) == 1) {
            dest_loc_set(loc, "tcp", addr);
            return 0;
        }
        if (inet_pton(AF_INET6, addr, &probe) == 1) {
            dest_loc_set(loc, "tcp6", addr);
            return 0;
        }
    }
    /* A name: a universal address is numeric, so take the address the session reached. */
    memset(&peer, 0, sizeof peer);
    if (getpeername(dest->ns_cl_fd, (struct sockaddr *)&peer, &peer_len) != 0)
        return errno;
    if (peer.ss_family == AF_INET) {
        if (inet_ntop(AF_INET, &((struct sockaddr_in *)&peer)->sin_addr, addr, sizeof addr) == NULL)
            return errno;
        dest_loc_set(loc, "tcp", addr);
        return 0;
    }
    if (peer.ss_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&peer)->sin6_addr, addr, sizeof addr) ==
            NULL)
            return errno;
        dest_loc_set(loc, "tcp6", addr);
        return 0;
    }
    return EAFNOSUPPORT;
}

/*
 * The compound shared by COPY_NOTIFY and COPY_REVOKE: the source path,
 * GETFH and the operation naming the destination at loc, sent on src and
 * checked. Whatever the result, the caller releases pc (pathcall_end).
 */
static int copy_notice_compound(nfs4_session_t *src, const char *filename,
                                const nfs4_dest_loc_t *loc, nfs_opnum4 op, const char *tag,
                                nfs4_pathcall_t *pc)
{
    nfs_argop4 *notice;
    int error;

    pathcall_init(pc);
    if (loc == NULL)
        return EINVAL;
    error = pathcall_path(pc, src, filename, 0);
    if (error != 0)
        return error;
    pathcall_add(pc, encode_nfs4_getfh(pathcall_slot(pc)));
    notice = pathcall_slot(pc);
    pathcall_add(pc,
                 op == OP_COPY_NOTIFY
                     ? encode_nfs4_copynotify(notice, NL4_NETADDR, loc->dl_netid, loc->dl_uaddr)
                     : encode_nfs4_copyrevoke(notice, NL4_NETADDR, loc->dl_netid, loc->dl_uaddr));
    return pathcall_send(pc, src, tag);
}

/* Whether pc's reply, whatever became of it here, shows the notice granted. */
static bool_t notice_granted(const nfs4_pathcall_t *pc)
{
    const COMPOUND4res *res = &pc->res;
    const nfs_resop4 *notice;

    if (wire_value(res->status) != NFS4_OK ||
        res->resarray.resarray_len != pc->args.argarray.argarray_len)
        return FALSE;
    notice = pathcall_find(pc, OP_COPY_NOTIFY, 0);
    return notice != NULL && wire_value(notice->nfs_resop4_u.opcopy_notify.cnr_status) == NFS4_OK;
}

int nfs4_copynotify(nfs4_session_t *src, const char *filename, nfs4_session_t *dest,
                    const nfs4_dest_loc_t *loc, nfs_fh4 *src_fh)
{
    nfs4_pathcall_t pc;
    const nfs_resop4 *notice;
    bool_t withdraw;
    int error;

    error = copy_notice_compound(src, filename, loc, OP_COPY_NOTIFY, "COPY_NOTIFY", &pc);
    if (error != 0)
        goto out;
    if (!decode_nfs4_getfh(pathcall_find(&pc, OP_GETFH, 0), src_fh)) {
        error = ENOMEM;
        goto out;
    }
    notice = pathcall_find(&pc, OP_COPY_NOTIFY, 0);
    if (wire_value(notice->nfs_resop4_u.opcopy_notify.cnr_status) != NFS4_OK) {
        error = EPROTO;
        goto out;
    }
    if (!decode_nfs4_copynotify(dest, notice))
        error = ENOMEM;

out:
    /* Granted, but of no use here (no memory for what the reply gave): no grant may outlive it. */
    withdraw = error != 0 && notice_granted(&pc);
    pathcall_end(&pc);
    if (withdraw)
        (void)nfs4_copyrevoke(src, filename, loc);
    return error;
}

int nfs4_copyrevoke(nfs4_session_t *src, const char *filename, const nfs4_dest_loc_t *loc)
{
    nfs4_pathcall_t pc;
    int error;

    error = copy_notice_compound(src, filename, loc, OP_COPY_REVOKE, "COPY_REVOKE", &pc);
    pathcall_end(&pc);
    return error;
}

static const uint32_t open_create_mask[3] = NFS4_CREATE_MASK;
static const char open_create_vals[4] = NFS4_CREATE_VALS;
static_assert(NFS4_ATTR_WORD(FATTR4_MODE) == 1, "the mode sits in word 1");

/* Bit 0 of a clone's copy_flags: a guarded clone (GUARDED4 create, COPY_FLAG_GUARDED). */
#define NFS4_CLONE_GUARDED 1

/*
 * ca_flags of a clone's COPY: NFS4_COPY_FLAGS_CLONE always, with
 * NFS4_COPY_FLAG_GUARDED for a guarded clone (4 or 5 on the wire).
 */
#define NFS4_COPY_FLAGS_CLONE  4u
#define NFS4_COPY_FLAG_GUARDED 1u

/* The pre-copy step; NFS4ERR_SHARE_DENIED is the caller's to forgive. */
static int nfs4_do_open(nfs4_session_t *dest, const char *dst_path, int copy_flags)
{
    nfs4_pathcall_t pc;
    COMPOUND4args *args = &pc.args;
    COMPOUND4res *res = &pc.res;
    nfs_argop4 ops_buf[3]; /* PUTFH and at most two more, for steps 1.5 and 2 */
    nfs4_oplist_t ops;
    stateid4 open_stateid, deleg_stateid, open_confirm_stateid;
    bool_t deleg_grant = FALSE, open_confirm_needed = FALSE;
    nfs_fh4 open_filehandle = {0, NULL};
    fattr4 createattrs;
    int error;

    memset(&open_stateid, 0, sizeof open_stateid);
    memset(&deleg_stateid, 0, sizeof deleg_stateid);
    memset(&open_confirm_stateid, 0, sizeof open_confirm_stateid);

    /* PRE_COPY_STEP1: the directories, OPEN of the name, GETFH. */
    error = pathcall_begin(&pc, dest, dst_path, PATH_OPEN_LAST);
    if (error != 0)
        goto out;
    /* A fresh open owner, whose numbers start at 0. */
    nfs4_make_owner_string(dest);
    dest->cur_seqid = 0;
    memcpy(dest->global_bitmap_val, open_create_mask, sizeof open_create_mask);
    memcpy(dest->global_attrlist_val, open_create_vals, sizeof open_create_vals);
    createattrs.attrmask.bitmap4_len = 3;
    createattrs.attrmask.bitmap4_val = dest->global_bitmap_val;
    createattrs.attr_vals.attrlist4_len = 4;
    createattrs.attr_vals.attrlist4_val = dest->global_attrlist_val;
    pathcall_add(&pc, encode_nfs4_open(pathcall_slot(&pc), dest->clnt_id, pathcall_last_name(&pc),
                                       nfs4_seqid_take(dest, OP_OPEN),
                                       (copy_flags & NFS4_CLONE_GUARDED) ? GUARDED4 : UNCHECKED4,
                                       dest->owner_string, &createattrs));
    pathcall_add(&pc, encode_nfs4_getfh(pathcall_slot(&pc)));
    error = pathcall_send(&pc, dest, "PRE_COPY_STEP1");
    if (error != 0)
        goto out;
    if (!decode_nfs4_open(pathcall_find(&pc, OP_OPEN, 0), &open_stateid, &deleg_stateid,
                          &deleg_grant, &open_confirm_needed)) {
        error = EPROTO;
        goto out;
    }
    if (!decode_nfs4_getfh(pathcall_find(&pc, OP_GETFH, 0), &open_filehandle)) {
        error = ENOMEM;
        goto out;
    }
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)res);
    memset(res, 0, sizeof *res);

    /* PRE_COPY_STEP1.5: the appliance asked to confirm the new open owner. */
    if (open_confirm_needed) {
        oplist_init(&ops, ops_buf, 3, FALSE);
        oplist_add(&ops, encode_nfs4_putfh(oplist_slot(&ops), &open_filehandle));
        oplist_add(&ops, encode_nfs4_open_confirm(oplist_slot(&ops), &open_stateid,
                                                  nfs4_seqid_take(dest, OP_OPEN_CONFIRM)));
        error = compound_send(dest, "PRE_COPY_STEP1.5", 0, &ops, args, res);
        if (error != 0)
            goto out;
        decode_nfs4_open_confirm(nfs4_find_result(args, res, OP_OPEN_CONFIRM, 0),
                                 &open_confirm_stateid);
        xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)res);
        memset(res, 0, sizeof *res);
    }

    /* PRE_COPY_STEP2: give the delegation back and close. */
    oplist_init(&ops, ops_buf, 3, FALSE);
    oplist_add(&ops, encode_nfs4_putfh(oplist_slot(&ops), &open_filehandle));
    if (deleg_grant)
        oplist_add(&ops, encode_nfs4_delegreturn(oplist_slot(&ops), &deleg_stateid));
    oplist_add(&ops, encode_nfs4_close(oplist_slot(&ops),
                                       open_confirm_needed ? &open_confirm_stateid : &open_stateid,
                                       nfs4_seqid_take(dest, OP_CLOSE)));
    error = compound_send(dest, "PRE_COPY_STEP2", 0, &ops, args, res);
    if (error == 0)
        PLUGIN_ASSERT(open_filehandle.nfs_fh4_val);

out:
    pathcall_end(&pc);
    plugin_free(open_filehandle.nfs_fh4_val);
    return error;
}

int nfs4_pre_copy(nfs4_session_t *dest_session, const char *dst_path, int copy_flags)
{
    int error;

    if (dest_session == NULL || dst_path == NULL)
        return EINVAL;
    error = nfs4_do_open(dest_session, dst_path, copy_flags);
    /* The file exists and was opened; a share conflict on the way does not stop the copy. */
    return error == NFS4ERR_SHARE_DENIED ? 0 : error;
}

int nfs4_copy(nfs4_session_t *dest_session, const char *dst_path, nfs4_session_t *src_session,
              nfs_fh4 *src_fh, int copy_flags)
{
    nfs4_session_t *dest = dest_session;
    nfs4_pathcall_t pc;
    nfs4_asyncinfo_t *async = NULL;
    stateid4 stateid;
    length4 bytes = 0;
    bool_t is_sync = TRUE;
    uint32_t ca_flags;
    int error;

    memset(&stateid, 0, sizeof stateid);
    if (dst_path == NULL || dest == NULL || src_fh == NULL || src_session == NULL)
        return EINVAL;

    error = nfs4_pre_copy(dest, dst_path, copy_flags);
    if (error != 0)
        return error;

    /* RENEW, the source as saved handle, the destination as current, COPY, GETFH. */
    pathcall_init(&pc);
    pathcall_add(&pc, encode_nfs4_renew(pathcall_slot(&pc), dest->clnt_id));
    pathcall_add(&pc, encode_nfs4_putfh(pathcall_slot(&pc), src_fh));
    pathcall_add(&pc, encode_nfs4_savefh(pathcall_slot(&pc)));
    error = pathcall_path(&pc, dest, dst_path, 0);
    if (error != 0)
        goto out;
    ca_flags =
        NFS4_COPY_FLAGS_CLONE | ((copy_flags & NFS4_CLONE_GUARDED) ? NFS4_COPY_FLAG_GUARDED : 0u);
    pathcall_add(&pc, encode_nfs4_copy(pathcall_slot(&pc), 0, 0, 0, ca_flags, NULL,
                                       dest->netloc_info, dest->netloc_len));
    pathcall_add(&pc, encode_nfs4_getfh(pathcall_slot(&pc)));
    error = pathcall_send(&pc, dest, "COPY");
    if (error != 0)
        goto out;
    if (!decode_nfs4_copy(pathcall_find(&pc, OP_COPY, 0), &stateid, &bytes, &is_sync)) {
        error = EPROTO;
        goto out;
    }
    if (is_sync)
        goto out;
    async = get_new_async();
    if (async == NULL) {
        error = ENOMEM;
        goto out;
    }
    async->na_op = OP_COPY;
    async->na_state = ASYNC_IN_PROGRESS;
    if (!decode_nfs4_getfh(pathcall_find(&pc, OP_GETFH, 0), &async->na_fh)) {
        plugin_free(async);
        error = ENOMEM;
        goto out;
    }
    async->na_stateid = stateid;
    insert_async(dest, async);

out:
    /* The list was sent (or its request could not be built): it is spent either way. */
    if (pc.file_path != NULL)
        netloc_iter_free(dest, (int)dest->netloc_len);
    pathcall_end(&pc);
    return error;
}

/*
 * PUTFH of the attached copy's destination and one operation on its
 * stateid (COPY_STATUS or COPY_ABORT), sent and checked; the caller reads
 * and releases res, and frees *ops.
 */
static int async_compound(nfs4_session_t *dest, nfs_opnum4 op, const char *tag, COMPOUND4args *args,
                          COMPOUND4res *res, nfs_argop4 **ops)
{
    nfs4_asyncinfo_t *async = dest->ns_async;
    nfs4_oplist_t list;
    nfs_argop4 *slot;

    *ops = alloc_ops(2);
    if (*ops == NULL)
        return ENOMEM;
    oplist_init(&list, *ops, 2, FALSE);
    oplist_add(&list, encode_nfs4_putfh(oplist_slot(&list), &async->na_fh));
    slot = oplist_slot(&list);
    oplist_add(&list, op == OP_COPY_STATUS ? encode_nfs4_copystatus(slot, &async->na_stateid)
                                           : encode_nfs4_copyabort(slot, &async->na_stateid));
    return compound_send(dest, tag, 0, &list, args, res);
}

int nfs4_copystatus(nfs4_session_t *dest_session, length4 *bytes_copied, bool_t *copy_done,
                    nfsstat4 *csr_complete_stat)
{
    COMPOUND4args args;
    COMPOUND4res res;
    nfs_argop4 *ops = NULL;
    int error;

    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (dest_session == NULL || dest_session->ns_async == NULL || bytes_copied == NULL ||
        copy_done == NULL || csr_complete_stat == NULL)
        return EINVAL;
    error = async_compound(dest_session, OP_COPY_STATUS, "COPY_STATUS", &args, &res, &ops);
    /* A malformed status would have the clone poll for ever, or mislead the host. */
    if (error == 0 && !decode_nfs4_copystatus(nfs4_find_result(&args, &res, OP_COPY_STATUS, 0),
                                              bytes_copied, copy_done, csr_complete_stat))
        error = EPROTO;
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    plugin_free(ops);
    return error;
}

int nfs4_copyabort(nfs4_session_t *dest_session)
{
    COMPOUND4args args;
    COMPOUND4res res;
    nfs_argop4 *ops = NULL;
    int error;

    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (dest_session == NULL || dest_session->ns_async == NULL)
        return EINVAL;
    error = async_compound(dest_session, OP_COPY_ABORT, "COPY_ABORT", &args, &res, &ops);
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    plugin_free(ops);
    return error;
}

static_assert(NFS4_ATTR_WORD(FATTR4_OWNER) == 1 && NFS4_ATTR_WORD(FATTR4_OWNER_GROUP) == 1,
              "owner and owner group sit in word 1");
/* Longest owner or owner-group value passed on. */
#define FIXPERMS_MAX_NAME 127u

/*
 * Checks that vals is exactly two XDR strings (length, bytes, padding) of
 * at most FIXPERMS_MAX_NAME bytes each: 0, 12 (too long) or 22.
 */
static int fixperms_check_values(const char *vals, u_int len)
{
    u_int off = 0;

    for (int i = 0; i < 2; i++) {
        if (len - off < 4)
            return EINVAL;
        uint64_t n = decode_charstream_to_inttype(vals + off, 4);
        if (n > FIXPERMS_MAX_NAME)
            return ENOMEM;
        off += 4;
        u_int padded = (u_int)((n + 3) & ~3u);
        if (len - off < padded)
            return EINVAL;
        off += padded;
    }
    return off == len ? 0 : EINVAL;
}

int nfs4_fixperms(nfs4_session_t *src, const char *src_filename, nfs4_session_t *dest,
                  const char *dest_filename)
{
    uint32_t val_array[2] = {0, NFS4_OWNERS_MASK_WORD1};
    uint32_t val_array_res[3] = {0, 0, 0};
    char attr_val_res[NFS4_GETATTR_MAXVALS];
    bitmap4 getattr_bitmap;
    fattr4 attr;
    attrlist4 vals;
    nfs4_pathcall_t pc;
    int error;

    if (src_filename == NULL || src == NULL || dest_filename == NULL || dest == NULL)
        return EINVAL;
    pathcall_init(&pc);
    memset(attr_val_res, 0, sizeof attr_val_res);

    getattr_bitmap.bitmap4_len = 2;
    getattr_bitmap.bitmap4_val = val_array;
    memset(&attr, 0, sizeof attr);
    attr.attrmask.bitmap4_val = val_array_res;
    attr.attr_vals.attrlist4_val = attr_val_res;
    error = nfs4_getattr(src, src_filename, &getattr_bitmap, &attr, 3);
    if (error != 0)
        goto out;
    /* Both attributes and nothing else: anything more would be sent on unexamined. */
    if (attr.attrmask.bitmap4_len != 2 || val_array_res[0] != 0 ||
        val_array_res[1] != NFS4_OWNERS_MASK_WORD1) {
        error = EINVAL;
        goto out;
    }
    error = fixperms_check_values(attr_val_res, attr.attr_vals.attrlist4_len);
    if (error != 0)
        goto out;

    error = pathcall_begin(&pc, dest, dest_filename, 0);
    if (error != 0)
        goto out;
    vals.attrlist4_len = attr.attr_vals.attrlist4_len;
    vals.attrlist4_val = attr_val_res;
    pathcall_add(&pc, encode_nfs4_setattr(pathcall_slot(&pc), &getattr_bitmap, &vals));
    error = pathcall_send(&pc, dest, "SETATTR");

out:
    pathcall_end(&pc);
    return error;
}
