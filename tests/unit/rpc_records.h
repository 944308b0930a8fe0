/*
 * RPC record marking for tests that play the appliance's end of a socket
 * pair by hand: reading the client's call records, framing reply bytes.
 */
#ifndef RPC_RECORDS_H
#define RPC_RECORDS_H

#include <stdint.h>
#include <unistd.h>

#include "wire_bytes.h"

inline bool read_full(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

/* One call message (without record mark), or empty if the client went away. */
inline Bytes read_call(int fd)
{
    uint8_t mark[4];
    if (!read_full(fd, mark, 4))
        return Bytes();
    size_t len = ((size_t)(mark[0] & 0x7F) << 24) | ((size_t)mark[1] << 16) |
                 ((size_t)mark[2] << 8) | mark[3];
    Bytes call(len);
    if (!read_full(fd, call.data(), len))
        return Bytes();
    return call;
}

/* `body` as one fragment: its mark (with the last-fragment bit when `last`), then the bytes. */
inline Bytes fragment(const Bytes &body, bool last = true, uint32_t declared = 0)
{
    uint32_t len = declared != 0 ? declared : (uint32_t)body.size();
    uint32_t mark = (last ? 0x80000000u : 0) | len;
    Bytes out = {(uint8_t)(mark >> 24), (uint8_t)(mark >> 16), (uint8_t)(mark >> 8), (uint8_t)mark};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes be32(uint32_t v)
{
    return Bytes{(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

#endif /* RPC_RECORDS_H */
