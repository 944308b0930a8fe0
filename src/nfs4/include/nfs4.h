/*
 * NFSv4 client engine: the protocol session of one connection to the
 * appliance and the operations that build, send and check COMPOUNDs on it.
 * Everything here is internal to the plugin (hidden visibility).
 */
#ifndef NAS_NFS4_H
#define NAS_NFS4_H

#include <rpc/rpc.h>
#include <stdint.h>

#include "nfs4_codec.h"
#include "nfs4_prot.h"
#include "nfs4_prot_clnt.h"
#include "sync_client_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "No socket" in the descriptor fields; 0 is a valid descriptor. */
#define NFS4_NO_FD (-1)

/* A path is split into at most NFS4_MAX_LEVEL - 1 components. */
#define NFS4_MAX_LEVEL 50

/* Capacity of the caller's value buffer of nfs4_getattr. */
#define NFS4_GETATTR_MAXVALS 256

/* Size of the client name field, NUL included. */
#define NFS4_CLNT_NAME_SIZE 512

/* Size of the open-owner name field, NUL included. */
#define NFS4_OWNER_STRING_SIZE 40

/* The appliance's port; every connection dials it. */
#define NFS4_PORT 2049

typedef enum nfs4_asyncstate {
    ASYNC_INVALID = 0,
    ASYNC_IN_PROGRESS = 1,
    ASYNC_DONE = 2,
    ASYNC_FAILED = 3
} nfs4_asyncstate_t;

/* A cached directory entry; owns its handle bytes and its name. */
typedef struct nfs4_dirent {
    nfs_fh4 nd_fh;           /* heap bytes, or length 0 and null */
    char *nd_name;           /* heap copy, or null */
    fattr4 nd_attr;          /* never filled */
    nfs_ftype4 nd_file_type; /* never set */
} nfs4_dirent_t;

/* An asynchronous copy running on the appliance into this session. */
typedef struct nfs4_asyncinfo {
    nfs4_asyncstate_t na_state; /* ASYNC_IN_PROGRESS once filled */
    nfsstat4 na_error_status;   /* stays NFS4_OK */
    nfs_fh4 na_fh;              /* destination handle, heap bytes while attached */
    nfs_opnum4 na_op;           /* OP_COPY */
    stateid4 na_stateid;        /* the copy's stateid from the COPY result */
} nfs4_asyncinfo_t;

/*
 * The protocol session: the whole client state of one connection. Used by
 * one thread at a time (the holder of the datastore session's ID); no lock.
 */
typedef struct nfs4_session {
    clientid4 clnt_id;                         /* from the last folded SETCLIENTID reply */
    verifier4 clnt_verifier;                   /* its confirm verifier */
    seqid4 cur_seqid;                          /* next open-owner sequence number */
    nfs4_dirent_t *ns_mount_dir;               /* owned, never null: the export's root */
    nfs4_dirent_t *ns_cur_dir;                 /* owned, never null: start of relative paths */
    nfs4_dirent_t *ns_cur_file;                /* owned, never null: kept by reply folding */
    nfs4_asyncinfo_t *ns_async;                /* owned, null when no copy is attached */
    struct nfs4_session *ns_next;              /* unused link, stays null */
    synclient_session_t *ns_session;           /* owning datastore session, not owned */
    CLIENT *ns_clnt;                           /* owned RPC client with its credentials, or null */
    int ns_cl_fd;                              /* owned connected socket, or NFS4_NO_FD */
    SVCXPRT *ns_xprt;                          /* unused, stays null */
    rpcprog_t ns_callback_prog;                /* stays 0; sent in SETCLIENTID */
    int32_t ns_callback_fd;                    /* unused, stays NFS4_NO_FD */
    uint32_t global_bitmap_val[3];             /* scratch mask of fixed-mask requests */
    char global_attrlist_val[4];               /* scratch values of fixed-mask requests */
    char owner_string[NFS4_OWNER_STRING_SIZE]; /* open-owner name */
    char ns_clnt_name[NFS4_CLNT_NAME_SIZE];    /* client name of SETCLIENTID */
    uint32_t netloc_len;                       /* entries in netloc_info */
    netloc4 *netloc_info;                      /* owned server-location list, or null */
    uint64_t last_report_offset;               /* bytes copied at the last progress report */
    uint32_t last_report_below;                /* polls in a row below last_report_offset */
    uint64_t ns_paused_sec;                    /* seconds of pauses asked for this session */
} nfs4_session_t;

