/*
 * Byte strings for the codec tests: hand-written hex tables and a comparison
 * that names the first differing 4-byte word.
 */
#ifndef WIRE_BYTES_H
#define WIRE_BYTES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using Bytes = std::vector<uint8_t>;

/* Hex digits, whitespace ignored; the tables are written in 4-byte words. */
inline Bytes hex(const std::string &s)
{
    Bytes out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((uint8_t)(hi << 4 | v));
            hi = -1;
        }
    }
    EXPECT_EQ(hi, -1) << "odd number of hex digits in a table row";
    return out;
}

inline std::string word_at(const Bytes &b, size_t w)
{
    char buf[16];
    std::string s;
    for (size_t i = w * 4; i < w * 4 + 4; i++) {
        if (i < b.size()) {
            snprintf(buf, sizeof buf, "%02X", b[i]);
            s += buf;
        } else {
            s += "--";
        }
    }
    return s;
}

inline std::string dump(const Bytes &b)
{
    std::string s;
    for (size_t w = 0; w * 4 < b.size(); w++) {
        s += (w % 8 == 0) ? "\n    " : " ";
        s += word_at(b, w);
    }
    return s;
}

/* Equal, or a message naming the first differing word and both dumps. */
inline ::testing::AssertionResult SameBytes(const Bytes &got, const Bytes &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    size_t w = i / 4;
    return ::testing::AssertionFailure()
           << "first difference at word " << w << " (byte " << w * 4 << "): got " << word_at(got, w)
           << ", want " << word_at(want, w) << "\n  got " << got.size() << " bytes:" << dump(got)
           << "\n  want " << want.size() << " bytes:" << dump(want);
}

#endif /* WIRE_BYTES_H */
