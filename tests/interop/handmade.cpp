/* XDR, RPC records and pcap frames written by hand. */
#include "handmade.h"

#include <arpa/inet.h>

#include <fstream>

namespace interop {

namespace {

void put_be(std::string *out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_le32(std::string *out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint16_t ip_checksum(const std::string &header)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2)
        sum += (static_cast<uint8_t>(header[i]) << 8) | static_cast<uint8_t>(header[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
constexpr uint32_t kClientIp = 0x7f000001; /* 127.0.0.1 */

}  // namespace

Xdr &Xdr::u32(uint32_t v)
{
    put_be(&bytes_, v, 4);
    return *this;
}

Xdr &Xdr::u64(uint64_t v)
{
    put_be(&bytes_, v, 8);
    return *this;
}

Xdr &Xdr::opaque(const std::string &bytes)
{
    u32(static_cast<uint32_t>(bytes.size()));
    return fixed(bytes);
}

Xdr &Xdr::fixed(const std::string &bytes)
{
    bytes_ += bytes;
    bytes_.append((4 - bytes.size() % 4) % 4, '\0');
    return *this;
}

Xdr &Xdr::append(const Xdr &more)
{
    bytes_ += more.bytes_;
    return *this;
}

Xdr call_header(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc)
{
    Xdr cred;
    cred.u32(0).opaque("vm").u32(0).u32(0).u32(0); /* stamp, machine, uid, gid, no gids */
    Xdr x;
    x.u32(xid).u32(0).u32(2).u32(prog).u32(vers).u32(proc);
    x.u32(1).opaque(cred.bytes()); /* AUTH_UNIX */
    x.u32(0).u32(0);               /* verifier AUTH_NONE */
    return x;
}

Xdr reply_header(uint32_t xid)
{
    Xdr x;
    x.u32(xid).u32(1).u32(0); /* reply, MSG_ACCEPTED */
    x.u32(0).u32(0);          /* verifier AUTH_NONE */
    x.u32(0);                 /* SUCCESS */
    return x;
}

std::string record(const Xdr &message)
{
    std::string out;
    put_be(&out, 0x80000000u | static_cast<uint32_t>(message.bytes().size()), 4);
    return out + message.bytes();
}

int PcapFile::connect(uint16_t client_port, const std::string &server)
{
    in_addr a = {};
    inet_pton(AF_INET, server.c_str(), &a);
    Conn c = {client_port, ntohl(a.s_addr), {1000, 5000}};
    frame(c, true, kSyn, "", 0);
    c.seq[0]++;
    frame(c, false, kSyn | kAck, "", 0);
    c.seq[1]++;
    frame(c, true, kAck, "", 0);
    conns_.push_back(c);
    return static_cast<int>(conns_.size() - 1);
}

void PcapFile::segment(int conn, bool from_client, const std::string &payload, size_t snap)
{
    Conn &c = conns_.at(static_cast<size_t>(conn));
    frame(c, from_client, kPsh | kAck, payload, snap);
    c.seq[from_client ? 0 : 1] += static_cast<uint32_t>(payload.size());
}

void PcapFile::close(int conn, bool from_client)
{
    Conn &c = conns_.at(static_cast<size_t>(conn));
    frame(c, from_client, kFin | kAck, "", 0);
    c.seq[from_client ? 0 : 1]++;
}

void PcapFile::segments(int conn, bool from_client, const std::string &payload, size_t max,
                        size_t snap)
{
    for (size_t at = 0; at < payload.size(); at += max)
        segment(conn, from_client, payload.substr(at, max), snap);
}

void PcapFile::frame(const Conn &c, bool from_client, uint8_t flags, const std::string &payload,
                     size_t snap)
{
    std::string tcp;
    put_be(&tcp, from_client ? c.client_port : 2049, 2);
    put_be(&tcp, from_client ? 2049 : c.client_port, 2);
    put_be(&tcp, c.seq[from_client ? 0 : 1], 4);
    put_be(&tcp, (flags & kAck) ? c.seq[from_client ? 1 : 0] : 0, 4);
    tcp.push_back(0x50); /* 20-byte header */
    tcp.push_back(static_cast<char>(flags));
    put_be(&tcp, 65535, 2); /* window */
    put_be(&tcp, 0, 4);     /* checksum (not verified), urgent pointer */
    std::string ip;
    ip.push_back(0x45);
    ip.push_back(0);
    put_be(&ip, 20 + tcp.size() + payload.size(), 2);
    put_be(&ip, 0, 2);      /* identification */
    put_be(&ip, 0x4000, 2); /* don't fragment */
    ip.push_back(64);
    ip.push_back(6); /* TCP */
    put_be(&ip, 0, 2);
    put_be(&ip, from_client ? kClientIp : c.server_ip, 4);
    put_be(&ip, from_client ? c.server_ip : kClientIp, 4);
    uint16_t sum = ip_checksum(ip);
    ip[10] = static_cast<char>(sum >> 8);
    ip[11] = static_cast<char>(sum & 0xff);
    std::string eth(12, '\0');
    put_be(&eth, 0x0800, 2);
    std::string f = eth + ip + tcp + payload;
    size_t kept = snap > 0 && snap < f.size() ? snap : f.size();
    usec_ += 1000;
    put_le32(&records_, 1700000000 + usec_ / 1000000);
    put_le32(&records_, usec_ % 1000000);
    put_le32(&records_, static_cast<uint32_t>(kept));
    put_le32(&records_, static_cast<uint32_t>(f.size()));
    records_ += f.substr(0, kept);
}

bool PcapFile::write(const std::string &path) const
{
    std::string header;
    put_le32(&header, 0xa1b2c3d4); /* microsecond timestamps */
    header += std::string("\x02\x00\x04\x00", 4);
    put_le32(&header, 0);      /* time zone */
    put_le32(&header, 0);      /* accuracy */
    put_le32(&header, 262144); /* snap length of the file */
    put_le32(&header, 1);      /* Ethernet */
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header << records_;
    return static_cast<bool>(out);
}

}  // namespace interop
