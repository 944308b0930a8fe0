/*
 * The hand-written part of the wire codec: the in-place encoder of the
 * plugin's COMPOUND requests (the generated routines of nfs4_prot.h stay
 * the codec for everything else) and the big-endian reader of attribute
 * values.
 */
#ifndef NAS_NFS4_CODEC_H
#define NAS_NFS4_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "nfs4_prot.h" /* generated */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * xdr_COMPOUND4args for encoding, with the operations the plugin sends
 * (and the other argument-less ones of path requests: RESTOREFH) written in
 * place by one writer each rather than through the generated routines: the
 * same bytes and the same refusals of items over their limits. An operation
 * or a form no writer covers (another OPEN claim, EXCLUSIVE4_1), and one
 * whose writer finds no room inline, is written by the generated routine,
 * as is every other XDR direction. Returns TRUE when the whole request was
 * written, FALSE where xdr_COMPOUND4args fails.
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

#endif /* NAS_NFS4_CODEC_H */
