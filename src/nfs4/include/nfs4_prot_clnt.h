/*
 * The plugin's client stubs of the appliance's RPC program (NULL and
 * COMPOUND, with the seam's call time-out) and the big-endian reader of
 * attribute values. The records and XDR routines come from nfs4_prot.h.
 */
#ifndef NFS4_PROT_CLNT_H
#define NFS4_PROT_CLNT_H

#include <stddef.h>
#include <stdint.h>

#include "nfs4_prot.h" /* generated; declares nfsproc4_null_4 and nfsproc4_compound_4 */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * nfsproc4_null_4(argp, clnt_res, clnt), nfsproc4_compound_4(argp, clnt_res, clnt):
 * one call of procedure 0 or 1 on `clnt`, bounded by gPlugin_rpc_timeout_sec
 * seconds read at the call (the plugin's transport, nfs4_transport.h, keeps
 * SIGPIPE away and bounds the whole call). Returns the call's clnt_stat
 * (RPC_FAILED for a missing client, argument or result). The result record
 * is not cleared: hand in a zero-filled COMPOUND4res and release it with
 * xdr_free(xdr_COMPOUND4res) whatever the status, since a failed decoding
 * may leave parts allocated.
 */

/*
 * xdr_COMPOUND4args for encoding, with the operations of path requests
 * (PUTROOTFH, PUTFH, LOOKUP, GETFH, GETATTR, SAVEFH, RESTOREFH) and
 * SETATTR written in place rather than through the generated routines: the same bytes, and the
 * same refusals of items over their limits. Every other operation, and every
 * other XDR direction, goes through the generated routines. Returns TRUE when
 * the whole request was written.
 */
bool_t nfs4_encode_compound_args(XDR *xdrs, COMPOUND4args *args);

/*
 * The unsigned big-endian integer in the `length` bytes at `iter` (0 for
 * length 0). REQUIRES: length <= 8 (asserted) and `iter` readable for
 * `length` bytes.
 */
uint64_t decode_charstream_to_inttype(const char *iter, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* NFS4_PROT_CLNT_H */
