// Big-endian XDR words and opaques over byte strings, for the few places the
// appliance reads or writes wire data by hand (RPC headers, attribute values)
// instead of through the generated codec.
#ifndef NAS_APPLIANCE_XDR_WORDS_H
#define NAS_APPLIANCE_XDR_WORDS_H

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace nas {

inline void PutU32(std::string *s, uint32_t v)
{
    uint32_t be = htonl(v);
    s->append(reinterpret_cast<const char *>(&be), 4);
}

struct XdrWriter {
    std::string s;
    void U32(uint32_t v) { PutU32(&s, v); }
    void U64(uint64_t v)
    {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    void Opaque(const std::string &v)
    {
        U32(static_cast<uint32_t>(v.size()));
        s += v;
        s.append((4 - v.size() % 4) % 4, '\0');
    }
    void Time(int64_t sec, uint32_t nsec)
    {
        U64(static_cast<uint64_t>(sec));
        U32(nsec);
    }
};

// Every read checks the bytes left first; a false result leaves the reader
// somewhere in the item and the caller gives up on the whole input.
struct XdrReader {
    const char *p;
    size_t left;
    bool U32(uint32_t *v)
    {
        if (left < 4)
            return false;
        uint32_t be;
        std::memcpy(&be, p, 4);
        *v = ntohl(be);
        p += 4;
        left -= 4;
        return true;
    }
    bool U64(uint64_t *v)
    {
        uint32_t hi, lo;
        if (!U32(&hi) || !U32(&lo))
            return false;
        *v = (static_cast<uint64_t>(hi) << 32) | lo;
        return true;
    }
    // An opaque of at most `max` bytes; `out` may be null to skip it.
    bool Opaque(std::string *out, uint32_t max = UINT32_MAX)
    {
        uint32_t n;
        if (!U32(&n) || n > max)
            return false;
        size_t padded = (static_cast<size_t>(n) + 3) & ~static_cast<size_t>(3);
        if (padded > left)
            return false;
        if (out)
            out->assign(p, n);
        p += padded;
        left -= padded;
        return true;
    }
};

// Releases what a generated decoder allocated in *value.
template <typename T> void XdrFree(bool_t (*routine)(XDR *, T *), T *value)
{
    XDR x;
    std::memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    routine(&x, value);
}

}  // namespace nas

#endif  // NAS_APPLIANCE_XDR_WORDS_H
