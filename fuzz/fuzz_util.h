/*
 * What the fuzz entry functions share: the contract check, the input hash
 * that picks an allocation to fail, and the runner that drives the plugin's
 * operations over whatever RPC client a target provides.
 */
#ifndef NAS_FUZZ_UTIL_H
#define NAS_FUZZ_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "nfs4.h"

/* A broken contract: one line on stderr naming the input, then abort(). */
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_check_failed(#cond, __FILE__, __LINE__))
[[noreturn]] void fuzz_check_failed(const char *expr, const char *file, int line);

/* FNV-1a of the input; the same input always picks the same failures. */
uint32_t fuzz_hash(const uint8_t *data, size_t size);

/* Retry pauses are recorded, not waited for; installed by every entry. */
void fuzz_install_seams(void);

/*
 * The connection of one operation run. attach gives the fresh session its
 * RPC client (and socket) and returns false only when the machine is out of
 * descriptors or memory; detach takes back what nfs4_free_session must not
 * release, after the operation and before the session is freed.
 */
typedef struct fuzz_conn {
    bool (*attach)(void *ctx, nfs4_session_t *session);
    void (*detach)(void *ctx, nfs4_session_t *session);
    bool can_setupclient; /* the client's socket is an IPv4/IPv6 one */
} fuzz_conn_t;

/*
 * Runs each operation (mount, statistics by absolute and relative path,
 * reservation, attributes, and the client identity when the connection
 * allows) on a fresh session: once as is, then once more with one of the
 * plugin's allocations made to fail, chosen by hash. Checks each
 * operation's contract on success and failure.
 */
void fuzz_run_operations(const fuzz_conn_t *conn, void *ctx, uint32_t hash);

/* Reads every byte of the session's current file and mount entry, checking their shape. */
void fuzz_check_session(const nfs4_session_t *session);

#endif /* NAS_FUZZ_UTIL_H */
