/*
 * Client stubs of the appliance's RPC program, used in place of rpcgen's
 * (whose time-out is fixed at 25 seconds): each call takes its time-out from
 * the RPC time-out seam. Also the big-endian reader of attribute values.
 */
#include "nfs4_prot_clnt.h"

#include <time.h>

#include "plugin_util.h"

/* xdr_void takes no arguments, and casting it to xdrproc_t trips
 * -Wcast-function-type; this wrapper has exactly the xdrproc_t type. (The
 * generated routines take (XDR *, record *), which the cast accepts.) */
static bool_t xdr_void_proc(XDR *xdrs, ...)
{
    (void)xdrs;
    return xdr_void();
}

/* Read on every call, so a test that turns the seam affects the next call. */
static struct timeval call_timeout(void)
{
    struct timeval TIMEOUT;
    TIMEOUT.tv_sec = (time_t)gPlugin_rpc_timeout_sec;
    TIMEOUT.tv_usec = 0;
    return TIMEOUT;
}

enum clnt_stat nfsproc4_null_4(void *argp, void *clnt_res, CLIENT *clnt)
{
    (void)argp;
    if (clnt == NULL)
        return RPC_FAILED;
    return clnt_call(clnt, NFSPROC4_NULL, xdr_void_proc, NULL, xdr_void_proc, clnt_res,
                     call_timeout());
}

enum clnt_stat nfsproc4_compound_4(COMPOUND4args *argp, COMPOUND4res *clnt_res, CLIENT *clnt)
{
    if (clnt == NULL || argp == NULL || clnt_res == NULL)
        return RPC_FAILED;
    return clnt_call(clnt, NFSPROC4_COMPOUND, (xdrproc_t)xdr_COMPOUND4args, argp,
                     (xdrproc_t)xdr_COMPOUND4res, clnt_res, call_timeout());
}

uint64_t decode_charstream_to_inttype(const char *iter, size_t length)
{
    PLUGIN_ASSERT(length <= 8);
    const unsigned char *p = (const unsigned char *)iter;
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++)
        value = (value << 8) | p[i];
    return value;
}
