// Parsing of the nas-appliance command line. Every flag applies to the
// appliance of the latest --listen (or to the one implicit appliance). One
// table holds each flag with its argument, its help and its handler, and
// prints --help. Operation names and numbers are those of the table of
// operations (operations.cpp).
#include "options.h"

#include <cctype>
#include <functional>
#include <initializer_list>

#include "command_line.h"
#include "loopback.h"
#include "nfs4_prot.h"
#include "trace.h"

namespace nas {

namespace {

using command_line::ParseNumber;
using command_line::ParseSize;

// One row of the status table: the symbolic name as it is typed and printed, and the number it
// stands for. StatusNumber and StatusName both search the rows from the top.
struct NamedStatus {
    const char *name;
    nfsstat4 value;
};

// A row's name and number, from the generated header.
#define STATUS(name) #name, name
// A status missing from this table can still be used by number: StatusNumber takes plain numbers
// without looking here, and StatusName prints the number when no row matches. A new row makes the
// name known in both directions.
constexpr NamedStatus kStatuses[] = {
    {STATUS(NFS4_OK)},
    {STATUS(NFS4ERR_PERM)},
    {STATUS(NFS4ERR_NOENT)},
    {STATUS(NFS4ERR_IO)},
    {STATUS(NFS4ERR_NXIO)},
    {STATUS(NFS4ERR_ACCESS)},
    {STATUS(NFS4ERR_EXIST)},
    {STATUS(NFS4ERR_XDEV)},
    {STATUS(NFS4ERR_NOTDIR)},
    {STATUS(NFS4ERR_ISDIR)},
    {STATUS(NFS4ERR_INVAL)},
    {STATUS(NFS4ERR_FBIG)},
    {STATUS(NFS4ERR_NOSPC)},
    {STATUS(NFS4ERR_ROFS)},
    {STATUS(NFS4ERR_NAMETOOLONG)},
    {STATUS(NFS4ERR_DQUOT)},
    {STATUS(NFS4ERR_STALE)},
    {STATUS(NFS4ERR_BADHANDLE)},
    {STATUS(NFS4ERR_NOTSUPP)},
    {STATUS(NFS4ERR_SERVERFAULT)},
    {STATUS(NFS4ERR_DELAY)},
    {STATUS(NFS4ERR_EXPIRED)},
    {STATUS(NFS4ERR_SHARE_DENIED)},
    {STATUS(NFS4ERR_CLID_INUSE)},
    {STATUS(NFS4ERR_RESOURCE)},
    {STATUS(NFS4ERR_NOFILEHANDLE)},
    {STATUS(NFS4ERR_MINOR_VERS_MISMATCH)},
    {STATUS(NFS4ERR_STALE_CLIENTID)},
    {STATUS(NFS4ERR_STALE_STATEID)},
    {STATUS(NFS4ERR_OLD_STATEID)},
    {STATUS(NFS4ERR_BAD_STATEID)},
    {STATUS(NFS4ERR_BAD_SEQID)},
    {STATUS(NFS4ERR_SYMLINK)},
    {STATUS(NFS4ERR_RESTOREFH)},
    {STATUS(NFS4ERR_ATTRNOTSUPP)},
    {STATUS(NFS4ERR_BADXDR)},
    {STATUS(NFS4ERR_BADOWNER)},
    {STATUS(NFS4ERR_OP_ILLEGAL)},
    {STATUS(NFS4ERR_WRONG_TYPE)},
};
#undef STATUS

// A fault count: a whole number, or -1 for "until cleared".
bool ParseCount(const std::string &s, int *v)
{
    // The text "-1" is matched whole before ParseNumber sees it; every other form, good or bad, is
    // left to ParseNumber.
    if (s == "-1") {
        *v = -1;
        return true;
    }
    return ParseNumber(s, v);
}

// Bytes written as pairs of hex digits, blanks and underscores between them
// ignored.
bool HexBytes(const std::string &hex, std::string *out)
{
    // Holds digit values from 0 to 15, not characters, so that the pairing below needs only a
    // shift and an or.
    std::string nibbles;
    for (char c : hex) {
        // Blanks and underscores are dropped before the pairs are formed, so they may also stand
        // inside a pair: "0 a" reads as "0a".
        if (c == ' ' || c == '_')
            continue;
        // The cast matters: the <cctype> functions are undefined for negative values, which a
        // plain char can hold for bytes above 127.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        nibbles.push_back(
            static_cast<char>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
    }
    // An odd number of digits is refused before `*out` is touched, so a failed call leaves the
    // caller's bytes as they were. No digits at all is accepted and gives an empty string.
    if (nibbles.size() % 2)
        return false;
    out->clear();
    // The first digit of a pair is the high half: "0a ff" gives the values 0, 10, 15, 15 and so
    // the two bytes 0x0a and 0xff.
    for (size_t i = 0; i < nibbles.size(); i += 2)
        out->push_back(static_cast<char>(nibbles[i] << 4 | nibbles[i + 1]));
    return true;
}

// A listening address: IPv4 or IPv6 text, IPv6 also in brackets, or
// "localhost" (127.0.0.1, as the name resolves here). Empty when refused.
std::string ListenAddress(std::string s)
{
    if (s == "localhost")
        return "127.0.0.1";
    // The length test leaves "[]" as it is, so stripping the brackets cannot produce an empty
    // address. What follows sees the text without brackets, and that is also the form returned.
    if (s.size() > 2 && s.front() == '[' && s.back() == ']')
        s = s.substr(1, s.size() - 2);
    sockaddr_storage ss;
    socklen_t len;
    // SocketAddress serves here only as a check of the text: the socket address it fills in is
    // dropped, and kNfsPort has no bearing on the port chosen with --port.
    return SocketAddress(s, kNfsPort, &ss, &len) ? s : "";
}

// Cuts at every `sep` and keeps empty elements, so n separators give n + 1 elements: "3:tag=a:"
// gives "3", "tag=a" and "". The result has at least one element, even for an empty string.
std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return out;
        // After a trailing separator `start` equals the length of `s`; find then reports no match
        // and substr gives the last, empty element.
        start = p + 1;
    }
}

