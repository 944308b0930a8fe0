/*
 * What the engine's files share and nothing outside them uses: the reading
 * of enumeration fields from the wire, the handle copy, the open-owner name
 * and sequence numbers, and the compound machinery (operations appended,
 * the path call, one send and check, results found by operation). Private
 * to src/nfs4.
 */
#ifndef NAS_NFS4_ENGINE_H
#define NAS_NFS4_ENGINE_H

#include <errno.h>
#include <string.h>

#include "nfs4.h"

/*
 * The number in an enumeration field that the decoder filled from the wire.
 * The decoder stores any 32-bit value, which C++ may not load as the
 * enumeration type, so such fields are read as the integers they are.
 */
template <typename E> static inline int32_t wire_value(const E &field)
{
    static_assert(sizeof(E) == sizeof(int32_t), "XDR enumerations are 32-bit");
    int32_t value;
    memcpy(&value, &field, sizeof value);
    return value;
}

/*
 * A heap copy of a handle's bytes; never null on success, even for an
 * empty handle, so that "handle present" invariants hold whatever the
 * appliance sends. Null when memory is exhausted.
 */
char *copy_fh_bytes(const nfs_fh4 *src);

/* A fresh open-owner name in session->owner_string: a decimal number of its own. */
void nfs4_make_owner_string(nfs4_session_t *session);

/*
 * The sequence number the next OPEN, OPEN_CONFIRM or CLOSE (`op`) of
 * session's open owner carries; cur_seqid moves on by nfs4_next_seqid as
 * if the operation is answered NFS4_OK. A number counts as used from when
 * it is sent: a reply showing it was not (an NFS4ERR_DELAY before the
 * operation) lets the retry send it again (nfs4_prepare_retry_compound).
 */
seqid4 nfs4_seqid_take(nfs4_session_t *session, nfs_opnum4 op);

/*
 * Requests of ordinary size are built in place, without a heap copy of the
 * path or a heap operation array; longer ones fall back to the heap.
 */
#define NFS4_INLINE_PATH 256
#define NFS4_INLINE_OPS  10
/* The most operations a request holds: the longest path and the operations around it. */
#define NFS4_MAX_OPS (NFS4_MAX_LEVEL + NFS4_INLINE_OPS)

/*
 * A request's operations, appended in order: oplist_slot gives the next
 * entry, a builder fills it and returns the slots it filled,
 * and oplist_add counts them. The first failure stays in `error` and the
 * request is then never sent: a builder that filled nothing (EPROTO), an
 * array that is full and may not grow (EPROTO) or could not (ENOMEM).
 */
typedef struct nfs4_oplist {
    nfs_argop4 *ops; /* the request's array */
    u_int len;       /* entries filled */
    u_int cap;       /* entries of ops */
    bool_t may_grow; /* when full, ops moves to a heap array of NFS4_MAX_OPS entries */
    bool_t owned;    /* ops is that heap array (oplist_free releases it) */
    int error;       /* 0, or the first failure */
} nfs4_oplist_t;

/* An empty list over the caller's `cap` entries of ops. */
void oplist_init(nfs4_oplist_t *list, nfs_argop4 *ops, u_int cap, bool_t may_grow);

/* The next entry once ops is full: a heap array when it may grow, else null (error set). */
nfs_argop4 *oplist_grow(nfs4_oplist_t *list);

/*
 * The next entry; null once the list has failed or is full. Its bytes are
 * whatever the array held: every builder writes the whole of its
 * operation's arguments, so nothing is cleared on the way.
 */
static inline nfs_argop4 *oplist_slot(nfs4_oplist_t *list)
{
    if (list->error != 0)
        return NULL;
    return list->len < list->cap ? &list->ops[list->len] : oplist_grow(list);
}

/* Counts the `filled` slots a builder returned; none is a failure (EPROTO). */
static inline void oplist_add(nfs4_oplist_t *list, u_int filled)
{
    if (filled == 0 && list->error == 0)
        list->error = EPROTO;
    list->len += filled;
}

/* Releases the heap array, if the list grew into one. */
void oplist_free(nfs4_oplist_t *list);

