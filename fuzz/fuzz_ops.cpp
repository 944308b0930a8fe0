/*
 * The shared half of the fuzz entries: the contract check, the target table,
 * and the plugin's operations run over a target's RPC client, each checked
 * on success, on failure and with one allocation made to fail.
 */
#include "fuzz_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_entry.h"
#include "plugin_util.h"

const nas_fuzz_target_t nas_fuzz_targets[] = {
    {"fuzz_compound_reply", fuzz_compound_reply, true},
    {"fuzz_rpc_reply", fuzz_rpc_reply, true},
    {"fuzz_compound_args", fuzz_compound_args, false},
};
const size_t nas_fuzz_target_count = sizeof nas_fuzz_targets / sizeof nas_fuzz_targets[0];

const char *nas_fuzz_current_input = NULL;

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif

#ifdef FUZZ_ASAN
/*
 * The RPC library allocates an array or opaque at the length the reply
 * states (up to 4 GiB) before reading its elements, and under ASan each such
 * block is written whole. Above 32 MiB (far more than an input of 64 KiB can
 * fill, and enough for libFuzzer itself) allocations fail here instead, as
 * large ones do in a 32-bit host, so the decoder's failure path is exercised
 * at full speed. The fuzzers and the regression test both link this file.
 */
extern "C" const char *__asan_default_options(void)
{
    return "allocator_may_return_null=1:max_allocation_size_mb=32";
}
#endif

void fuzz_check_failed(const char *expr, const char *file, int line)
{
    fprintf(stderr, "fuzz check failed: %s (%s:%d)%s%s\n", expr, file, line,
            nas_fuzz_current_input != NULL ? ", input " : "",
            nas_fuzz_current_input != NULL ? nas_fuzz_current_input : "");
    fflush(stderr);
    abort();
}

uint32_t fuzz_hash(const uint8_t *data, size_t size)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

static unsigned int fuzz_sleep_total;

/* Never waits: a NFS4ERR_DELAY reply must not stall the fuzzer. */
static unsigned int fuzz_sleep(unsigned int seconds)
{
    fuzz_sleep_total += seconds;
    return 0;
}

void fuzz_install_seams(void)
{
    gPlugin_sleep = fuzz_sleep;
    gPlugin_alloc_fail_at = 0;
}

/* The export and the files the operations name, as the command layer writes them. */
static char export_path[] = "/export/";
static char appliance_ip[] = "127.0.0.1";
static const char file_path[] = "/export/disk-flat.vmdk";
static const char relative_path[] = "disk-flat.vmdk";

void fuzz_check_session(const nfs4_session_t *session)
{
    const nfs4_dirent_t *entries[3] = {session->ns_mount_dir, session->ns_cur_dir,
                                       session->ns_cur_file};
    volatile unsigned int sum = 0;

    for (const nfs4_dirent_t *d : entries) {
        FUZZ_CHECK(d != NULL);
        FUZZ_CHECK(d->nd_fh.nfs_fh4_len == 0 || d->nd_fh.nfs_fh4_val != NULL);
        FUZZ_CHECK(d->nd_fh.nfs_fh4_len <= NFS4_FHSIZE);
        for (u_int i = 0; i < d->nd_fh.nfs_fh4_len; i++)
            sum += (unsigned char)d->nd_fh.nfs_fh4_val[i];
        if (d->nd_name != NULL)
            sum += (unsigned int)strlen(d->nd_name);
    }
    (void)sum;
}

/* ---- The operations and their contracts ---------------------------------- */

static void op_mount(nfs4_session_t *session, int *rc)
{
    nfs4_dirent_t *before = session->ns_mount_dir;

    *rc = nfs4_do_mount(session);
    if (*rc == 0) {
        FUZZ_CHECK(session->ns_mount_dir != before);
        /* A handle is always held after a mount, even an empty one. */
        FUZZ_CHECK(session->ns_mount_dir->nd_fh.nfs_fh4_val != NULL);
    } else {
        FUZZ_CHECK(session->ns_mount_dir == before);
    }
}

static void statx_common(nfs4_session_t *session, const char *path, int *rc)
{
    statx_args_t stx;

    memset(&stx, 0xA5, sizeof stx);
    stx.path = NULL;
    *rc = nfs4_statx(session, path, &stx);
    if (*rc == 0) {
        FUZZ_CHECK(stx.stx_space_reserved <= 1);
    } else {
        FUZZ_CHECK(stx.stx_total_bytes == 0xA5A5A5A5A5A5A5A5ULL);
        FUZZ_CHECK(stx.stx_alloced_bytes == 0xA5A5A5A5A5A5A5A5ULL);
        FUZZ_CHECK(stx.stx_space_reserved == 0xA5A5A5A5A5A5A5A5ULL);
    }
}

static void op_statx(nfs4_session_t *session, int *rc) { statx_common(session, file_path, rc); }

static void op_statx_relative(nfs4_session_t *session, int *rc)
{
    statx_common(session, relative_path, rc);
}

static void op_spacereserve(nfs4_session_t *session, int *rc)
{
    *rc = nfs4_spacereserve(session, file_path, 1);
}

