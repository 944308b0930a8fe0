// The trace and record lines of nas-appliance.
#include "trace.h"

#include <time.h>

#include <cstdio>

#include "nfs4_prot.h"
#include "options.h"

namespace nas {

namespace {

// Client text as one field: quotes and backslashes escaped, control bytes
// as \xNN, so that a tag or name cannot break a line or forge another.
std::string Escaped(const std::string &s)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up compare as large values and pass through unchanged;
    // with a signed char they would be negative and be taken for control bytes.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Room for the backslash, the x, two digits and the terminator: a newline becomes
            // \x0a.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Xid(uint32_t xid)
{
    char text[16];
    std::snprintf(text, sizeof text, "xid=0x%08x", xid);
    return text;
}

// CLIENT:PORT xid=XID "TAG" STATUS, then each operation with its status
// (operations after a failing one were not performed).
std::string Compound(const CompoundRecord &r)
{
    // The tag comes from the client, so it is escaped before it goes between the quotes; so are
    // operation names and locations below.
    std::string s = Endpoint(r.peer, r.peer_port) + " " + Xid(r.xid) + " \"" + Escaped(r.tag) +
                    "\" " + StatusName(r.status);
    for (size_t i = 0; i < r.ops.size(); ++i) {
        const OpRecord &op = r.ops[i];
        // A colon opens the list and commas separate it, so a compound with no operations ends at
        // its status.
        s += i == 0 ? ": " : ", ";
        s += OpName(op.op);
        if (!op.name.empty())
            s += "(" + Escaped(op.name) + ")";
        // The destination a notice names, as the grant checks it.
        if ((op.op == OP_COPY_NOTIFY || op.op == OP_COPY_REVOKE) && op.locations.size() == 1 &&
            op.locations[0].type == NL4_NETADDR)
            s += "(" + Escaped(op.locations[0].netid + " " + op.locations[0].addr) + ")";
        // The status of an operation at or past r.performed is not looked at. With three
        // operations and performed = 2, the third prints "not performed".
        s += " " + (i < r.performed ? StatusName(op.status) : std::string("not performed"));
    }
    return s;
}

}  // namespace

std::string TraceTime(std::chrono::system_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    const time_t secs = static_cast<time_t>(ms.count() / 1000);
    struct tm tm;
    // The _r form fills a local struct, where gmtime would share one static buffer between threads
    // tracing at once.
    gmtime_r(&secs, &tm);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // Continues right after the 19 characters strftime wrote, adding the milliseconds and the Z
    // for UTC: 36123 ms past the minute ends as 36.123Z.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return text;
}

std::string Endpoint(const std::string &address, uint16_t port)
{
    // A colon occurs in IPv6 text but not in IPv4, and the brackets keep the port apart from the
    // address: ::1 with 2049 gives [::1]:2049.
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string TraceLine(const CompoundRecord &r, const std::string &server,
                      std::chrono::microseconds took, std::chrono::system_clock::time_point at)
{
    char ms[32];
    // Microseconds shown as milliseconds with three decimals, so nothing is rounded away: 1234
    // gives 1.234 ms.
    std::snprintf(ms, sizeof ms, "%.3f ms", static_cast<double>(took.count()) / 1000.0);
    return TraceTime(at) + " " + Compound(r) + " (server " + server + ", " + ms + ")";
}

std::string NullTraceLine(const Appliance::NullCall &c, const std::string &server,
                          std::chrono::system_clock::time_point at)
{
    return TraceTime(at) + " " + Endpoint(c.peer, c.peer_port) + " " + Xid(c.xid) +
           " NULL (server " + server + ")";
}

std::string RecordLine(const CompoundRecord &r, const std::string &server)
{
    // Shares Compound() with TraceLine, so a change to how operations print shows in both outputs.
    return Compound(r) + " (server " + server + ", minor " + std::to_string(r.minorversion) +
           ", cred " + std::to_string(r.cred_flavor) + ")";
}

const char *TraceFormat()
{
    // This text is kept by hand: a change to the layout in Compound(), TraceLine(),
    // NullTraceLine() or RecordLine() has to be made here as well.
    return "Trace lines (--trace, on standard output; one per compound or NULL call,\n"
           "written as it is answered):\n"
           "  TIME CLIENT xid=XID \"TAG\" STATUS: OP STATUS, ... (server ADDR, MS ms)\n"
           "  TIME CLIENT xid=XID NULL (server ADDR)\n"
           "  TIME    when it was answered: the system clock in UTC, ISO 8601 with\n"
           "          milliseconds (2027-01-02T23:14:36.123Z)\n"
           "  CLIENT  the client's address and port (127.0.0.1:40312, [::1]:40312);\n"
           "          another appliance's reads for a copy show its own address\n"
           "  XID     the RPC transaction ID, 8 hex digits\n"
           "  TAG     the compound's tag, quotes, backslashes and control bytes escaped\n"
           "  STATUS  the compound's status, then each operation in order with its\n"
           "          key argument in parentheses (LOOKUP(vol)) and its status, or\n"
           "          \"not performed\" after the one that failed\n"
           "  ADDR    the appliance that answered (one of the --listen addresses)\n"
           "  MS      the time taken to decode, perform and encode it\n"
           "--print-records prints the same without TIME and MS, with the compound's\n"
           "minor version and credential flavour: (server ADDR, minor M, cred C).\n";
}

}  // namespace nas
