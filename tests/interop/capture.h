/*
 * The dissector's view of the tests' traffic: tshark captures the peer's
 * address and port on lo into a pcap file, then decodes it into RPC calls
 * and replies with the NFSv4 fields the tests check.
 */
#ifndef INTEROP_CAPTURE_H
#define INTEROP_CAPTURE_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"

namespace interop {

constexpr const char *kTshark = "/usr/bin/tshark";

/* One captured frame: each decoded field with all its occurrences, in order. */
struct Frame {
    int number = 0;
    std::map<std::string, std::vector<std::string>> fields;
    /* All occurrences of name (empty when the frame has none). */
    const std::vector<std::string> &all(const std::string &name) const;
    /* The first occurrence, or "". */
    std::string first(const std::string &name) const;
    bool has(const std::string &name) const { return !all(name).empty(); }
};

/* An RPC call and the reply with its xid (reply.number 0 when none was seen). */
struct Exchange {
    Frame call, reply;
};

/* An expert item of severity Error, or a malformed packet. */
struct Fault {
    int frame;
    std::string what;
};

struct Decoded {
    std::vector<Exchange> exchanges; /* in the order of the calls */
    std::vector<Fault> faults;
    /* Frames carrying TCP payload that tshark did not dissect as NFS over RPC. */
    std::vector<int> undissected;
    std::string text; /* tshark -V of the whole capture, for failure messages */
};

/* What a capture takes on lo, and how it proves itself live. */
struct CaptureSetup {
    std::string filter;
    /* Connects to an address the filter takes and closes at once: the local
       port used, or -1. */
    std::function<int()> touch;
    int snaplen = 0; /* 0: whole packets */
    /* The peer's: "host <address> and port 2049", marked by touch_peer_port. */
    static CaptureSetup peer();
};

class Capture {
  public:
    explicit Capture(CaptureSetup setup = CaptureSetup::peer()) : setup_(std::move(setup)) {}
    ~Capture() { dumpcap_stop(); }
    /*
     * Starts tshark on lo with the setup's capture filter and snap length and
     * waits (at most 30 s) until it captures. False with *why.
     */
    bool start(const std::string &dir, std::string *why);
    /*
     * Stops the capture (SIGINT, bounded) once an end marker shows that
     * everything before it was written. False with *why.
     */
    bool stop(std::string *why);
    /*
     * Stops the capture and decodes it as NFS over RPC, with the dissector
     * of program 400010 loaded. False with *why when tshark failed; the
     * caller checks the result.
     */
    bool finish(Decoded *out, std::string *why);
    const std::string &pcap() const { return pcap_; }

  private:
    /* A marker connection, true once the capture has flushed it. */
    bool mark(int timeout_ms);
    void dumpcap_stop();
    CaptureSetup setup_;
    std::string dir_, pcap_;
    test_support::Child tshark_;
};

/* The dissector of program 400010 in this tree, as tshark's -X option. */
std::string lua_option();

/* The occurrences of one -T fields column, joined by sep (occurrence=a). */
std::vector<std::string> split_occurrences(const std::string &s, char sep);

/* An expert severity as tshark prints it is PI_ERROR. */
bool is_error_severity(const std::string &s);

/*
 * The faults of d outside those expected: an Error item is expected when it
 * is in a reply whose status list holds one of the statuses the test
 * provoked on purpose.
 */
std::vector<Fault> unexpected_faults(const Decoded &d, const std::set<std::string> &provoked);

}  // namespace interop

#endif
