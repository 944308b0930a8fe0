/*
 * NFSv4 client engine, the path primitives: the export's mount (its
 * handle), STATX (size, space used, reservation), RESVSPACE (SETATTR of the
 * reservation) and GETATTR of chosen attributes, each one path compound.
 */
#include "nfs4.h"

#include <errno.h>
#include <string.h>

#include "nfs4_attr.h"
#include "nfs4_engine.h"
#include "plugin_util.h"

// Each function here builds one request around a path: pathcall_begin starts it, pathcall_add
// appends operations, pathcall_send runs it and pathcall_find picks out a result to decode. Once
// pathcall_begin has been called, even if it failed, control must reach pathcall_end; the earlier
// argument checks return directly because nothing has been started by then. The mount stores its
// result in the session, while the attribute readers fill the caller's structure only after the
// reply has passed their checks. The size query and the reservation both overwrite the session's
// global bitmap buffer, so its contents do not survive from one call to the next.
int nfs4_do_mount(nfs4_session_t *session)
{
    synclient_session_t *plugin;
    nfs4_dirent_t *mount_dir = NULL;
    nfs4_pathcall_t pc;
    int error;

    if (session == NULL)
        return EINVAL;
    plugin = session->ns_session;
    PLUGIN_ASSERT(plugin);
    if (plugin->ps_rem_mount == NULL)
        return EPROTO;

    mount_dir = (nfs4_dirent_t *)plugin_zalloc(sizeof *mount_dir);
    if (mount_dir == NULL)
        return ENOMEM;
    /* The export is always resolved from the root, whatever its first byte. */
    error = pathcall_begin(&pc, session, plugin->ps_rem_mount, PATH_AT_ROOT);
    if (error == 0) {
        pathcall_add(&pc, encode_nfs4_getfh(pathcall_slot(&pc)));
        error = pathcall_send(&pc, session, "MOUNT");
    }
    if (error == 0 && !decode_nfs4_getfh(pathcall_find(&pc, OP_GETFH, 0), &mount_dir->nd_fh))
        error = ENOMEM;
    // The old mount entry is freed only once the new handle is decoded, so a failed remount leaves
    // the session with the mount it had. Clearing the local pointer passes ownership to the
    // session and keeps the cleanup below from freeing the stored entry.
    if (error == 0) {
        nfs4_free_dirent(session->ns_mount_dir);
        session->ns_mount_dir = mount_dir;
        mount_dir = NULL;
    }
    nfs4_free_dirent(mount_dir);
    pathcall_end(&pc);
    return error;
}

static const uint32_t statx_mask[3] = NFS4_STATX_MASK;
// Attribute values arrive packed in ascending attribute number, 32 numbers to a mask word. With
// one attribute in each word, the order size, space used, reservation is fixed, and the value
// offsets used below depend on it.
static_assert(NFS4_ATTR_WORD(FATTR4_SIZE) == 0 && NFS4_ATTR_WORD(FATTR4_SPACE_USED) == 1 &&
                  NFS4_ATTR_WORD(FATTR4_SPACE_RESERVE) == 2,
              "one attribute per mask word, in this order");

int nfs4_statx(nfs4_session_t *session, const char *filename, statx_args_t *statx)
{
    nfs4_pathcall_t pc;
    bitmap4 mask;
    const fattr4 *attrs;
    const char *vals;
    uint64_t reserved;
    int error;

    if (session == NULL || filename == NULL || statx == NULL)
        return EINVAL;
    error = pathcall_begin(&pc, session, filename, 0);
    if (error != 0)
        goto out;
    memcpy(session->global_bitmap_val, statx_mask, sizeof statx_mask);
    mask.bitmap4_len = 3;
    mask.bitmap4_val = session->global_bitmap_val;
    pathcall_add(&pc, encode_nfs4_getattr(pathcall_slot(&pc), &mask));
    error = pathcall_send(&pc, session, "XSTAT");
    if (error != 0)
        goto out;

    attrs = decode_nfs4_getattr(pathcall_find(&pc, OP_GETATTR, 0));
    // The exact length is required before any offset is used, so a reply that omits an attribute
    // or adds one is refused instead of being read at the wrong place.
    if (attrs == NULL || attrs->attr_vals.attrlist4_len != NFS4_STATX_VALS_LEN) {
        error = EPROTO;
        goto out;
    }
    vals = attrs->attr_vals.attrlist4_val;
    reserved = decode_charstream_to_inttype(vals + NFS4_STATX_RESERVED_OFF, 4);
    // The reservation is a four-byte XDR boolean, so 0 and 1 are accepted and 2 gives EPROTO. This
    // is tested before the first store, which leaves statx untouched on every error.
    if (reserved > 1) {
        error = EPROTO;
        goto out;
    }
    statx->stx_total_bytes = decode_charstream_to_inttype(vals + NFS4_STATX_SIZE_OFF, 8);
    statx->stx_alloced_bytes = decode_charstream_to_inttype(vals + NFS4_STATX_USED_OFF, 8);
    statx->stx_space_reserved = reserved;

out:
    pathcall_end(&pc);
    return error;
}