// `*rest` = what follows `prefix` in `s`, when `s` starts with it.
bool After(const std::string &s, const char *prefix, std::string *rest)
{
    std::string p = prefix;
    // When `s` is shorter than the prefix, compare looks at what there is and reports a
    // difference, so no length check is needed. `*rest` is written only on a match.
    if (s.compare(0, p.size(), p) != 0)
        return false;
    *rest = s.substr(p.size());
    return true;
}

// One ":"-separated tail element of a fault: "key=" takes the rest of the
// element as its value, a bare word takes none.
struct Tail {
    // The final character decides the form: "count=" takes a value, "after" is a bare word.
    // ParseTails reads that last character, so a key must not be empty.
    const char *key;
    // Stores the value and returns false to refuse it. The setters in this code hold pointers or
    // references to the handler's variables, so a Tail must not outlive the call that made it.
    std::function<bool(const std::string &)> set;
};

// For counts kept unsigned. The count of a status fault goes through ParseCount instead, because
// -1 has a meaning there.
Tail CountTail(uint32_t *count)
{
    return {"count=", [count](const std::string &v) { return ParseNumber(v, count); }};
}

// Takes any text, even none. A tag cannot contain ":" because ParseTails has already split the
// value there.
Tail TagTail(std::string *tag)
{
    return {"tag=", [tag](const std::string &v) {
                *tag = v;
                return true;
            }};
}

