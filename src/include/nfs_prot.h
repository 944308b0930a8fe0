/*
 * The NFSv4 status values the error translation names. They are the wire
 * protocol's own numbers; the block below is the one place to swap for the
 * generated wire header's enumerators.
 */
#ifndef NFS_PROT_H
#define NFS_PROT_H

#ifndef _NFS4_PROT_H_RPCGEN /* the generated header already names them */
enum {
    NFS4_OK = 0,
    NFS4ERR_NOTSUPP = 10004,
    NFS4ERR_DELAY = 10008,
    NFS4ERR_RESOURCE = 10018,
    NFS4ERR_ATTRNOTSUPP = 10032,
    NFS4ERR_DELEG_REVOKED = 10087
};
#endif

/* The highest status the translation knows; anything above is a plain failure. */
#define NFS_PROT_HIGHEST_KNOWN_STATUS NFS4ERR_DELEG_REVOKED

#endif /* NFS_PROT_H */