static const uint32_t spacereserve_mask[3] = NFS4_RESERVE_MASK;
static const char spacereserve_vals[4] = NFS4_RESERVE_VALS;

int nfs4_spacereserve(nfs4_session_t *session, const char *filename, uint32_t value)
{
    nfs4_pathcall_t pc;
    bitmap4 mask;
    attrlist4 vals;
    int error;

    (void)value; /* the plugin only ever reserves */
    if (session == NULL || filename == NULL)
        return EINVAL;
    error = pathcall_begin(&pc, session, filename, 0);
    if (error == 0) {
        memcpy(session->global_bitmap_val, spacereserve_mask, sizeof spacereserve_mask);
        memcpy(session->global_attrlist_val, spacereserve_vals, sizeof spacereserve_vals);
        mask.bitmap4_len = 3;
        mask.bitmap4_val = session->global_bitmap_val;
        // One XDR boolean fills four bytes, the size of the value array copied above; the mask
        // length counts 32-bit words instead.
        vals.attrlist4_len = 4;
        vals.attrlist4_val = session->global_attrlist_val;
        pathcall_add(&pc, encode_nfs4_setattr(pathcall_slot(&pc), &mask, &vals));
        error = pathcall_send(&pc, session, "SPACE_RESERVE");
    }
    pathcall_end(&pc);
    return error;
}

// The caller supplies both destination buffers: mask_capacity counts 32-bit words, and the value
// buffer must have room for NFS4_GETATTR_MAXVALS bytes, since no capacity is passed for it.
int nfs4_getattr(nfs4_session_t *session, const char *filename, const bitmap4 *bitmap, fattr4 *attr,
                 u_int mask_capacity)
{
    nfs4_pathcall_t pc;
    const fattr4 *attrs;
    u_int mask_len, vals_len;
    int error;

    if (session == NULL || filename == NULL || attr == NULL)
        return EINVAL;
    error = pathcall_begin(&pc, session, filename, 0);
    if (error != 0)
        goto out;
    pathcall_add(&pc, encode_nfs4_getfh(pathcall_slot(&pc)));
    pathcall_add(&pc, encode_nfs4_getattr(pathcall_slot(&pc), bitmap));
    error = pathcall_send(&pc, session, "GETATTR");
    if (error != 0)
        goto out;

    attrs = decode_nfs4_getattr(pathcall_find(&pc, OP_GETATTR, 0));
    if (attrs == NULL) {
        error = EPROTO;
        goto out;
    }
    /* Both lengths are checked before anything is copied. */
    mask_len = attrs->attrmask.bitmap4_len;
    vals_len = attrs->attr_vals.attrlist4_len;
    // A reply mask of 3 words against a capacity of 2 ends here with ENOMEM, and attr keeps its
    // old lengths and contents.
    if (mask_len > mask_capacity || vals_len > NFS4_GETATTR_MAXVALS) {
        error = ENOMEM;
        goto out;
    }
    // A null buffer is acceptable when its part of the reply is empty, so the pointers can be
    // judged only after the lengths are known.
    if ((mask_len > 0 && attr->attrmask.bitmap4_val == NULL) ||
        (vals_len > 0 && attr->attr_vals.attrlist4_val == NULL)) {
        error = EINVAL;
        goto out;
    }
    if (mask_len > 0)
        memcpy(attr->attrmask.bitmap4_val, attrs->attrmask.bitmap4_val,
               mask_len * sizeof(uint32_t));
    attr->attrmask.bitmap4_len = mask_len;
    if (vals_len > 0)
        memcpy(attr->attr_vals.attrlist4_val, attrs->attr_vals.attrlist4_val, vals_len);
    attr->attr_vals.attrlist4_len = vals_len;

out:
    pathcall_end(&pc);
    return error;
}