// The tails of a fault value: every element after the first must match one
// of `tails` and be accepted by it.
bool ParseTails(const std::string &value, std::initializer_list<Tail> tails)
{
    // Element 0 is the head, which the callers read through Head, so the loop starts at 1. A
    // trailing ":" leaves an empty last element, which matches no tail and makes the whole value
    // fail.
    std::vector<std::string> parts = Split(value, ':');
    for (size_t k = 1; k < parts.size(); ++k) {
        bool taken = false;
        // The first tail whose key matches decides: if its setter refuses the value, no other tail
        // is tried. Elements may come in any order, and a repeated key calls its setter again, so
        // the later value replaces the earlier one.
        for (const Tail &t : tails) {
            std::string key = t.key, v;
            bool valued = key.back() == '=';
            // A valued key needs only to begin the element, while a bare word must be the whole of
            // it: "after" matches, "afterwards" does not.
            if (valued ? After(parts[k], t.key, &v) : parts[k] == key) {
                taken = t.set(v);
                break;
            }
        }
        if (!taken)
            return false;
    }
    return true;
}

// The head of a fault value: what comes before its first ':'.
std::string Head(const std::string &value) { return value.substr(0, value.find(':')); }

// The parse in progress: the command line so far, and the appliance that
// flags apply to.
struct Parser {
    // Filled in step by step by the handlers and returned by ParseCommandLine. Port, trace, record
    // printing and help belong to the whole run; the other settings are kept per appliance.
    CommandLine cl;
    // Creates the implicit appliance the first time a flag needs one. The reference points into
    // the vector, so it must not be kept across a call that adds an appliance, as Listen may.
    ApplianceSpec &Current()
    {
        if (cl.appliances.empty())
            cl.appliances.emplace_back();
        return cl.appliances.back();
    }
};

using Flag = command_line::Flag<Parser>;

// Either gives its address to the appliance that earlier flags created or starts a new one, which
// then becomes the one Current returns.
bool Listen(Parser &p, const std::string &v, std::string *why)
{
    std::string address = ListenAddress(v);
    if (address.empty()) {
        *why = "expected an IPv4 or IPv6 address of this machine (IPv6 in brackets or not) or "
               "localhost";
        return false;
    }
    std::vector<ApplianceSpec> &apps = p.cl.appliances;
    if (apps.size() == 1 && apps[0].address.empty() && apps[0].exports.empty()) {
        apps[0].address = address;  // flags given before the first --listen
    } else {
        apps.emplace_back();
        apps.back().address = address;
    }
    return true;
}

// Adds one export to the current appliance. Whether DIR exists is not checked here, only that it
// is not empty.
bool Export(Parser &p, const std::string &v, std::string *why)
{
    // The first "=" separates the two, so DIR may contain more of them but PATH may not:
    // "/vol/a=/tmp/x=y" exports /tmp/x=y as /vol/a.
    size_t eq = v.find('=');
    *why = "expected PATH=DIR, PATH " + std::string(kExportPathForm) + " and DIR a directory";
    if (eq == std::string::npos || eq + 1 == v.size() || !ValidExportPath(v.substr(0, eq)))
        return false;
    p.Current().exports.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    return true;
}

// Like most handlers that take a value, it fills in `*why` before looking at the value.
// ParseCommandLine reads that text when the value is refused, and also runs the handler with an
// empty value just to obtain it when the value is missing.
bool OwnerFormatFlag(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected numeric or names";
    if (v != "numeric" && v != "names")
        return false;
    p.Current().options.owner_format = v == "names" ? OwnerFormat::kNames : OwnerFormat::kNumeric;
    return true;
}

// Appends to the current appliance's list, so repeated flags add up in the order given. Only the
// shape is checked: NETID, UADDR and TEXT are stored as typed, even when empty.
bool LocationFlag(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected netaddr:NETID:UADDR (e.g. netaddr:tcp:127.0.0.5.8.1), name:TEXT or url:TEXT";
    Location loc;
    std::string rest;
    // The second test requires a ":" after NETID. Without it the value fits neither of the other
    // prefixes and is refused.
    if (After(v, "netaddr:", &rest) && rest.find(':') != std::string::npos) {
        loc.type = 2;
        // Only the first ":" after the prefix separates, so an IPv6 address keeps its colons:
        // "netaddr:tcp6:::1.8.1" gives the netid "tcp6" and the address "::1.8.1".
        loc.netid = rest.substr(0, rest.find(':'));
        loc.addr = rest.substr(rest.find(':') + 1);
    } else if (After(v, "name:", &rest) || After(v, "url:", &rest)) {
        // Only "name:" and "url:" reach this line, so the first letter is enough to tell them
        // apart.
        loc.type = v[0] == 'n' ? 0 : 1;
        loc.text = rest;
    } else {
        return false;
    }
    p.Current().options.locations.push_back(loc);
    return true;
}

