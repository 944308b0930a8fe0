/*
 * The fuzz entry functions: each takes one input exactly as the appliance
 * could send it and drives the plugin's reply handling with it. One code for
 * the libFuzzer binaries and the regression test that replays the corpora.
 */
#ifndef NAS_FUZZ_ENTRY_H
#define NAS_FUZZ_ENTRY_H

#include <stddef.h>
#include <stdint.h>

/*
 * Returns 0. Aborts with a line on stderr ("fuzz check failed: ...") when the
 * plugin breaks a contract the sanitizers cannot see (an error number of 0 on
 * a refusal, a caller's record written on failure, a failed allocation
 * reported as success); leaks and overruns are the sanitizers' to report.
 */
typedef int (*nas_fuzz_entry_t)(const uint8_t *data, size_t size);

/*
 * fuzz_compound_reply: the bytes as one COMPOUND4res (the generated
 * decoder), checked against the requests the plugin sends and read by the
 * attribute readers; then the same bytes as the stream of replies that the
 * mount, statistics, reservation, attribute and client-identity operations
 * read through an in-memory RPC client, each also with one allocation made
 * to fail.
 */
int fuzz_compound_reply(const uint8_t *data, size_t size);

/*
 * fuzz_rpc_reply: the bytes as what arrives on the connection (record
 * marks, RPC reply header, COMPOUND4res) into the plugin's RPC transport
 * on a socket pair, under the mount, statistics, reservation and
 * attribute operations. The xid of each reply message is replaced by the
 * one its call carries, so that the replies reach the decoder.
 */
int fuzz_rpc_reply(const uint8_t *data, size_t size);

/*
 * fuzz_compound_args: the bytes as one COMPOUND4args (the generated
 * decoder draws the arguments), encoded again by the plugin's in-place
 * encoder and by the generated routine in memory streams of the room the
 * request needs and of less, through xdr_sizeof and through a record stream
 * of small fragments: both must write the same bytes or both fail.
 */
int fuzz_compound_args(const uint8_t *data, size_t size);

/* The targets by name; the corpora live in fuzz/corpus/<name>/ and fuzz/regress/<name>/. */
typedef struct nas_fuzz_target {
    const char *name;
    nas_fuzz_entry_t entry;
    bool runs_operations; /* drives the plugin's operations (nas_fuzz_op_stats) */
} nas_fuzz_target_t;

extern const nas_fuzz_target_t nas_fuzz_targets[];
extern const size_t nas_fuzz_target_count;

/*
 * How often each operation of the runner succeeded, and how often the reply
 * check accepted a decoded reply, since the process started: the regression
 * test proves with them that the seeds reach the success paths, so that the
 * checks there are not idle.
 */
typedef struct nas_fuzz_stat {
    const char *name;
    unsigned long successes;
} nas_fuzz_stat_t;

extern nas_fuzz_stat_t nas_fuzz_op_stats[];
extern const size_t nas_fuzz_op_count;
extern unsigned long nas_fuzz_replies_accepted;

/* Requests that decoded and went through both encoders, likewise. */
extern unsigned long nas_fuzz_requests_compared;

/* Names the input being replayed in check failures; the regression test sets it. */
extern const char *nas_fuzz_current_input;

#endif /* NAS_FUZZ_ENTRY_H */