/* ---- Protocol session records ---------------------------------------- */

/*
 * A new protocol session: all fields zero except the three directory
 * entries (new, empty) and the two descriptors (NFS4_NO_FD). Null when
 * memory is exhausted; nothing is left allocated then. The caller sets
 * ns_session and releases the record with nfs4_free_session.
 */
nfs4_session_t *get_new_nfs4_session(void);

/*
 * Releases everything the session owns, in this order: the three
 * directory entries, the attached copy record, the connection
 * (nfs4_destroy_client) and the server-location list; then the record.
 * Sends nothing. Accepts null and a session in any stage.
 */
void nfs4_free_session(nfs4_session_t *nps);

/* A new zero-filled copy record (ASYNC_INVALID), or null. */
nfs4_asyncinfo_t *get_new_async(void);

/* Attaches async_info to dest_session. REQUIRES: none attached. */
void insert_async(nfs4_session_t *dest_session, nfs4_asyncinfo_t *async_info);

/*
 * Releases the attached copy record and its handle bytes; ns_async
 * becomes null. REQUIRES: a record attached, its handle bytes allocated.
 */
void free_async(nfs4_session_t *dest_session);

/*
 * Releases the server-location list of dest, whose first count entries
 * are complete (count <= 0 frees no entry), then the array; netloc_len
 * becomes 0 and netloc_info null. REQUIRES: count <= netloc_len.
 */
void netloc_iter_free(nfs4_session_t *dest, int count);

/* Frees a directory entry with its name and handle bytes; accepts null. */
void nfs4_free_dirent(nfs4_dirent_t *dirent);

/* ---- Compound engine -------------------------------------------------- */

/*
 * Splits path in place at every "/" (each becomes a NUL), skipping empty
 * and "." components, storing a pointer to each component in pathv.
 * Returns the number of components, or -1 as soon as max_level
 * components are found (so at most max_level - 1 are accepted).
 * REQUIRES: pathv holds max_level pointers.
 */
int num_levels(char *path, char **pathv, int max_level);

/* The RPC status s as an error number: s << 16. */
int translate_rpc_error(enum clnt_stat status);

/*
 * Single-operation builders: each fills exactly the argument slot it is
 * given, writes nothing else, and returns the slots it filled: 1, or 0
 * only when a target it needs is null. Names, handles and masks are
 * pointed to, not copied: they must outlive the request.
 * encode_nfs4_utf8string (and encode_netaddr4 below) fill a field, not a
 * slot: true, or false when a target is null.
 */
bool_t encode_nfs4_utf8string(utf8string *target, const char *value);
u_int encode_nfs4_void(nfs_argop4 *argop, nfs_opnum4 op);
u_int encode_nfs4_putrootfh(nfs_argop4 *argop);
u_int encode_nfs4_getfh(nfs_argop4 *argop);
u_int encode_nfs4_savefh(nfs_argop4 *argop);
u_int encode_nfs4_putfh(nfs_argop4 *argop, const nfs_fh4 *fh);
u_int encode_nfs4_lookup(nfs_argop4 *argop, const char *name);
u_int encode_nfs4_getattr(nfs_argop4 *argop, const bitmap4 *bitmap);
/* SETATTR with the all-zero stateid and the given mask and values. */
u_int encode_nfs4_setattr(nfs_argop4 *argop, const bitmap4 *mask, const attrlist4 *vals);
/*
 * SETCLIENTID: verifier, client name (id), callback program and
 * identifier, and the callback location (netid, universal address).
 */