// Sets the mode in place, so the last --copy-mode for an appliance decides. The threshold is
// written only by the async-above form.
bool CopyModeFlag(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected sync, async or async-above=SIZE (SIZE such as 64M)";
    CopyPolicy &c = p.Current().options.copy;
    std::string size;
    if (v == "sync") {
        c.mode = CopyMode::kSync;
    } else if (v == "async") {
        // The size is parsed straight into the policy, and the mode changes only once it has been
        // accepted: "async-above=64M" sets both.
        c.mode = CopyMode::kAsync;
    } else if (After(v, "async-above=", &size) && ParseSize(size, &c.async_threshold)) {
        c.mode = CopyMode::kAsyncAbove;
    } else {
        return false;
    }
    return true;
}

// Chooses the pace of background copies. The size goes into a local first, so the byte fields and
// the pacing change only when the whole value is accepted.
bool CopyPacingFlag(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected free, rate=SIZE or per-poll=SIZE[:every=K] (SIZE above 0, such as 256M; K "
           "at least 1)";
    CopyPolicy &c = p.Current().options.copy;
    std::string size;
    uint64_t n = 0;
    if (v == "free") {
        c.pacing = CopyPacing::kFree;
    } else if (After(v, "per-poll=", &size) && ParseSize(Head(size), &n) && n > 0 &&
               ParseTails(size, {{"every=", [&c](const std::string &k) {
                                      return ParseNumber(k, &c.polls_per_step) &&
                                             c.polls_per_step > 0;
                                  }}})) {
        c.pacing = CopyPacing::kPerPoll;
        c.bytes_per_poll = n;
    } else if (After(v, "rate=", &size) && ParseSize(size, &n) && n > 0) {
        c.pacing = CopyPacing::kRate;
        c.bytes_per_second = n;
    } else {
        return false;
    }
    return true;
}

// Collects the fault in a local and adds it to the appliance only when every part has been
// accepted, so a malformed value leaves no half-filled fault behind. Repeated flags add further
// faults, kept in command-line order.
bool FaultDelay(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected N[:tag=T][:op=OP][:every=K]: a count, then any of a tag, an operation and K "
           "at least 1";
    DelayFault f;
    bool ok =
        ParseNumber(Head(v), &f.count) &&
        ParseTails(v, {TagTail(&f.tag),
                       {"op=", [&f](const std::string &op) { return (f.op = OpNumber(op)) >= 0; }},
                       {"every=", [&f](const std::string &k) {
                            return ParseNumber(k, &f.every) && f.every > 0;
                        }}});
    if (ok)
        p.Current().delays.push_back(f);
    return ok;
}

// Reads OP=STATUS from the head, then the optional tails. "18=10008:count=-1" makes operation 18
// fail with status 10008 until cleared.
bool FaultStatus(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected OP=STATUS[:count=N][:attr=A] (OPEN=NFS4ERR_DELAY, 18=10008; N a count or "
           "-1, A an attribute number)";
    StatusFault f;
    // Looking for "=" in the head alone keeps that of a tail from being taken for it:
    // "OPEN:count=2" has the head "OPEN" and is refused for lack of a status.
    std::string head = Head(v);
    size_t eq = head.find('=');
    long status = -1;
    // The order counts: the missing "=" is ruled out first, so `eq` is a real position when the
    // two substrings are taken.
    if (eq == std::string::npos || (f.op = OpNumber(head.substr(0, eq))) < 0 ||
        (status = StatusNumber(head.substr(eq + 1))) < 0)
        return false;
    // The negative answer for an unknown status has been ruled out above, so the conversion to
    // unsigned keeps the value.
    f.status = static_cast<uint32_t>(status);
    bool ok =
        ParseTails(v, {{"count=", [&f](const std::string &n) { return ParseCount(n, &f.count); }},
                       {"attr=", [&f](const std::string &n) { return ParseNumber(n, &f.attr); }}});
    if (ok)
        p.Current().statuses.push_back(f);
    return ok;
}

// Reads the operation from the head; the tails choose the side, the count and the tag.
bool FaultDrop(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected OP[:after|:before][:count=N][:tag=T] (OPEN, 18)";
    DropFault f;
    // Builds the setter for a bare word. The string it receives is empty and ignored; which word
    // matched is already fixed in `after`. If both words are given, the later one holds.
    auto side = [&f](bool after) {
        return [&f, after](const std::string &) {
            f.after = after;
            return true;
        };
    };
    bool ok = (f.op = OpNumber(Head(v))) >= 0 && ParseTails(v, {{"after", side(true)},
                                                                {"before", side(false)},
                                                                CountTail(&f.count),
                                                                TagTail(&f.tag)});
    if (ok)
        p.Current().drops.push_back(f);
    return ok;
}

// An appliance has one read fault, not a list, so a repeated flag overwrites the earlier values.
// --fault-read-short sets another field of the same structure, and the two flags can be combined.
bool FaultReadStop(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected SIZE:eof, SIZE:empty or SIZE:silent (SIZE such as 1M)";
    ReadFault &f = p.Current().read_fault;
    // Everything after the first ":", or nothing when there is none. It must equal one of the
    // three words, so both "1M" and "1M:eof:x" are refused.
    std::string then = v.substr(v.find(':') == std::string::npos ? v.size() : v.find(':') + 1);
    if (!ParseSize(Head(v), &f.after))
        return false;
    if (then == "eof")
        f.then = ReadFault::kEof;
    else if (then == "empty")
        f.then = ReadFault::kEmpty;
    else if (then == "silent")
        f.then = ReadFault::kSilent;
    else
        return false;
    return true;
}

// Decodes the head as hex and adds the reply to the appliance's list: "00 0a:count=2" stores two
// bytes and a count of 2. The bytes are not checked for being a well-formed reply.
bool FaultRawReply(Parser &p, const std::string &v, std::string *why)
{
    *why = "expected HEX[:count=N][:tag=T]: pairs of hex digits (blanks and _ between them "
           "ignored)";
    RawReplyFault f;
    bool ok = HexBytes(Head(v), &f.bytes) && ParseTails(v, {CountTail(&f.count), TagTail(&f.tag)});
    if (ok)
        p.Current().raws.push_back(f);
    return ok;
}

// Drives lookup, help and completion alike, so a new flag needs just its row here; the order is
// that of --help. A row without a name is a heading and has no handler. A row without an argument
// is a switch, whose handler gets an empty value. The words at the end of some rows, such as
// "numeric names", are fixed values of the flag.
const Flag kFlags[] = {
    {nullptr, nullptr,
     "Appliances (every later flag applies to the appliance of the latest --listen;\n"
     "without --listen there is one appliance on a fresh 127.x.y.z address):",
     nullptr, nullptr},
    {"--listen", "ADDR", "start an appliance on ADDR: IPv4, IPv6 (brackets\noptional) or localhost",
     Listen, nullptr},
    {"--port", "N", "TCP port of every appliance (default 2049)",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "expected a port number from 1 to 65535";
         // Stored on the command line and not through Current, so it holds for all appliances
         // wherever it stands, and giving it does not create the implicit appliance.
         return ParseNumber(v, &p.cl.port) && p.cl.port != 0;
     },
     nullptr},
    {"--export", "PATH=DIR", "export local directory DIR as PATH (e.g. /vol/ds1=/tmp/ds1)", Export,
     nullptr},
    {nullptr, nullptr, "\nBehaviour:", nullptr, nullptr},
    {"--no-open-confirm", nullptr, "new open owners need no OPEN_CONFIRM",
     [](Parser &p, const std::string &, std::string *) {
         p.Current().options.open_confirm = false;
         return true;
     },
     nullptr},
    {"--read-delegation", nullptr, "OPEN grants read delegations",
     [](Parser &p, const std::string &, std::string *) {
         p.Current().options.read_delegation = true;
         return true;
     },
     nullptr},
    {"--owner-format", "F", "owner strings: numeric (default) or names", OwnerFormatFlag, nullptr,
     0, "numeric names"},
    {"--owner-domain", "D", "with names: append @D",
     [](Parser &p, const std::string &v, std::string *) {
         // Any text is taken and no reason is set, so the message for a missing value ends after
         // "needs D".
         p.Current().options.owner_domain = v;
         return true;
     },
     nullptr},
    {"--lease-seconds", "N", "lease time reported (default 90)",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "expected a number of seconds";
         return ParseNumber(v, &p.Current().options.lease_seconds);
     },
     nullptr},
    {"--location", "LOC",
     "a location COPY_NOTIFY answers (repeatable; default:\n"
     "the appliance's own address): netaddr:NETID:UADDR,\nname:TEXT or url:TEXT",
     LocationFlag, nullptr},
    {"--copy-mode", "M",
     "sync (default: COPY answers once the file is copied),\n"
     "async (every COPY copies in the background, polled\n"
     "with COPY_STATUS), or async-above=SIZE (background\n"
     "for sources larger than SIZE)",
     CopyModeFlag, nullptr, 0, "sync async"},
    {"--copy-pacing", "P",
     "how fast a background copy moves; the plugin polls\n"
     "once a second, so a clone of F bytes takes:\n"
     "free (default): as long as the disk takes, plus up\n"
     "  to a second for the poll that sees the end;\n"
     "rate=SIZE: SIZE bytes a second, F/SIZE seconds\n"
     "  (1G at rate=256M: 4 s);\n"
     "per-poll=SIZE[:every=K]: SIZE bytes at each (K-th)\n"
     "  COPY_STATUS, about K*F/SIZE seconds (1G at\n"
     "  per-poll=1M: 17 minutes); for tests that count polls",
     CopyPacingFlag, nullptr},
    {"--pull-deadline", "MS",
     "a copy from another appliance waits at most MS\n"
     "milliseconds for each read (and its connect) before\n"
     "it fails with NFS4ERR_IO (default 120000). It dials\n"
     "the source's location from this appliance's own\n"
     "address (the one its grant names); listening on\n"
     "0.0.0.0 or ::, or dialing the other family, the\n"
     "kernel chooses the address",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "expected a number of milliseconds from 1 to 3600000";
         uint32_t ms;
         // `ms` has no initial value; the test for 0 is reached only after ParseNumber has
         // succeeded and set it.
         if (!ParseNumber(v, &ms, 3600000u) || ms == 0)
             return false;
         p.Current().options.pull_deadline = std::chrono::milliseconds(ms);
         return true;
     },
     nullptr},
    {"--copy-final-status", "S", "final status background copies report (e.g. 10006)",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "expected a status by name or number (NFS4ERR_SERVERFAULT, 10006)";
         long s = StatusNumber(v);
         // The option is written only for a known status. Converting the -1 of a refused one would
         // turn it into a large unsigned number.
         if (s >= 0)
             p.Current().options.copy.final_status = static_cast<uint32_t>(s);
         return s >= 0;
     },
     nullptr},
    {"--program", "N",
     "serve RPC program N instead of 400010 (a client\nasking for 400010 gets PROG_UNAVAIL)",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "expected a program number";
         return ParseNumber(v, &p.Current().options.program);
     },
     nullptr},
    {"--program-version", "N",
     "serve version N of the program instead of 1 (others\nget PROG_MISMATCH naming N)",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "expected a version number";
         return ParseNumber(v, &p.Current().options.version);
     },
     nullptr},
    {"--no-space-reservation", nullptr,
     "serve no space-reservation attribute (77): not in\nthe supported attributes, refused by "
     "SETATTR",
     [](Parser &p, const std::string &, std::string *) {
         p.Current().options.space_reservation = false;
         return true;
     },
     nullptr},
    {"--no-copy-operations", nullptr,
     "serve none of the copy operations: COPY_NOTIFY,\nCOPY_REVOKE, COPY, COPY_ABORT and "
     "COPY_STATUS get\nNFS4ERR_OP_ILLEGAL",
     [](Parser &p, const std::string &, std::string *) {
         p.Current().options.copy_operations = false;
         return true;
     },
     nullptr},
    {nullptr, nullptr,
     "\nFaults (OP and STATUS by number or name, e.g. OPEN, NFS4ERR_DELAY):", nullptr, nullptr},
    {"--fault-delay", "N[:tag=T][:op=OP][:every=K]",
     "NFS4ERR_DELAY for the next N matching compounds\n"
     "(every=K: the first and then one in K of them)",
     FaultDelay, nullptr},
    {"--fault-status", "OP=STATUS[:count=N][:attr=A]", "OP fails with STATUS (count -1: always)",
     FaultStatus, nullptr},
    {"--fault-drop", "OP[:after][:count=N][:tag=T]", "close the connection before (or after) OP",
     FaultDrop, nullptr},
    {"--fault-raw-reply", "HEX[:count=N][:tag=T]", "answer COMPOUND with these result bytes",
     FaultRawReply, nullptr},
    {"--fault-read-short", "SIZE",
     "READs served to a copying appliance answer at most\nSIZE bytes each (short reads)",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "expected a byte count above 0 (such as 64K)";
         uint64_t &n = p.Current().read_fault.max_bytes;
         return ParseSize(v, &n) && n > 0;
     },
     nullptr},
    {"--fault-read-stop", "SIZE:eof|empty|silent",
     "once SIZE bytes have been served, every READ answers\n"
     "no bytes with eof (eof), no bytes without it (empty)\n"
     "or nothing at all (silent: the connection is held)",
     FaultReadStop, nullptr},
    {"--fault-refuse-null", nullptr, "NULL gets PROG_UNAVAIL",
     [](Parser &p, const std::string &, std::string *) {
         p.Current().refuse_null = true;
         return true;
     },
     nullptr},
    {"--fault-reply-delay", "MS", "every reply waits MS milliseconds",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "expected a number of milliseconds up to 3600000";
         // Unlike --pull-deadline, this handler adds no test for 0; the upper limit is the same,
         // one hour.
         return ParseNumber(v, &p.Current().reply_delay_ms, 3600000);
     },
     nullptr},
    {nullptr, nullptr, "\nOutput:", nullptr, nullptr},
    {"--trace", nullptr,
     "print a line on standard output for each compound\n"
     "and each NULL call as it is answered (the format\n"
     "is below)",
     [](Parser &p, const std::string &, std::string *) {
         p.cl.trace = true;
         return true;
     },
     nullptr},
    {"--print-records", nullptr, "print every compound received on standard output\nwhen stopping",
     [](Parser &p, const std::string &, std::string *) {
         p.cl.print_records = true;
         return true;
     },
     nullptr},
    {"--version", nullptr, "print the version and exit",
     [](Parser &, const std::string &, std::string *) {
         command_line::PrintVersionAndExit("nas-appliance");
         return true;
     },
     nullptr},
    {"--help", nullptr, "this text",
     [](Parser &p, const std::string &, std::string *) {
         // Only notes the request: parsing goes on, so a bad flag further along still sets the
         // error. The caller can find both set.
         p.cl.help = true;
         return true;
     },
     "-h"},
};

