/*
 * The streams of encode_streams.h.
 */
#include "encode_streams.h"

#include <stdlib.h>
#include <string.h>

// Encodes arguments through two XDR back ends, a fixed memory block and a record stream, so that
// encoded_same can compare the results. The record path gathers its output in file-level statics,
// so two such encodings must not overlap. Either result owns a heap block that encoded_free
// releases.
encoded_t encode_in_memory(args_encoder_t enc, COMPOUND4args *args, size_t room)
{
    encoded_t e;
    e.bytes = (uint8_t *)malloc(room != 0 ? room : 1);
    if (e.bytes == NULL)
        abort(); /* no test without memory */
    memset(e.bytes, 0xEE, room);
    XDR x;
    xdrmem_create(&x, (char *)e.bytes, (u_int)room, XDR_ENCODE);
    e.ok = enc(&x, args);
    e.len = xdr_getpos(&x);
    xdr_destroy(&x);
    return e;
}

/* What a record stream hands on, marks and all; the block doubles as it fills. */
static uint8_t *g_records;
static size_t g_records_len, g_records_cap;

static int collect(void *, void *buf, int len)
{
    if (g_records_len + (size_t)len > g_records_cap) {
        // With 100 bytes held and 50 arriving, the new capacity is 300.
        size_t cap = 2 * (g_records_len + (size_t)len);
        uint8_t *grown = (uint8_t *)realloc(g_records, cap);
        if (grown == NULL)
            abort();
        g_records = grown;
        g_records_cap = cap;
    }
    memcpy(g_records + g_records_len, buf, (size_t)len);
    g_records_len += (size_t)len;
    return len;
}

static int refuse_read(void *, void *, int) { return -1; }

encoded_t encode_in_records(args_encoder_t enc, COMPOUND4args *args, unsigned lead)
{
    encoded_t e;
    XDR x;

    // Reset without freeing: the previous block went to the caller in its encoded_t.
    g_records = NULL;
    g_records_len = 0;
    g_records_cap = 0;
    /* The stream's getpos asks lseek about the handle: give it one that names no file. */
    xdrrec_create(&x, ENCODE_FRAGMENT_SIZE, ENCODE_FRAGMENT_SIZE, (void *)(intptr_t)-1, refuse_read,
                  collect);
    x.x_op = XDR_ENCODE;
    e.ok = true;
    // Each lead word puts four bytes ahead of the arguments, shifting where fragments split them;
    // the words stay in the result.
    for (unsigned i = 0; i < lead && e.ok; i++) {
        int32_t word = 0x4c454144;
        e.ok = xdr_int32_t(&x, &word);
    }
    // Ending the record flushes the last partial fragment to collect.
    e.ok = e.ok && enc(&x, args) && xdrrec_endofrecord(&x, TRUE);
    xdr_destroy(&x);

    /* The fragments' bodies moved together in place. */
    e.bytes = g_records;
    e.len = 0;
    for (size_t at = 0; at + 4 <= g_records_len;) {
        // A mark is big-endian, its top bit flagging the last fragment: 80 00 01 00 gives a
        // 256-byte body.
        size_t body = ((size_t)(g_records[at] & 0x7f) << 24) | ((size_t)g_records[at + 1] << 16) |
                      ((size_t)g_records[at + 2] << 8) | g_records[at + 3];
        if (body > g_records_len - at - 4)
            body = g_records_len - at - 4;
        // Source and destination can overlap, hence memmove.
        memmove(e.bytes + e.len, g_records + at + 4, body);
        e.len += body;
        at += 4 + body;
    }
    return e;
}

bool encoded_same(const encoded_t *a, const encoded_t *b)
{
    // Two failures count as equal whatever bytes they left.
    return a->ok == b->ok && (!a->ok || (a->len == b->len &&
                                         (a->len == 0 || memcmp(a->bytes, b->bytes, a->len) == 0)));
}

void encoded_free(encoded_t *e)
{
    free(e->bytes);
    e->bytes = NULL;
}
