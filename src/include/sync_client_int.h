/*
 * The session registry's records: the datastore session and its states, the
 * command codes and the three command argument records, protocol handler and
 * command-table rows, the session list and the registry's operations.
 */
#ifndef SYNC_CLIENT_INT_H
#define SYNC_CLIENT_INT_H

#include <pthread.h>
#include <stdint.h>

#include <rpc/types.h>

#include "vixDiskLibNasPlugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* clang's thread-safety analysis; nothing under other compilers. */
#if defined(__clang__)
#define PLUGIN_TSA(x) __attribute__((x))
#else
#define PLUGIN_TSA(x)
#endif
#define PLUGIN_CAPABILITY(name)  PLUGIN_TSA(capability(name))
#define PLUGIN_GUARDED_BY(m)     PLUGIN_TSA(guarded_by(m))
#define PLUGIN_ACQUIRE(m)        PLUGIN_TSA(acquire_capability(m))
#define PLUGIN_RELEASE(m)        PLUGIN_TSA(release_capability(m))
#define PLUGIN_ACQUIRE_SHARED(m) PLUGIN_TSA(acquire_shared_capability(m))
#define PLUGIN_RELEASE_SHARED(m) PLUGIN_TSA(release_shared_capability(m))
#define PLUGIN_REQUIRES(m)       PLUGIN_TSA(requires_capability(m))
#define PLUGIN_EXCLUDES(m)       PLUGIN_TSA(locks_excluded(m))
#define PLUGIN_NO_TSA            PLUGIN_TSA(no_thread_safety_analysis)

/* Stored in the 32-bit ps_state. */
typedef enum plugin_state {
    PLUGIN_INIT = 0,      /* allocated or being initialised; not usable */
    PLUGIN_CAN_MOUNT = 1, /* connected; the export is not resolved yet */
    PLUGIN_CAN_EXEC = 2,  /* export resolved; commands may run */
    PLUGIN_INVALID = 3    /* no operation enters it: a broken invariant */
} plugin_state;

/*
 * The list lock: process-wide, non-recursive, statically initialised, a leaf.
 * A reader-writer lock: ID lookups share it, so that primitives on different
 * sessions never wait for one another; changes to the list and the report at
 * the last Done hold it alone.
 */
typedef pthread_rwlock_t plugin_mutex_t PLUGIN_CAPABILITY("mutex");
extern plugin_mutex_t gPlugin_session_mutex;

/* One NFS datastore opened by the host. */
typedef struct synclient_session {
    uint64_t ps_timeout_ms; /* the host's time-out; 3000 when it gives 0. Stored only. */
    uint64_t ps_sess_id;    /* the ID handed to the host: the record's own address */
    void *ps_prot_session;  /* the handler's per-session record; released by ph_stop only */
    char *ps_rem_ip;        /* owned: the appliance's address as the host gave it */
    char *ps_local_mount;   /* owned: the host's mount point */
    char *ps_rem_mount;     /* owned: export path, begins and ends with "/" */
    /* older neighbour, NULL at the tail */
    struct synclient_session *ps_next PLUGIN_GUARDED_BY(gPlugin_session_mutex);
    /* newer neighbour, NULL at the head */
    struct synclient_session *ps_prev PLUGIN_GUARDED_BY(gPlugin_session_mutex);
    /* next in its bucket of the table by ID */
    struct synclient_session *ps_bucket_next PLUGIN_GUARDED_BY(gPlugin_session_mutex);
    uint32_t ps_use;            /* 1 once initialised */
    uint32_t ps_state;          /* a plugin_state */
    uint32_t ps_depth;          /* 0; unused */
    rpcprog_t ps_prognum;       /* RPC program of the appliance service */
    rpcvers_t ps_version;       /* its version */
    rpcvers_t ps_minor_version; /* protocol minor version */
} synclient_session_t;