// Puts the fixed text around the listing made from kFlags and the trace format, so the flag
// descriptions cannot drift from what the parser accepts.
std::string UsageText()
{
    return "Usage: nas-appliance [FLAGS]\n"
           "Serves RPC program 400010 version 1 (NULL and COMPOUND) over TCP with local\n"
           "directories as exports, until SIGINT, SIGTERM or SIGHUP. Standard output\n"
           "carries only the trace and the records; its own messages (\"listening on\",\n"
           "\"stopped\", warnings, errors) go to standard error.\n"
           "\n" +
           command_line::HelpListing(kFlags, 0, 27) + "\n" + TraceFormat() +
           "\n"
           "Exit status:\n"
           "  0  stopped by SIGINT, SIGTERM or SIGHUP, every appliance cleanly\n"
           "  1  a failure at run time: an address it cannot listen on, an export that\n"
           "     is no directory, or standard output that cannot be written\n"
           "  2  a usage error: an unknown flag or a malformed value (the message says\n"
           "     which forms are accepted)\n";
}

}  // namespace

// Tries the text as a number first and accepts one even if no row has it, so statuses outside the
// table can be injected too. Names must match exactly, including case. The result is a long so
// that -1 can mark unknown text.
long StatusNumber(const std::string &text)
{
    uint32_t v;
    if (ParseNumber(text, &v))
        return static_cast<long>(v);
    for (const auto &n : kStatuses)
        if (text == n.name)
            return n.value;
    return -1;
}

