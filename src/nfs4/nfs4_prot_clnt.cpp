/*
 * Client stubs of the appliance's RPC program, used in place of rpcgen's
 * (whose time-out is fixed at 25 seconds): each call takes its time-out from
 * the RPC time-out seam, and COMPOUND's arguments go through the in-place
 * encoder (nfs4_codec.h).
 */
#include "nfs4_prot_clnt.h"

#include <stdarg.h>
#include <time.h>

#include "nfs4_codec.h"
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

/* nfs4_encode_compound_args with exactly the xdrproc_t type, as the
 * transport calls it (a C++ function of another type may not be called
 * through that pointer). */
static bool_t encode_compound_proc(XDR *xdrs, ...)
{
    va_list ap;
    va_start(ap, xdrs);
    void *args = va_arg(ap, void *); /* as the transport passes it */
    va_end(ap);
    return nfs4_encode_compound_args(xdrs, (COMPOUND4args *)args);
}

enum clnt_stat nfsproc4_compound_4(COMPOUND4args *argp, COMPOUND4res *clnt_res, CLIENT *clnt)
{
    if (clnt == NULL || argp == NULL || clnt_res == NULL)
        return RPC_FAILED;
    return clnt_call(clnt, NFSPROC4_COMPOUND, encode_compound_proc, argp,
                     (xdrproc_t)xdr_COMPOUND4res, clnt_res, call_timeout());
}
