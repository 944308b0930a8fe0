/*
 * COMPOUND4args encoded into the streams the encoders' tests compare them
 * in: a memory stream of an exact room, and a record stream of the
 * smallest fragments. Shared by the fuzz target fuzz_compound_args and the
 * unit test of the in-place encoder.
 */
#ifndef NAS_FUZZ_ENCODE_STREAMS_H
#define NAS_FUZZ_ENCODE_STREAMS_H

#include <stddef.h>
#include <stdint.h>

#include "nfs4_prot.h"

/* The record stream's fragment size: the smallest the RPC library takes. */
#define ENCODE_FRAGMENT_SIZE 100

typedef bool_t (*args_encoder_t)(XDR *xdrs, COMPOUND4args *args);

/* What one encoder wrote: ok is its result; bytes (heap) are released with encoded_free. */
typedef struct encoded {
    bool ok;
    uint8_t *bytes;
    size_t len;
} encoded_t;

/*
 * In a memory stream over a heap block of exactly `room` bytes (so that a
 * write past them is the sanitizer's to see), first filled with a byte
 * that is not zero (so that padding left unwritten shows); len is the
 * stream's position after the encoder.
 */
encoded_t encode_in_memory(args_encoder_t enc, COMPOUND4args *args, size_t room);

/*
 * In a record stream of ENCODE_FRAGMENT_SIZE-byte fragments after `lead` words of its own:
 * the bytes carried, the lead words included and the record marks removed
 * (where a fragment ends depends on which routine wrote the bytes before
 * it, not what they are). Where an operation meets a fragment end, an
 * in-place writer finds no room inline and gives its operation back.
 */
encoded_t encode_in_records(args_encoder_t enc, COMPOUND4args *args, unsigned lead);

/* The same result and, when it succeeded, the same bytes. */
bool encoded_same(const encoded_t *a, const encoded_t *b);

void encoded_free(encoded_t *e);

#endif /* NAS_FUZZ_ENCODE_STREAMS_H */