/* Owner and owner group, as the permission fix-up asks; buffers of exactly the capacities. */
static void op_getattr(nfs4_session_t *session, int *rc)
{
    const u_int mask_capacity = 3;
    uint32_t want_words[2] = {0, 0x30};
    bitmap4 want;
    fattr4 attr;
    uint32_t *mask_buf = (uint32_t *)malloc(mask_capacity * sizeof(uint32_t));
    char *vals_buf = (char *)malloc(NFS4_GETATTR_MAXVALS);

    FUZZ_CHECK(mask_buf != NULL && vals_buf != NULL);
    memset(mask_buf, 0x5A, mask_capacity * sizeof(uint32_t));
    memset(vals_buf, 0x5A, NFS4_GETATTR_MAXVALS);
    want.bitmap4_len = 2;
    want.bitmap4_val = want_words;
    attr.attrmask.bitmap4_len = 0xDEAD;
    attr.attrmask.bitmap4_val = mask_buf;
    attr.attr_vals.attrlist4_len = 0xBEEF;
    attr.attr_vals.attrlist4_val = vals_buf;

    *rc = nfs4_getattr(session, file_path, &want, &attr, mask_capacity);
    FUZZ_CHECK(attr.attrmask.bitmap4_val == mask_buf && attr.attr_vals.attrlist4_val == vals_buf);
    FUZZ_CHECK(want.bitmap4_len == 2 && want_words[0] == 0 && want_words[1] == 0x30);
    if (*rc == 0) {
        FUZZ_CHECK(attr.attrmask.bitmap4_len <= mask_capacity);
        FUZZ_CHECK(attr.attr_vals.attrlist4_len <= NFS4_GETATTR_MAXVALS);
    } else {
        FUZZ_CHECK(attr.attrmask.bitmap4_len == 0xDEAD && attr.attr_vals.attrlist4_len == 0xBEEF);
        for (u_int i = 0; i < mask_capacity * sizeof(uint32_t); i++)
            FUZZ_CHECK(((unsigned char *)mask_buf)[i] == 0x5A);
        for (u_int i = 0; i < NFS4_GETATTR_MAXVALS; i++)
            FUZZ_CHECK((unsigned char)vals_buf[i] == 0x5A);
    }
    free(mask_buf);
    free(vals_buf);
}

static void op_setupclient(nfs4_session_t *session, int *rc)
{
    *rc = nfs4_setupclient(session);
    FUZZ_CHECK(memchr(session->ns_clnt_name, '\0', sizeof session->ns_clnt_name) != NULL);
}

typedef struct fuzz_op {
    void (*run)(nfs4_session_t *session, int *rc);
    bool needs_setupclient;
} fuzz_op_t;

/* In the order of nas_fuzz_op_stats. */
static const fuzz_op_t fuzz_ops[] = {
    {op_mount, false},        {op_statx, false},   {op_statx_relative, false},
    {op_spacereserve, false}, {op_getattr, false}, {op_setupclient, true},
};

nas_fuzz_stat_t nas_fuzz_op_stats[] = {
    {"nfs4_do_mount", 0},     {"nfs4_statx", 0},   {"nfs4_statx (relative path)", 0},
    {"nfs4_spacereserve", 0}, {"nfs4_getattr", 0}, {"nfs4_setupclient", 0},
};
const size_t nas_fuzz_op_count = sizeof nas_fuzz_op_stats / sizeof nas_fuzz_op_stats[0];
static_assert(sizeof fuzz_ops / sizeof fuzz_ops[0] ==
                  sizeof nas_fuzz_op_stats / sizeof nas_fuzz_op_stats[0],
              "one statistic per operation");
unsigned long nas_fuzz_replies_accepted = 0;

/*
 * One run of op on a fresh session. fail_after: 0 for none, else the
 * allocation (counted from the first after the session exists) that fails.
 * Returns the allocations the run made; *rc the operation's result.
 */
static unsigned long run_once(const fuzz_conn_t *conn, void *ctx, const fuzz_op_t *op,
                              unsigned long fail_after, int *rc, bool *attached)
{
    static synclient_session_t plugin;
    nfs4_session_t *session;
    unsigned long base;

    *rc = 0;
    *attached = false;
    gPlugin_alloc_fail_at = 0;
    session = get_new_nfs4_session();
    FUZZ_CHECK(session != NULL);
    memset(&plugin, 0, sizeof plugin);
    plugin.ps_rem_mount = export_path;
    plugin.ps_rem_ip = appliance_ip;
    session->ns_session = &plugin;
    if (!conn->attach(ctx, session)) {
        nfs4_free_session(session);
        return 0;
    }
    *attached = true;

    base = gPlugin_alloc_count;
    if (fail_after != 0)
        gPlugin_alloc_fail_at = base + fail_after;
    op->run(session, rc);
    gPlugin_alloc_fail_at = 0;
    unsigned long made = gPlugin_alloc_count - base;

    FUZZ_CHECK(*rc >= 0);
    fuzz_check_session(session);
    conn->detach(ctx, session);
    nfs4_free_session(session);
    return made;
}

void fuzz_run_operations(const fuzz_conn_t *conn, void *ctx, uint32_t hash)
{
    for (size_t i = 0; i < sizeof fuzz_ops / sizeof fuzz_ops[0]; i++) {
        const fuzz_op_t *op = &fuzz_ops[i];
        bool attached;
        int rc;

        if (op->needs_setupclient && !conn->can_setupclient)
            continue;
        unsigned long made = run_once(conn, ctx, op, 0, &rc, &attached);
        if (attached && rc == 0)
            nas_fuzz_op_stats[i].successes++;
        if (!attached || made == 0)
            continue;
        /* The same input makes the same allocations, so the chosen one is reached. */
        unsigned long fail_after = 1 + (hash ^ (uint32_t)(i * 0x9E3779B9u)) % made;
        unsigned long again = run_once(conn, ctx, op, fail_after, &rc, &attached);
        if (attached) {
            FUZZ_CHECK(again >= fail_after);
            FUZZ_CHECK(rc != 0);
        }
    }
}