u_int encode_nfs4_setclientid(nfs_argop4 *argop, const verifier4 verifier, const char *clnt_name,
                              uint32_t cb_program, const char *netid, const char *univ_addr);
u_int encode_nfs4_setclientid_confirm(nfs_argop4 *argop, clientid4 clientid,
                                      const verifier4 confirm);

/*
 * The clone's builders. encode_nfs4_open writes OPEN with `seqid`, share
 * access read and deny none, the owner (clientid and the name `owner`),
 * OPEN4_CREATE with `mode` and the create attributes `createattrs`, and
 * CLAIM_NULL of name; owner, the attributes' words and bytes and name are
 * pointed to. encode_nfs4_open_confirm writes OPEN_CONFIRM of open_stateid
 * with `seqid`. encode_nfs4_copy sets ca_source_server only when servers is
 * non-null; dest_name may be null (ca_destination stays empty).
 */
u_int encode_nfs4_open(nfs_argop4 *argop, clientid4 clientid, const char *name, seqid4 seqid,
                       createmode4 mode, const char *owner, const fattr4 *createattrs);
u_int encode_nfs4_open_confirm(nfs_argop4 *argop, const stateid4 *open_stateid, seqid4 seqid);
u_int encode_nfs4_delegreturn(nfs_argop4 *argop, const stateid4 *deleg_stateid);
u_int encode_nfs4_close(nfs_argop4 *argop, const stateid4 *open_stateid, seqid4 seqid);
u_int encode_nfs4_renew(nfs_argop4 *argop, clientid4 clientid);
u_int encode_nfs4_copy(nfs_argop4 *argop, offset4 src_offset, offset4 dst_offset, length4 count,
                       uint32_t flags, const char *dest_name, netloc4 *servers, u_int nservers);
bool_t encode_netaddr4(netaddr4 *addr, const char *netid, const char *univ_addr);
u_int encode_nfs4_copynotify(nfs_argop4 *argop, netloc_type4 type, const char *netid,
                             const char *univ_addr);
u_int encode_nfs4_copyrevoke(nfs_argop4 *argop, netloc_type4 type, const char *netid,
                             const char *univ_addr);
u_int encode_nfs4_copystatus(nfs_argop4 *argop, const stateid4 *stateid);
u_int encode_nfs4_copyabort(nfs_argop4 *argop, const stateid4 *stateid);

/*
 * decode_nfs4_open: for an OPEN result with status 0, the open stateid,
 * whether confirmation is asked (rflags OPEN4_RESULT_CONFIRM) and a read
 * delegation's stateid; with another status all four outputs are zero.
 * False (a malformed reply) for a delegation other than none or read.
 * decode_nfs4_open_confirm: the confirmed stateid of a result with status
 * 0, else zero. decode_nfs4_copy: false when the COPY result's own status
 * is not NFS4_OK; else *is_sync tells an empty cr_callback_id, and
 * *stateid holds the copy's stateid otherwise (*bytes is never written:
 * the OK arm carries no count). decode_nfs4_copystatus: false when the
 * result's status is not NFS4_OK or the completion status is no nfsstat4
 * value; else *bytes_copied, and *copy_done = 1 with *complete_stat when
 * the copy has ended. Nothing is written on false.
 */
bool_t decode_nfs4_open(const nfs_resop4 *res, stateid4 *open_stateid, stateid4 *deleg_stateid,
                        bool_t *deleg_grant, bool_t *confirm_needed);
bool_t decode_nfs4_open_confirm(const nfs_resop4 *res, stateid4 *confirmed);
bool_t decode_nfs4_copy(const nfs_resop4 *res, stateid4 *stateid, length4 *bytes, bool_t *is_sync);
bool_t decode_nfs4_copystatus(const nfs_resop4 *res, length4 *bytes_copied, bool_t *copy_done,
                              nfsstat4 *complete_stat);
