/*
 * The requests the plugin sends, as whole COMPOUND4args with the bytes
 * written by hand from RFC 5661/7530 and the appliance's worked encodings:
 * one table for the generated codec's tests and the in-place encoder's.
 * Req holds what a request points to while it is encoded.
 */
#ifndef REQUEST_TABLE_H
#define REQUEST_TABLE_H

#include <stdint.h>
#include <string.h>

#include <deque>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "nfs4_prot.h"
#include "wire_bytes.h"

/*
 * Storage for one request or record: every string, mask, value and handle
 * the record points to lives here until the encoding is done.
 */
struct Req {
    std::deque<std::string> strings;
    std::deque<std::vector<uint32_t>> masks;
    std::deque<Bytes> blobs;
    std::deque<std::vector<netloc4>> locs;
    std::deque<std::vector<stateid4>> sids;
    std::vector<nfs_argop4> ops;
    COMPOUND4args args;

    Req()
    {
        memset(&args, 0, sizeof args);
        ops.reserve(64); /* op() hands out references: no reallocation */
    }

    char *cstr(const char *s)
    {
        strings.emplace_back(s);
        return &strings.back()[0];
    }
    utf8string str(const char *s)
    {
        utf8string u;
        u.utf8string_len = (u_int)strlen(s);
        u.utf8string_val = cstr(s);
        return u;
    }
    bitmap4 mask(std::initializer_list<uint32_t> w)
    {
        masks.emplace_back(w);
        bitmap4 b;
        b.bitmap4_len = (u_int)masks.back().size();
        b.bitmap4_val = masks.back().data();
        return b;
    }
    Bytes &blob(const std::string &hexs)
    {
        blobs.push_back(hex(hexs));
        return blobs.back();
    }
    attrlist4 vals(const std::string &hexs)
    {
        Bytes &b = blob(hexs);
        attrlist4 a;
        a.attrlist4_len = (u_int)b.size();
        a.attrlist4_val = (char *)b.data();
        return a;
    }
    nfs_fh4 fh(const std::string &hexs)
    {
        Bytes &b = blob(hexs);
        nfs_fh4 f;
        f.nfs_fh4_len = (u_int)b.size();
        f.nfs_fh4_val = (char *)b.data();
        return f;
    }
    netloc4 addr(const char *netid, const char *uaddr)
    {
        netloc4 l;
        memset(&l, 0, sizeof l);
        l.nl_type = NL4_NETADDR;
        l.netloc4_u.nl_addr.na_r_netid = cstr(netid);
        l.netloc4_u.nl_addr.na_r_addr = cstr(uaddr);
        return l;
    }
    netloc4 name(const char *n)
    {
        netloc4 l;
        memset(&l, 0, sizeof l);
        l.nl_type = NL4_NAME;
        l.netloc4_u.nl_name = str(n);
        return l;
    }
    nfs_argop4 &op(nfs_opnum4 num)
    {
        ops.emplace_back();
        memset(&ops.back(), 0, sizeof ops.back());
        ops.back().argop = num;
        return ops.back();
    }
    void finish(const char *tag)
    {
        args.tag = str(tag);
        args.minorversion = 0;
        args.argarray.argarray_len = (u_int)ops.size();
        args.argarray.argarray_val = ops.data();
    }
};

/* `count` copies of one word, for the long handles of the boundary rows. */
std::string words(const char *word, int count);

/* Stateid whose `other` holds twelve consecutive bytes from `first`. */
stateid4 sid(uint32_t seqid, uint8_t first);

/* One request: its name, how to build it, its bytes in 4-byte words. */
struct RequestRow {
    const char *name;
    void (*build)(Req &);
    const char *bytes;
};
void PrintTo(const RequestRow &r, std::ostream *os);

extern const RequestRow kRequests[];
extern const size_t kRequestCount;

#endif /* REQUEST_TABLE_H */
