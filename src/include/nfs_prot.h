/*
 * The NFSv4 status values the error translation names. They are the wire
 * protocol's own numbers, taken from the generated wire header (enum
 * nfsstat4); nothing is defined here but the translation's upper bound.
 */
#ifndef NFS_PROT_H
#define NFS_PROT_H

#include "nfs4_prot.h"

/* The highest status the translation knows; anything above is a plain failure. */
#define NFS_PROT_HIGHEST_KNOWN_STATUS NFS4ERR_DELEG_REVOKED

#endif /* NFS_PROT_H */