// The reverse of StatusNumber for listed statuses: 10006 gives "NFS4ERR_SERVERFAULT". A number
// without a row comes back as decimal digits, which StatusNumber can read again.
std::string StatusName(uint32_t status)
{
    for (const auto &n : kStatuses)
        if (static_cast<uint32_t>(n.value) == status)
            return n.name;
    return std::to_string(status);
}

// Built from the same table as the parser and --help, so a flag added there is completed as well.
std::string BashCompletion()
{
    return command_line::BashCompletion("nas-appliance", command_line::CompletionFlags(kFlags),
                                        {{"", command_line::FlagNames(kFlags, 0), ""}});
}

// The text is built on the first call and kept in a static, so the returned pointer stays valid
// after the call and must not be freed.
const char *Usage()
{
    static const std::string text = UsageText();
    return text.c_str();
}

// Applies the flags from left to right and stops at the first one it cannot accept. Failure is
// reported only through the `error` text: what was parsed up to then is still returned, so the
// caller must check `error` before using the rest.
CommandLine ParseCommandLine(int argc, const char *const *argv)
{
    Parser p;
    for (int i = 1; i < argc; ++i) {
        // "--flag=value" and "--flag value" alike; a switch takes no value.
        const command_line::Arg arg = command_line::SplitArg(argv[i]);
        const std::string &name = arg.name;
        std::string value;
        // The flag must be known before anything else, since its row tells whether a value is to
        // be expected.
        const Flag *f = command_line::FindFlag(kFlags, name);
        if (!f) {
            p.cl.error = "unknown flag " + name;
            break;
        }
        // Catches forms such as "--trace=1", which would otherwise drop the value without a word.
        if (!f->arg && arg.inline_value) {
            p.cl.error = name + " takes no value";
            break;
        }
        std::string why;
        // TakeValue gets `i` by pointer so that a value standing in the next argument can be
        // consumed and not read as a flag.
        if (f->arg && !command_line::TakeValue(arg, argc, argv, &i, &value)) {
            // The forms the flag accepts, as its handler names them for a
            // value it refuses; the scratch copy keeps the parse untouched.
            Parser scratch = p;
            // Run only for the text it leaves in `why`; its result is ignored, and any change it
            // makes goes to the copy.
            f->handle(scratch, "", &why);
            p.cl.error = name + " needs " + f->arg + (why.empty() ? "" : ": " + why);
            break;
        }
        if (!f->handle(p, value, &why)) {
            // The reason is added only if the handler gave one, as in "bad --port 0: expected a
            // port number from 1 to 65535".
            p.cl.error = "bad " + name + " " + value + (why.empty() ? "" : ": " + why);
            break;
        }
    }
    // Guarantees at least one appliance in the result, even for an empty command line or after an
    // error, so callers may rely on the list not being empty.
    if (p.cl.appliances.empty())
        p.cl.appliances.emplace_back();
    return p.cl;
}

}  // namespace nas
