/*
 * Fuzz entry fuzz_compound_args: bytes decoded as COMPOUND4args by the
 * generated codec, which draws arguments of every operation and union arm
 * from them, then encoded again by the plugin's in-place encoder and by the
 * generated routine: in the room the request needs and in less, through
 * xdr_sizeof and through a record stream whose fragment ends fall where
 * the input says. Both must agree, byte for byte.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "encode_streams.h"
#include "fuzz_entry.h"
#include "fuzz_util.h"
#include "nfs4_codec.h"

unsigned long nas_fuzz_requests_compared = 0;

static void compare_encoders(COMPOUND4args *args, uint32_t hash)
{
    size_t need = xdr_sizeof((xdrproc_t)xdr_COMPOUND4args, args);
    /* What decodes, encodes again; the sizing stream counts the same either way. */
    FUZZ_CHECK(need != 0);
    FUZZ_CHECK(xdr_sizeof((xdrproc_t)nfs4_encode_compound_args, args) == need);

    encoded_t want = encode_in_memory(xdr_COMPOUND4args, args, need);
    encoded_t got = encode_in_memory(nfs4_encode_compound_args, args, need);
    FUZZ_CHECK(want.ok && want.len == need);
    FUZZ_CHECK(encoded_same(&got, &want));
    encoded_free(&got);
    encoded_free(&want);

    encoded_t cut = encode_in_memory(nfs4_encode_compound_args, args, hash % need);
    FUZZ_CHECK(!cut.ok);
    encoded_free(&cut);

    unsigned lead = (hash >> 8) % (ENCODE_FRAGMENT_SIZE / 4);
    want = encode_in_records(xdr_COMPOUND4args, args, lead);
    got = encode_in_records(nfs4_encode_compound_args, args, lead);
    FUZZ_CHECK(want.ok);
    FUZZ_CHECK(encoded_same(&got, &want));
    encoded_free(&got);
    encoded_free(&want);
    nas_fuzz_requests_compared++;
}

int fuzz_compound_args(const uint8_t *data, size_t size)
{
    /* The decoder reads from a copy: a memory stream takes a writable buffer. */
    char *copy = (char *)malloc(size != 0 ? size : 1);
    FUZZ_CHECK(copy != NULL);
    memcpy(copy, data, size);

    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    XDR x;
    xdrmem_create(&x, copy, (u_int)size, XDR_DECODE);
    bool decoded = xdr_COMPOUND4args(&x, &args);
    xdr_destroy(&x);
    if (decoded)
        compare_encoders(&args, fuzz_hash(data, size));
    xdr_free((xdrproc_t)xdr_COMPOUND4args, (char *)&args);
    free(copy);
    return 0;
}