/* Command codes; only CMD_COPY, CMD_SPACE_RESERVE and CMD_STATX have a handler. */
typedef enum plugin_cmd {
    CMD_LIST = 0,
    CMD_PATHCONF = 1,
    CMD_COPY = 2,
    CMD_RENAME = 3,
    CMD_REMOVE = 4,
    CMD_CHDIR = 5,
    CMD_LINK = 6,
    CMD_MKDIR = 7,
    CMD_MKFIFO = 8,
    CMD_MKNOD = 9,
    CMD_READLINK = 10,
    CMD_RMDIR = 11,
    CMD_UNLINK = 12,
    CMD_CHMOD = 13,
    CMD_CHGRP = 14,
    CMD_CHOWN = 15,
    CMD_TOUCH = 16,
    CMD_DF = 17,
    CMD_STAT = 18,
    CMD_SPACE_RESERVE = 19,
    CMD_STATX = 20,
    CMD_INVALID = 256 /* ends a command table */
} plugin_cmd_t;

/* A command: (protocol session, argument record) -> error number. */
typedef int (*cmd_handler_t)(void *prot_session, void *arg);

typedef struct cmd_entry {
    plugin_cmd_t ce_cmd;      /* CMD_INVALID in the end row */
    cmd_handler_t ce_handler; /* NULL in the end row */
} cmd_entry_t;

/* Creates the protocol session, stores it through `slot` first, then connects. */
typedef uint32_t (*prot_initfunc_t)(synclient_session_t *sc_sess, void **slot);
/* Resolves the export so that commands can run. */
typedef uint32_t (*prot_mountfunc_t)(void *prot_session);
/* Releases the protocol session and all it holds; accepts NULL. Result ignored. */
typedef uint32_t (*prot_stopfunc_t)(void *prot_session);

typedef struct prot_handler {
    rpcprog_t ph_prognum;       /* RPC program served */
    rpcvers_t ph_version;       /* program version */
    rpcvers_t ph_minor_version; /* protocol minor version */
    const char *ph_name;        /* short handler name */
    prot_initfunc_t ph_init;
    prot_mountfunc_t ph_mount;
    prot_stopfunc_t ph_stop;
    const cmd_entry_t *ph_cmd_tbl; /* ended by a CMD_INVALID row */
} prot_handler_t;

/* The handler table: one row, program 400010 version 1 minor version 0. */
#define PLUGIN_NPS_PROGRAM       400010
#define PLUGIN_NPS_VERSION       1
#define PLUGIN_NPS_MINOR_VERSION 0
extern const prot_handler_t gProt[1];

/*
 * A count of bytes copied that stays below the last one relied on for this
 * many polls in a row is the appliance's truth, not a passing glitch: the
 * progress reporter and the clone's stall bound both start again from it.
 */
#define COPY_REBASE_POLLS 3

/*
 * Progress callback of a clone: (cb_arg, bytes copied so far, last reported
 * offset, polls in a row below it) -> go on. The caller keeps both
 * positions for one copy, zeroed at its start.
 */
typedef bool_t (*copy_progress_func_t)(void *cb_arg, uint64_t bytes_copied,
                                       uint64_t *last_reported_offset, uint32_t *polls_below);
/* Called once after a reservation with the file's size; its answer is not acted on. */
typedef bool_t (*spaceresv_progress_func_t)(void *cb_arg, uint64_t size_of_file);

/* Argument of CMD_COPY; owned by the caller for the call's duration. */
typedef struct copy_args {
    synclient_session_t *plugin_src; /* source datastore, or NULL: the destination's own */
    const char *src_path;            /* host namespace, under the source's local mount */
    const char *dst_path;            /* host namespace, under the destination's local mount */
    int copy_flags;                  /* bit 0: guarded create */
    void *cb_arg;
    copy_progress_func_t cb_func; /* called only when cb_arg and cb_func are both set */
} copy_args_t;

/* Argument of CMD_SPACE_RESERVE. */
typedef struct spacereserve_args {
    const char *path; /* host namespace */
    uint32_t value;   /* 1: reserve */
    void *cb_arg;
    spaceresv_progress_func_t cb_func; /* called only when cb_arg and cb_func are both set */
} spacereserve_args_t;

