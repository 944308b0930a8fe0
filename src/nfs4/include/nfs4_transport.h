/*
 * The plugin's own RPC transport: a bounded connect and a CLIENT over the
 * connected TCP stream that the rpcgen stubs reach through clnt_call.
 * libtirpc stays the codec (xdrmem, the call and reply headers) and the
 * credential; the stream, its deadline and its buffers are ours.
 */
#ifndef NFS4_TRANSPORT_H
#define NFS4_TRANSPORT_H

#include <netdb.h>
#include <rpc/rpc.h>
#include <stdint.h>
#include <sys/socket.h>

#include "nfs4_prot.h" /* generated; NFS4_RECORD_MAX */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Connects a TCP socket (close-on-exec) to port `port` of the first
 * address of `list` that accepts, trying IPv4 and IPv6 entries in the
 * list's order (others are passed over); every attempt shares one
 * deadline of timeout_sec seconds, and none starts after it. Returns 0
 * with *fd set to the connected socket (left non-blocking; the caller
 * owns it), or the errno of the last attempt's failing socket or connect
 * step (ETIMEDOUT when the deadline passed first; EAFNOSUPPORT when no
 * entry was IPv4 or IPv6) with every socket closed and *fd untouched.
 * list itself is not changed.
 */
int nfs4_transport_connect(const struct addrinfo *list, uint16_t port, long timeout_sec, int *fd);

/*
 * A client for program prog, version vers on the connected stream fd, with
 * libtirpc's shared null credential in cl_auth. Null when memory is
 * exhausted. Each call:
 * - is bounded as a whole (send and receive) by its time-out argument,
 *   measured on the monotonic clock and checked before every wait and after
 *   every skipped record, however fast bytes arrive; RPC_TIMEDOUT when it
 *   passes;
 * - writes with MSG_NOSIGNAL (no SIGPIPE, no signal mask touched);
 * - reads whole records of at most NFS4_RECORD_MAX bytes; a larger one is
 *   refused unread (RPC_CANTRECV), replies with another xid and records
 *   that are no reply header are skipped until the deadline, each at a cost
 *   linear in its size;
 * - keeps at most 16 KiB of receive buffer once it returns, whatever came
 *   before the reply or after it;
 * - decodes the reply from the record in memory and frees its verifier
 *   without handing it to cl_auth: a short-hand verifier (AUTH_SHORT) is
 *   ignored, and every call carries cl_auth's own credential;
 * - reports RPC_CANTSEND, RPC_CANTRECV (reset, closed peer, short or
 *   oversized record), RPC_CANTDECODERES, RPC_CANTENCODEARGS (allocation
 *   failure or a request over NFS4_RECORD_MAX included) as the library's
 *   stream client would, with clnt_geterr giving the details.
 * When a failure leaves the stream unusable (a time-out or a failure in the
 * middle of a record, an oversized record, no memory for the bytes read past
 * a reply) the client shuts the socket down
 * (never closes it) and every later call fails at once with RPC_CANTSEND.
 * clnt_control answers CLGET_FD only. clnt_destroy frees what the client
 * allocated: neither the socket nor cl_auth (the caller's to release).
 * REQUIRES: one thread at a time per client; fd outlives the client.
 */
CLIENT *nfs4_transport_create(int fd, rpcprog_t prog, rpcvers_t vers);

/*
 * The xid the next call of clnt will carry (each call takes the next one).
 * For peers that write their replies before the call is made (the fuzzer).
 * REQUIRES: clnt made by nfs4_transport_create.
 */
uint32_t nfs4_transport_next_xid(const CLIENT *clnt);

#ifdef __cplusplus
}
#endif

#endif /* NFS4_TRANSPORT_H */
