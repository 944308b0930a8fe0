/*
 * The attributes the plugin asks for or sets: where each sits in a mask
 * (word = number / 32, bit = number % 32; the numbers are the wire's
 * FATTR4_*), the masks of each request, and the layout of the values read
 * back by position.
 */
#ifndef NAS_NFS4_ATTR_H
#define NAS_NFS4_ATTR_H

#include "nfs4_prot.h"

#define NFS4_ATTR_WORD(a) ((a) / 32)
#define NFS4_ATTR_BIT(a)  (1u << ((a) % 32))

/* STATX: size (word 0), space used (word 1), space reservation (word 2). */
#define NFS4_STATX_MASK                                                                            \
    {                                                                                              \
        NFS4_ATTR_BIT(FATTR4_SIZE), NFS4_ATTR_BIT(FATTR4_SPACE_USED),                              \
            NFS4_ATTR_BIT(FATTR4_SPACE_RESERVE)                                                    \
    }
/* Its values, in mask order: two 64-bit counts and a 32-bit boolean. */
#define NFS4_STATX_SIZE_OFF     0
#define NFS4_STATX_USED_OFF     8
#define NFS4_STATX_RESERVED_OFF 16
#define NFS4_STATX_VALS_LEN     20

/* RESVSPACE: only the space reservation, set to true. */
#define NFS4_RESERVE_MASK                                                                          \
    {                                                                                              \
        0u, 0u, NFS4_ATTR_BIT(FATTR4_SPACE_RESERVE)                                                \
    }
#define NFS4_RESERVE_VALS                                                                          \
    {                                                                                              \
        0, 0, 0, 1                                                                                 \
    }

/* A clone's destination is created with only its mode, 0744. */
#define NFS4_CREATE_MASK                                                                           \
    {                                                                                              \
        0u, NFS4_ATTR_BIT(FATTR4_MODE), 0u                                                         \
    }
#define NFS4_CREATE_VALS                                                                           \
    {                                                                                              \
        0, 0, 0x01, (char)0xE4                                                                     \
    }

/* The owner fix-up: owner and owner group, both in word 1. */
#define NFS4_OWNERS_MASK_WORD1 (NFS4_ATTR_BIT(FATTR4_OWNER) | NFS4_ATTR_BIT(FATTR4_OWNER_GROUP))

#endif /* NAS_NFS4_ATTR_H */