/* Argument of CMD_STATX. */
typedef struct statx_args {
    const char *path;            /* in: host namespace */
    uint64_t stx_total_bytes;    /* out: size */
    uint64_t stx_alloced_bytes;  /* out: storage used on the appliance */
    uint64_t stx_space_reserved; /* out: 1 when a reservation is in force */
} statx_args_t;

/* Registry status codes, turned into error numbers by map_pmerror_to_errno. */
enum {
    PM_OK = 0,
    PM_NO_SESSION = 1,      /* EINVAL */
    PM_NO_PROT_SESSION = 2, /* EINVAL */
    PM_BAD_STATE = 3,       /* EPROTO */
    PM_NO_HANDLER = 4,      /* ENOPROTOOPT */
    PM_NO_COMMAND = 5       /* EPROTO */
};

/* Newest live session; the list runs along ps_next to older ones. */
extern synclient_session_t *gPlugin_SessionHead PLUGIN_GUARDED_BY(gPlugin_session_mutex);

void plugin_session_list_lock(void) PLUGIN_ACQUIRE(gPlugin_session_mutex);
void plugin_session_list_unlock(void) PLUGIN_RELEASE(gPlugin_session_mutex);
/* The same lock shared, for walks that change nothing. */
void plugin_session_list_lock_shared(void) PLUGIN_ACQUIRE_SHARED(gPlugin_session_mutex);
void plugin_session_list_unlock_shared(void) PLUGIN_RELEASE_SHARED(gPlugin_session_mutex);

/* A new zero-filled record in PLUGIN_INIT and in no list, or NULL. */
synclient_session_t *get_new_sync_session(void);

/*
 * Copies the strings (all three non-NULL), normalises the export path, runs
 * the handler's init and lists the session in PLUGIN_CAN_MOUNT. Returns 0,
 * EINVAL (no record), ENOMEM, ENOPKG (no handler) or the handler's error; on failure the
 * record is unlisted in PLUGIN_INIT and the caller still frees it.
 */
int init_sync_session(synclient_session_t *sc_sess, uint64_t timeout, uint32_t prog,
                      uint32_t version, uint32_t minor_version, const char *local_mount,
                      const char *rmt_mount, const char *rem_ip)
    PLUGIN_EXCLUDES(gPlugin_session_mutex);

/* Stops the protocol session, unlinks and frees the record and its strings. REQUIRES: sc_sess. */
void free_sync_session(synclient_session_t *sc_sess) PLUGIN_EXCLUDES(gPlugin_session_mutex);

/* The live session carrying `sess_id`, or NULL. */
synclient_session_t *get_sync_session(uint64_t sess_id) PLUGIN_EXCLUDES(gPlugin_session_mutex);

/* 0 when commands may run, mounting the export first if needed; else an error number. */
int session_can_exec(synclient_session_t *plugin);

/* The command's own result, or a registry error (EINVAL, EPROTO). */
int cmd_exec(synclient_session_t *sc_sess, plugin_cmd_t command, void *arg);

/* The gProt row for the three numbers, or NULL. */
const prot_handler_t *get_prot(uint32_t prog, uint32_t version, uint32_t minor_version);

/* Protocol session of the first listed session for which callback() == callback_ident, or
 * NULL. The callback runs under the list lock and must not call the registry. */
void *get_prot_session(uint32_t callback_ident, uint32_t (*callback)(void *prot_session))
    PLUGIN_EXCLUDES(gPlugin_session_mutex);

/* Error number of a registry status code; EPROTO for anything unknown. */
int map_pmerror_to_errno(int pmerror);

/* Consumes the heap string `remote_path` (not NULL) and returns it, or a new one, beginning
 * and ending with "/"; NULL when memory is exhausted (the argument is freed then too). */
char *standardize_remotepath(char *remote_path);

/* The host's warning and panic callbacks with a format and its arguments. */
void vendor_plugin_warn(const char *fmt, ...);
void vendor_plugin_panic(const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif /* SYNC_CLIENT_INT_H */
