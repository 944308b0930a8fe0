/*
 * The error-number space of every internal operation: 0 is success; a
 * non-zero number is an errno, an NFSv4 status passed through from the
 * appliance, or an RPC failure (its clnt_stat shifted into the upper bits).
 * The class limits, the shift and the defined NFSv4 statuses live here
 * alone; the engine makes the numbers and the host boundary reads them.
 */
#ifndef NAS_PLUGIN_ERRNO_H
#define NAS_PLUGIN_ERRNO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "nfs4_prot.h"

/* The highest errno (Linux numbering, EMEDIUMTYPE); an NFSv4 status this
 * low shares its number with an errno and is read as one. */
#define PLUGIN_ERRNO_MAX 124

/* An RPC failure is its clnt_stat shifted left by this many bits, so every
 * RPC failure is PLUGIN_RPC_ERROR_MIN or above and its low bits are zero. */
#define PLUGIN_RPC_ERROR_SHIFT 16
#define PLUGIN_RPC_ERROR_MIN   (1 << PLUGIN_RPC_ERROR_SHIFT)

typedef enum plugin_error_class {
    PLUGIN_ERROR_ERRNO, /* PLUGIN_ERRNO_MAX and below, zero and negative numbers too */
    PLUGIN_ERROR_NFS4,  /* above PLUGIN_ERRNO_MAX, below PLUGIN_RPC_ERROR_MIN */
    PLUGIN_ERROR_RPC,   /* PLUGIN_RPC_ERROR_MIN and above */
} plugin_error_class_t;

/* The class of any error number; total, tested in the order of the enumeration. */
static inline plugin_error_class_t plugin_error_class(int error)
{
    if (error <= PLUGIN_ERRNO_MAX)
        return PLUGIN_ERROR_ERRNO;
    if (error < PLUGIN_RPC_ERROR_MIN)
        return PLUGIN_ERROR_NFS4;
    return PLUGIN_ERROR_RPC;
}

/* The error number of the RPC status `status` (a clnt_stat, 0 to 32767). */
static inline int plugin_rpc_error(int status)
{
    return status << PLUGIN_RPC_ERROR_SHIFT;
}

/* The clnt_stat of an error number of class PLUGIN_ERROR_RPC (arithmetic
 * shift; the low bits are not looked at). */
static inline int plugin_rpc_error_status(int error)
{
    return error >> PLUGIN_RPC_ERROR_SHIFT;
}

/*
 * True when `status` is a defined nfsstat4 error (not NFS4_OK): the values
 * of the wire's enumeration, in runs without gaps. Anything else from the
 * appliance is malformed, the unassigned 10002 and 10073 included.
 */
static inline bool plugin_nfs4_error_defined(int32_t status)
{
    static const struct {
        int32_t first, last;
    } defined[] = {
        {NFS4ERR_PERM, NFS4ERR_NOENT},
        {NFS4ERR_IO, NFS4ERR_NXIO},
        {NFS4ERR_ACCESS, NFS4ERR_ACCESS},
        {NFS4ERR_EXIST, NFS4ERR_XDEV},
        {NFS4ERR_NOTDIR, NFS4ERR_INVAL},
        {NFS4ERR_FBIG, NFS4ERR_NOSPC},
        {NFS4ERR_ROFS, NFS4ERR_MLINK},
        {NFS4ERR_NAMETOOLONG, NFS4ERR_NAMETOOLONG},
        {NFS4ERR_NOTEMPTY, NFS4ERR_NOTEMPTY},
        {NFS4ERR_DQUOT, NFS4ERR_STALE},
        {NFS4ERR_BADHANDLE, NFS4ERR_BADHANDLE},
        {NFS4ERR_BAD_COOKIE, NFS4ERR_HASH_ALG_UNSUPP},
        {NFS4ERR_CLIENTID_BUSY, NFS4ERR_DELEG_REVOKED},
    };
    for (size_t i = 0; i < sizeof defined / sizeof defined[0]; i++) {
        if (status >= defined[i].first && status <= defined[i].last)
            return true;
    }
    return false;
}

#endif /* NAS_PLUGIN_ERRNO_H */