/*
 * decode_netloc4: deep copies count locations of src into target (names
 * and URLs NUL-terminated, both address strings duplicated), counting the
 * complete ones in *done so that a failure can release them. False when
 * memory is exhausted (a half-copied address is released at once).
 * decode_nfs4_copynotify: replaces dest's server-location list with a copy
 * of the COPY_NOTIFY result's; false when memory is exhausted, which
 * leaves dest with an empty list. REQUIRES: a COPY_NOTIFY result with
 * status NFS4_OK.
 */
bool_t decode_netloc4(netloc4 *target, u_int *done, const netloc4 *src, u_int count);
bool_t decode_nfs4_copynotify(nfs4_session_t *dest, const nfs_resop4 *res);

/* True when status is NFS4_OK or a defined nfsstat4 error value. */
bool_t nfs4_status_defined(int32_t status);

/*
 * Single-result readers.
 * decode_nfs4_getfh: true when res is a GETFH result with status 0; fh
 * gets a fresh heap copy of the handle (the caller frees fh->nfs_fh4_val
 * with plugin_free). False otherwise or when the copy cannot be made;
 * fh is then unchanged.
 */
bool_t decode_nfs4_getfh(const nfs_resop4 *res, nfs_fh4 *fh);
/*
 * decode_nfs4_getattr: the attributes of a GETATTR result with status 0
 * (pointing into the reply), or null for anything else.
 */
const fattr4 *decode_nfs4_getattr(const nfs_resop4 *res);
/*
 * decode_nfs4_setclientid: true when res is a SETCLIENTID result with
 * status 0; copies the client ID and the confirm verifier.
 */
bool_t decode_nfs4_setclientid(const nfs_resop4 *res, clientid4 *clientid, verifier4 confirm);

/*
 * dst gets src's length and a fresh heap copy of the bytes followed by a
 * NUL (freed with plugin_free). False when either is null or the copy
 * cannot be made.
 */
bool_t copy_nfs4_utf8string(utf8string *dst, const utf8string *src);

/* The value pointer of s (as a LOOKUP argument stores it). */
char *decode_nfs4_utf8string(const utf8string *s);

/*
 * One COMPOUND call on the session's RPC client, bounded as a whole by the
 * call time-out.
 * Returns 0 when a reply was decoded into res, else the translated RPC
 * status. res must be zero-filled; the caller releases it with xdr_free
 * in any case (it may hold part of a reply after a failure).
 */
int nfs4_send_compound_once(nfs4_session_t *session, COMPOUND4args *args, COMPOUND4res *res);

/*
 * Pauses for `seconds` through gPlugin_sleep on behalf of session and adds
 * them to its ns_paused_sec: the one clock by which a clone judges how
 * long its copy has gone without progress. Accepts a null session (pauses
 * only).
 */
void nfs4_pause(nfs4_session_t *session, unsigned int seconds);

/*
 * Sends with the retry schedule: while the reply's status is
 * NFS4ERR_DELAY, pauses 5, 10, 15, 20 s (nfs4_pause), releases
 * the reply, renumbers (nfs4_prepare_retry_compound) and sends again; at
 * most five tries. Returns EINVAL for a null argument, the translated RPC
 * status when a call fails, else 0 whatever the reply's status.
 * REQUIRES: args stays valid and unchanged (but for the renumbering);
 * res zero-filled; the caller releases res with xdr_free.
 */
int nfs4_send_compound(nfs4_session_t *session, COMPOUND4args *args, COMPOUND4res *res);

/* nfs4_next_seqid's status for an operation the reply did not reach. */
#define NFS4_SEQID_UNREACHED (-1)

/*
 * The open-owner sequence rule: the owner's next number after operation
 * `op`, which carried `seqid`, was answered with `status` (an nfsstat4, or
 * NFS4_SEQID_UNREACHED). seqid + 1 when op is OPEN, OPEN_CONFIRM or CLOSE
 * and the status uses the number up: every status does (NFS4ERR_DELAY at
 * the operation too) but STALE_CLIENTID, STALE_STATEID, BAD_STATEID,
 * BAD_SEQID, BADXDR, RESOURCE, NOFILEHANDLE and MOVED (RFC 7530 section
 * 9.1.7). Else seqid.
 */
