/*
 * The plugin's client stubs of the appliance's RPC program (NULL and
 * COMPOUND, with the seam's call time-out). The records and XDR routines
 * come from nfs4_prot.h.
 */
#ifndef NFS4_PROT_CLNT_H
#define NFS4_PROT_CLNT_H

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

#ifdef __cplusplus
}
#endif

#endif /* NFS4_PROT_CLNT_H */
