/*
 * What the engine's files share and nothing outside them uses: the reading
 * of enumeration fields from the wire, the handle copy, the number helpers
 * of the client identity, and the compound machinery (the path request,
 * one call, tag and minor version). Private to src/nfs4.
 */
#ifndef NAS_NFS4_ENGINE_H
#define NAS_NFS4_ENGINE_H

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

/* One path-addressed request under construction; never copied (it points into itself). */
typedef struct nfs4_pathreq {
    char *file_path; /* private copy the LOOKUPs point into */
    char *level_ptr[NFS4_MAX_LEVEL];
    int level;
    nfs_argop4 *argarray;
    u_int num_ops;
    u_int own;                           /* index of the first operation after the path */
    char path_buf[NFS4_INLINE_PATH];     /* file_path when the path fits */
    nfs_argop4 ops_buf[NFS4_INLINE_OPS]; /* argarray when the operations fit */
} nfs4_pathreq_t;

/* How the path part of a request is built. */
enum {
    PATH_AT_ROOT = 1,   /* PUTROOTFH whatever the path's first byte */
    PATH_OPEN_LAST = 2, /* the last component is the caller's to open, not looked up */
};

/* A path-addressed COMPOUND for the length of one operation function. */
typedef struct nfs4_pathcall {
    nfs4_pathreq_t req;
    COMPOUND4args args;
    COMPOUND4res res;
} nfs4_pathcall_t;

/* Tag, minor version and operations of a request; false if the tag is missing. */
bool_t compound_set(COMPOUND4args *args, const char *tag, uint32_t minorversion,
                    nfs_argop4 *argarray, u_int num_ops);

/* Sends with retries and checks the reply; 0 or the error number. */
int compound_call(nfs4_session_t *session, COMPOUND4args *args, COMPOUND4res *res);

/* An empty call that pathcall_end may release, for functions with work before the path. */
void pathcall_init(nfs4_pathcall_t *pc);

/*
 * The prologue: an empty request and reply, and the path part built: copies
 * and splits path, allocates n_before + level + n_fixed zero-filled entries
 * (one fewer with PATH_OPEN_LAST, which needs a component), and fills, after
 * the caller's n_before entries, the path start (PUTROOTFH, or PUTFH of the
 * current directory for a relative path unless PATH_AT_ROOT) and the
 * LOOKUPs; pc->req.own is the index after them. n_fixed counts the path
 * start. Returns 0, ENOMEM (memory, or 50 or more components), EINVAL
 * (PATH_OPEN_LAST without a component) or EPROTO. pathcall_end releases the
 * call in every case.
 */
int pathcall_begin(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *path, u_int n_before,
                   u_int n_fixed, int flags);

/*
 * Tags, sends and checks the request; `built` is false when one of the
 * caller's own operations could not be encoded (EPROTO).
 */
int pathcall_send(nfs4_pathcall_t *pc, nfs4_session_t *session, const char *tag, bool_t built);

/* The request's entry i, and the reply's result i (valid after a successful send). */
nfs_argop4 *pathcall_op(nfs4_pathcall_t *pc, u_int i);
const nfs_resop4 *pathcall_result(const nfs4_pathcall_t *pc, u_int i);

/* The epilogue: the decoded reply, the operations and the path copy. */
void pathcall_end(nfs4_pathcall_t *pc);

#endif /* NAS_NFS4_ENGINE_H */