seqid4 nfs4_next_seqid(seqid4 seqid, int32_t op, int32_t status);

/*
 * Before a retry: the first OPEN, OPEN_CONFIRM or CLOSE of args takes the
 * next number (session->cur_seqid, which advances) when the NFS4ERR_DELAY
 * reply of `reached` results used its number up by nfs4_next_seqid: the
 * reply's last result is the delayed operation, those before it were
 * performed, those after it never reached and keep their number. An array
 * without one is left unchanged.
 */
void nfs4_prepare_retry_compound(nfs4_session_t *session, COMPOUND4args *args, u_int reached);

/*
 * Checks a reply against its request, in this order: its shape (no more
 * results than operations, as many when the status is NFS4_OK, each
 * result of its operation's number, every number one the unions carry),
 * else EPROTO; then the COMPOUND status, which is returned as the error
 * number (EPROTO instead when it is no nfsstat4 value); then folds each
 * result into the session (current file's handle and name, client ID and
 * verifier), where GETFH, SETCLIENTID or SETCLIENTID_CONFIRM failing
 * under NFS4_OK, and exhausted memory, give EPROTO. Returns true when the
 * reply is acceptable; on false *error holds the error number (EINVAL for a
 * null argument), never 0. *error is not written on success. What was
 * folded before a failure stays.
 */
bool_t nfs4_parse_compound_reply(COMPOUND4res *res, COMPOUND4args *args, nfs4_session_t *session,
                                 int *error);

/* ---- Connection and client identity ------------------------------------ */

/*
 * Resolves rem_ip (host name, IPv4 or IPv6 text), connects TCP to port
 * 2049 of the first of its addresses that accepts, tried in the
 * resolver's order within one gPlugin_rpc_timeout_sec deadline
 * (nfs4_transport_connect), creates the plugin's RPC client for
 * prognum/version on the socket (nfs4_transport_create), calls NULL and
 * installs AUTH_UNIX credentials. Returns 0 (ns_cl_fd and ns_clnt set),
 * EINVAL (null argument or unresolvable name), EAGAIN (temporary
 * resolution failure), the errno of the last attempt's socket or connect
 * (ETIMEDOUT when the connect time-out passes; nothing left), EPROTO (no
 * client or credentials) or the NULL call's RPC status << 16 (the last two
 * leave the socket in ns_cl_fd, ns_clnt null).
 * REQUIRES: nps has no connection yet.
 */
int nfs4_create_client(nfs4_session_t *nps, const char *rem_ip, rpcprog_t prognum,
                       rpcvers_t version);

/*
 * Destroys the RPC client with its credentials, then closes the socket
 * (when one is recorded; the client never closes it); both fields return
 * to "none". Sends nothing.
 */
void nfs4_destroy_client(nfs4_session_t *nps);

/*
 * Establishes a new client ID: SETCLIENTID with a fresh client name and
 * verifier, then SETCLIENTID_CONFIRM. Returns 0 (ns_clnt_name, clnt_id,
 * clnt_verifier set), EINVAL (null session or no RPC client or datastore
 * session), EPROTO, EAFNOSUPPORT, ENOMEM, an errno of getsockname/inet_ntop, the sending
 * error or the reply check's error. ns_clnt_name is written before
 * anything is sent.
 */
int nfs4_setupclient(nfs4_session_t *session);

/*
 * Pieces of the SETCLIENTID arguments, exposed for the tests.
 * nfs4_make_verifier: the last 7 decimal digits of now followed by a NUL
 * (the whole text and zero fill when shorter).
 * nfs4_make_clnt_name: writes "TEVRIN_PLUGIN@<local>,<rand hex>,<pid hex>,
 * <plugin pointer>-><rem_ip>" into session->ns_clnt_name, cut at 511
 * characters. REQUIRES: session and its ns_session.
 * nfs4_callback_netid: "tcp6" when local_addr contains ':', else "tcp".
 * nfs4_make_univ_address: *out = "<addr>.0.0" (heap, plugin_free);
 * ENOMEM when memory is exhausted.
 */