/*
 * Tags the request of ops, sends it with retries (nfs4_send_compound) and
 * checks the reply (nfs4_parse_compound_reply). Returns 0, the list's own
 * failure (nothing sent), EPROTO (no tag) or the sending or reply check's
 * error. The caller releases res with xdr_free in every case.
 */
int compound_send(nfs4_session_t *session, const char *tag, uint32_t minorversion,
                  const nfs4_oplist_t *ops, COMPOUND4args *args, COMPOUND4res *res);

/*
 * The result of the request's `nth` (0: the first) operation `op`: the
 * reply's entry at that operation's index when the reply has one there of
 * the same operation, else null. After a successful check every operation
 * has its result, so callers name what they read, not where it sits.
 */
static inline const nfs_resop4 *nfs4_find_result(const COMPOUND4args *args, const COMPOUND4res *res,
                                                 nfs_opnum4 op, u_int nth)
{
    for (u_int i = 0; i < args->argarray.argarray_len; i++) {
        if (args->argarray.argarray_val[i].argop != op || nth-- > 0)
            continue;
        if (i >= res->resarray.resarray_len || res->resarray.resarray_val == NULL ||
            wire_value(res->resarray.resarray_val[i].resop) != op)
            return NULL;
        return &res->resarray.resarray_val[i];
    }
    return NULL;
}

/* How the path part of a request is built. */
enum {
    PATH_AT_ROOT = 1,   /* PUTROOTFH whatever the path's first byte */
    PATH_OPEN_LAST = 2, /* the last component is the caller's to open, not looked up */
};

/*
 * A path-addressed COMPOUND for the length of one operation function:
 * operations appended before and after the path part, the private path
 * copy the LOOKUPs point into, the request and its reply. Never copied (it
 * points into itself).
 */
typedef struct nfs4_pathcall {
    nfs4_oplist_t ops;
    char *file_path; /* private copy of the path, split in place */
    char *level_ptr[NFS4_MAX_LEVEL];
    int level;
    COMPOUND4args args;
    COMPOUND4res res;
    char path_buf[NFS4_INLINE_PATH];     /* file_path when the path fits */
    nfs_argop4 ops_buf[NFS4_INLINE_OPS]; /* ops.ops while the operations fit */
} nfs4_pathcall_t;

/* An empty call, which pathcall_end may release. */
void pathcall_init(nfs4_pathcall_t *pc);

/*
 * Copies and splits path and appends the path part: PUTROOTFH (or PUTFH of
 * the current directory for a relative path, unless PATH_AT_ROOT), then a
 * LOOKUP per component (all but the last with PATH_OPEN_LAST, which needs
 * one: pathcall_last_name). Returns 0, ENOMEM (memory, or 50 or more
 * components), EINVAL (PATH_OPEN_LAST without a component) or EPROTO.
 */
int pathcall_path(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *path, int flags);

/* pathcall_init, then pathcall_path: a request that starts with its path. */
int pathcall_begin(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *path, int flags);

/* The path's last component. REQUIRES: pathcall_path succeeded with PATH_OPEN_LAST. */
static inline const char *pathcall_last_name(const nfs4_pathcall_t *pc)
{
    return pc->level_ptr[pc->level - 1];
}

/* The next operation's entry, and the count of what a builder filled there (oplist_*). */
static inline nfs_argop4 *pathcall_slot(nfs4_pathcall_t *pc)
{
    return oplist_slot(&pc->ops);
}

static inline void pathcall_add(nfs4_pathcall_t *pc, u_int filled)
{
    oplist_add(&pc->ops, filled);
}

/* Tags, sends and checks the request (compound_send, minor version 0). */
static inline int pathcall_send(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *tag)
{
    return compound_send(session, tag, 0, &pc->ops, &pc->args, &pc->res);
}

/* The reply's result of the request's nth operation op (nfs4_find_result). */
static inline const nfs_resop4 *pathcall_find(const nfs4_pathcall_t *pc, nfs_opnum4 op, u_int nth)
{
    return nfs4_find_result(&pc->args, &pc->res, op, nth);
}

/* The epilogue: the decoded reply, the operations and the path copy. */
void pathcall_end(nfs4_pathcall_t *pc);

#endif /* NAS_NFS4_ENGINE_H */
