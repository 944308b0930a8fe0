/*
 * Hand-made captures for the dissector's edge cases: XDR written word by
 * word, RPC records, and a pcap file of TCP connections to port 2049 whose
 * frames may be cut to a snap length, as a capture cuts them.
 */
#ifndef INTEROP_HANDMADE_H
#define INTEROP_HANDMADE_H

#include <cstdint>
#include <string>
#include <vector>

namespace interop {

/* XDR items appended in order (RFC 4506). */
class Xdr {
  public:
    Xdr &u32(uint32_t v);
    Xdr &u64(uint64_t v);
    /* A variable-length opaque or string: length, bytes, zero fill. */
    Xdr &opaque(const std::string &bytes);
    /* Fixed-length opaque: the bytes and zero fill. */
    Xdr &fixed(const std::string &bytes);
    Xdr &append(const Xdr &more);
    const std::string &bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

/* A call header with AUTH_UNIX credentials (uid and gid 0) and no verifier. */
Xdr call_header(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc);
/* An accepted, successful reply header. */
Xdr reply_header(uint32_t xid);
/* A one-fragment record: the record mark, then the message. */
std::string record(const Xdr &message);

/*
 * A pcap file (Ethernet, IPv4) of TCP connections from 127.0.0.1 to
 * server port 2049, each opened with a handshake, 1 ms between frames.
 */
class PcapFile {
  public:
    /* A new connection from client_port to `server`; returns its number. */
    int connect(uint16_t client_port, const std::string &server = "127.9.9.9");
    /*
     * The next segment of connection `conn` in one direction (at most
     * 65000 bytes). `snap` > 0 keeps only that many bytes of the frame.
     */
    void segment(int conn, bool from_client, const std::string &payload, size_t snap = 0);
    /* A record in segments of at most `max` bytes, each cut to `snap`. */
    void segments(int conn, bool from_client, const std::string &payload, size_t max,
                  size_t snap = 0);
    /* The end of connection `conn` from one side: FIN, no payload. */
    void close(int conn, bool from_client);
    bool write(const std::string &path) const;

  private:
    struct Conn {
        uint16_t client_port;
        uint32_t server_ip;
        uint32_t seq[2]; /* next sequence number from the client [0] and the server [1] */
    };
    void frame(const Conn &c, bool from_client, uint8_t flags, const std::string &payload,
               size_t snap);
    std::vector<Conn> conns_;
    std::string records_;
    uint32_t usec_ = 0;
};

}  // namespace interop

#endif