void nfs4_make_verifier(verifier4 verifier, uint64_t now);
void nfs4_make_clnt_name(nfs4_session_t *session, const char *local_addr, unsigned int rand_num,
                         unsigned int pid);
const char *nfs4_callback_netid(const char *local_addr);
int nfs4_make_univ_address(char **out, const char *addr);

/* ---- Export mount and attribute operations ----------------------------- */

/*
 * Resolves the export path (ps_rem_mount of ns_session) to its handle:
 * PUTROOTFH, LOOKUPs, GETFH, tag "MOUNT". Returns 0 with ns_mount_dir
 * replaced by an entry holding a heap copy of the handle (the previous
 * entry released); EINVAL for a null session; EPROTO when there is no export
 * path; ENOMEM; the sending or reply check's error. On failure ns_mount_dir
 * keeps its previous entry. REQUIRES: ns_session set.
 */
int nfs4_do_mount(nfs4_session_t *session);

/*
 * Reads size, space used and space reservation of filename (an appliance
 * path): tag "XSTAT". Returns 0 with the three stx_ fields of statx set;
 * EINVAL, ENOMEM, EPROTO (malformed attribute reply) or the sending or reply check's
 * error, with statx untouched.
 */
int nfs4_statx(nfs4_session_t *session, const char *filename, statx_args_t *statx);

/*
 * Sets the space-reservation attribute of filename to true: SETATTR with
 * the zero stateid, tag "SPACE_RESERVE". value does not change the
 * request. Returns 0, EINVAL, ENOMEM or the sending or reply check's error.
 */
int nfs4_spacereserve(nfs4_session_t *session, const char *filename, uint32_t value);

/*
 * Reads the attributes named by bitmap of filename: GETFH, GETATTR, tag
 * "GETATTR". The caller points attr->attrmask.bitmap4_val at a buffer of
 * mask_capacity words and attr->attr_vals.attrlist4_val at one of
 * NFS4_GETATTR_MAXVALS bytes. Returns 0 with both lengths set and both
 * buffers filled; EINVAL (null session, path or attr), EPROTO (no mask, or a
 * malformed attribute reply), ENOMEM (memory, too many components, or a
 * reply mask longer than mask_capacity or values longer than
 * NFS4_GETATTR_MAXVALS), or the sending or reply check's error. On
 * failure the caller's buffers and lengths are untouched.
 */
int nfs4_getattr(nfs4_session_t *session, const char *filename, const bitmap4 *bitmap, fattr4 *attr,
                 u_int mask_capacity);

/* ---- Clone: notification, destination open, copy, status, fix-up ------ */

/*
 * The destination location a source appliance is told about: the numeric
 * address of dest's appliance (the host's text when it is numeric, less
 * any "%zone"; otherwise the address dest's socket is connected to) as a
 * universal address with port 0, and its netid. Worked out once per clone,
 * while the connection is known to be up, so that COPY_REVOKE names what
 * COPY_NOTIFY named even after that connection has died.
 */
#define NFS4_ADDR_TEXT_SIZE 64
typedef struct nfs4_dest_loc {
    const char *dl_netid;                   /* "tcp" or "tcp6", static */
    char dl_uaddr[NFS4_ADDR_TEXT_SIZE + 8]; /* "<address>.0.0" */
} nfs4_dest_loc_t;

/*
 * Fills *loc for dest. Returns 0, EINVAL (no session, datastore session,
 * address or loc), EAFNOSUPPORT (connected to neither family), or the
 * errno of getpeername/inet_ntop; *loc is unusable on failure.
 */
int nfs4_dest_location(nfs4_session_t *dest, nfs4_dest_loc_t *loc);

/*
 * Tells the source appliance (on src) to expect a copy of filename to the
 * appliance at loc: PUTROOTFH/PUTFH, LOOKUPs, GETFH, COPY_NOTIFY, tag
 * "COPY_NOTIFY". Returns 0 with *src_fh a new heap copy of the source
 * handle (the caller frees it, also on failure when it is set) and dest's
 * server-location list replaced by the reply's; EINVAL (no loc), ENOMEM,
 * EPROTO (a COPY_NOTIFY result failing under NFS4_OK), or the sending or
 * reply check's error. A failure after the appliance granted the notice
 * (memory for the handle or the list, or to fold the reply) withdraws it
 * first, so that a failed call leaves no grant the caller must revoke.
 */
int nfs4_copynotify(nfs4_session_t *src, const char *filename, nfs4_session_t *dest,
                    const nfs4_dest_loc_t *loc, nfs_fh4 *src_fh);

/*
 * Withdraws that notice: the same compound with COPY_REVOKE, tag
 * "COPY_REVOKE", naming loc (the very location the notice named).
 */
int nfs4_copyrevoke(nfs4_session_t *src, const char *filename, const nfs4_dest_loc_t *loc);

/*
 * Creates the destination file and leaves it closed: PRE_COPY_STEP1
 * (OPEN of the last component, GETFH), PRE_COPY_STEP1.5 (OPEN_CONFIRM,
 * when asked) and PRE_COPY_STEP2 (DELEGRETURN when a read delegation was
 * granted, CLOSE). NFS4ERR_SHARE_DENIED from any of them counts as
 * success. Returns 0, EINVAL (a missing argument, or a path without a
 * component), ENOMEM, EPROTO, EEXIST (a guarded create of an existing file) or the
 * sending or reply check's error.
 */
int nfs4_pre_copy(nfs4_session_t *dest_session, const char *dst_path, int copy_flags);

/*
 * The pre-copy step, then COPY (tag "COPY": RENEW, PUTFH src_fh, SAVEFH,
 * the destination path, COPY from dest's server-location list, GETFH).
 * Returns 0 when the copy is done (ns_async null) or runs in the
 * background (ns_async attached with the destination handle and the
 * copy's stateid); else the first error. The server-location list is
 * released once the COPY is built (or its building failed).
 * REQUIRES: no copy record attached to dest_session.
 */
int nfs4_copy(nfs4_session_t *dest_session, const char *dst_path, nfs4_session_t *src_session,
              nfs_fh4 *src_fh, int copy_flags);

/*
 * Polls the attached background copy: PUTFH, COPY_STATUS, tag
 * "COPY_STATUS". Returns 0 with *bytes_copied set, and *copy_done = 1 and
 * *csr_complete_stat set once it has ended; EINVAL (no session or no copy
 * attached), ENOMEM, EPROTO (a malformed status result) or the sending or reply
 * check's error, with the outputs untouched.
 */
int nfs4_copystatus(nfs4_session_t *dest_session, length4 *bytes_copied, bool_t *copy_done,
                    nfsstat4 *csr_complete_stat);

/* Stops the attached background copy: PUTFH, COPY_ABORT, tag "COPY_ABORT". */
int nfs4_copyabort(nfs4_session_t *dest_session);

/*
 * Gives dest_filename on dest the owner and owner group of src_filename
 * on src, the bytes exactly as read (GETATTR on src, then SETATTR with tag
 * "SETATTR" on dest). Returns 0; EINVAL (a missing argument, a reply mask
 * other than exactly both attributes, or values that are not exactly the
 * two strings they declare; nothing is sent to dest); ENOMEM (memory, or an
 * owner or group longer than 127 bytes); or the error of either compound.
 */
int nfs4_fixperms(nfs4_session_t *src, const char *src_filename, nfs4_session_t *dest,
                  const char *dest_filename);

#ifdef __cplusplus
}
#endif

#endif /* NAS_NFS4_H */
