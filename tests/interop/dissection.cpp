/* tshark with the dissector of program 400010, and the record comparison. */
#include "dissection.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "peer.h"

namespace interop {

namespace {

/* Always asked for: what frames are and what went wrong. */
const char *const kAlways[] = {
    "frame.number",  "frame.protocols",     "_ws.malformed",
    "_ws.lua.error", "_ws.expert.severity", "_ws.expert.message",
};

std::string dec(uint64_t v) { return std::to_string(v); }

// The comparison is by text, so the width matters: 5 must become 0x00000005, with its leading
// zeros, to equal the column tshark prints.
std::string hex32(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The cast makes the argument fit %llx whatever type uint64_t is on the platform. The prefix,
// sixteen digits and the terminator take 19 of the 24 bytes.
std::string hex64(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return buf;
}

/* Bytes as tshark prints an FT_BYTES field. */
std::string hex_bytes(const std::string &s)
{
    std::string out;
    char buf[4];
    // The loop variable must be unsigned. A signed char holding 0xff would widen to a negative
    // int, print as ffffffff and be cut by the buffer to "fff" instead of "ff".
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++)
        out += (i ? ", " : "") + v[i];
    return out + "]";
}

// A textual test: a colon cannot occur in a dotted IPv4 address and must occur in an IPv6 one.
bool is_v6(const std::string &address) { return address.find(':') != std::string::npos; }

// Gives "" for a frame with neither kind of address, which then matches no appliance address.
std::string src_of(const Frame &f)
{
    return f.has("ip.src") ? f.first("ip.src") : f.first("ipv6.src");
}

std::string dst_of(const Frame &f)
{
    return f.has("ip.dst") ? f.first("ip.dst") : f.first("ipv6.dst");
}

/* The fields one compound should show, by name, with every occurrence in order. */
using Expected = std::map<std::string, std::vector<std::string>>;

// Repeated calls for one field build its list of occurrences, so the callers must add values of
// the same field in the order they stand in the message. The order between different fields does
// not matter, since each has its own list.
void add(Expected *e, const std::string &field, const std::string &value)
{
    (*e)[field].push_back(value);
}

// The length is passed along with the pointer because the bytes may include zeros, which would end
// a plain C string early.
void stateid(Expected *e, const nas::StateId &s)
{
    add(e, "nas400010.stateid.seqid", dec(s.seqid));
    add(e, "nas400010.stateid.other",
        hex_bytes(std::string(reinterpret_cast<const char *>(s.other.data()), s.other.size())));
}

// The length counts 32-bit words, not bytes: a mask of the single word 0x10 expects length "1" and
// word "0x00000010". An empty mask expects length "0" and no word at all.
void bitmap(Expected *e, const std::vector<uint32_t> &mask)
{
    add(e, "nas400010.bitmap.length", dec(mask.size()));
    for (uint32_t w : mask)
        add(e, "nas400010.bitmap.word", hex32(w));
}

// The attribute bytes are expected only when there are some. For an empty value the length "0"
// alone stands for it.
void fattr(Expected *e, const nas::OpRecord &op)
{
    bitmap(e, op.mask);
    add(e, "nas400010.attr_vals.length", dec(op.attr_vals.size()));
    if (!op.attr_vals.empty())
        add(e, "nas400010.attr_vals", hex_bytes(op.attr_vals));
}

void netaddr(Expected *e, const std::string &netid, const std::string &addr)
{
    add(e, "nas400010.netaddr.netid", netid);
    add(e, "nas400010.netaddr.addr", addr);
}

// The type selects which members of the location count: 0 takes the text as a name, 1 takes it as
// a URL, and any other type is expected to show a netid and address pair.
void netloc(Expected *e, const nas::Location &l)
{
    add(e, "nas400010.netloc.type", dec(l.type));
    if (l.type == 0)
        add(e, "nas400010.netloc.name", l.text);
    else if (l.type == 1)
        add(e, "nas400010.netloc.url", l.text);
    else
        netaddr(e, l.netid, l.addr);
}

/*
 * The call's fields from the record: what each operation the appliance
 * records carries. False (with *why) for an operation this table does not
 * know, whose fields could not be told apart from the others'.
 */
bool call_fields(const nas::CompoundRecord &rec, Expected *e, std::string *why)
{
    // These come once per compound, before the loop, while everything the operations add piles up
    // over the whole compound. Two PUTFHs, for example, give nas400010.fh two occurrences, in the
    // order of the operations.
    add(e, "nas400010.tag", rec.tag);
    add(e, "nas400010.minorversion", dec(rec.minorversion));
    add(e, "nas400010.cred.flavor", dec(rec.cred_flavor));
    // For other flavors no uid or gid is expected, and since compare looks only at expected
    // fields, none is checked either.
    if (rec.cred_flavor == 1) {
        add(e, "nas400010.auth.uid", dec(rec.uid));
        add(e, "nas400010.auth.gid", dec(rec.gid));
    }
    add(e, is_v6(rec.peer) ? "ipv6.src" : "ip.src", rec.peer);
    add(e, "tcp.srcport", dec(rec.peer_port));
    add(e, "nas400010.ops", dec(rec.ops.size()));
    // One opcode is added for each operation, so a missing, extra or swapped operation in the
    // frame shows as a different opcode list even when the operation has no arguments.
    for (const nas::OpRecord &op : rec.ops) {
        add(e, "nas400010.opcode", dec(op.op));
        switch (op.op) {
        case 10: /* GETFH */
        case 24: /* PUTROOTFH */
        case 31: /* RESTOREFH */
        case 32: /* SAVEFH */ break;
        case 22: /* PUTFH */
            add(e, "nas400010.fh.length", dec(op.fh.size()));
            add(e, "nas400010.fh", hex_bytes(op.fh));
            break;
        case 15: /* LOOKUP */ add(e, "nas400010.component", op.name); break;
        case 9: /* GETATTR */ bitmap(e, op.mask); break;
        case 34: /* SETATTR */
            stateid(e, op.stateid);
            fattr(e, op);
            break;
        case 35: /* SETCLIENTID */
            add(e, "nas400010.setclientid.verifier", hex_bytes(op.verifier));
            add(e, "nas400010.setclientid.id", hex_bytes(op.owner));
            add(e, "nas400010.setclientid.cb_program", hex32(op.cb_program));
            netaddr(e, op.cb_netid, op.cb_addr);
            break;
        case 36: /* SETCLIENTID_CONFIRM */
            add(e, "nas400010.clientid", hex64(op.clientid));
            add(e, "nas400010.setclientid_confirm", hex_bytes(op.verifier));
            break;
        case 30: /* RENEW */ add(e, "nas400010.clientid", hex64(op.clientid)); break;
        case 18: /* OPEN */
            add(e, "nas400010.seqid", dec(op.seqid));
            add(e, "nas400010.open.share_access", hex32(op.share_access));
            add(e, "nas400010.open.share_deny", hex32(op.share_deny));
            add(e, "nas400010.clientid", hex64(op.clientid));
            add(e, "nas400010.open.owner", hex_bytes(op.owner));
            add(e, "nas400010.open.opentype", dec(static_cast<uint32_t>(op.opentype)));
            // Each part depends on the one before: the create mode is expected only for opentype
            // 1, and attributes only for create modes 0 and 1. In any other mode nothing beyond
            // the mode itself is compared.
            if (op.opentype == 1) {
                add(e, "nas400010.open.createmode", dec(static_cast<uint32_t>(op.createmode)));
                if (op.createmode == 0 || op.createmode == 1)
                    fattr(e, op);
            }
            /* The appliance records the file name of a CLAIM_NULL. */
            add(e, "nas400010.component", op.name);
            break;
        case 20: /* OPEN_CONFIRM */
            stateid(e, op.stateid);
            add(e, "nas400010.seqid", dec(op.seqid));
            break;
        case 4: /* CLOSE */
            add(e, "nas400010.seqid", dec(op.seqid));
            stateid(e, op.stateid);
            break;
        // The record has no separate member for a READ's offset; it is held in src_offset, the
        // member COPY uses for its source. SEEK does the same, and keeps its content type in
        // flags.
        case 25: /* READ */
            stateid(e, op.stateid);
            add(e, "nas400010.read.offset", dec(op.src_offset));
            add(e, "nas400010.read.count", dec(op.count));
            break;
        case 69: /* SEEK */
            stateid(e, op.stateid);
            add(e, "nas400010.seek.offset", dec(op.src_offset));
            add(e, "nas400010.seek.what", dec(op.flags));
            break;
        case 8:  /* DELEGRETURN */
        case 62: /* COPY_ABORT */
        case 63: /* COPY_STATUS */ stateid(e, op.stateid); break;
        case 59: /* COPY_NOTIFY */
        case 60: /* COPY_REVOKE */
            // Unlike COPY below, these operations expect no count of locations, only the locations
            // themselves.
            for (const nas::Location &l : op.locations)
                netloc(e, l);
            break;
        case 61: /* COPY */
            add(e, "nas400010.copy.src_offset", dec(op.src_offset));
            add(e, "nas400010.copy.dst_offset", dec(op.dst_offset));
            add(e, "nas400010.copy.count", dec(op.count));
            add(e, "nas400010.copy.flags", hex32(op.flags));
            add(e, "nas400010.copy.destination", op.name);
            // The count is expected even when it is 0, so a COPY without source servers is still
            // told apart from one that lists some.
            add(e, "nas400010.copy.source_servers", dec(op.locations.size()));
            for (const nas::Location &l : op.locations)
                netloc(e, l);
            break;
        // By now *e holds part of the fields, so the caller must drop it on false. A new operation
        // in the appliance's records needs a row here, and its fields in record_fields.
        default: *why = "operation " + dec(op.op) + " has no row in the comparison"; return false;
        }
    }
    return true;
}

/* The reply's fields from the record: its statuses and what was performed. */
Expected reply_fields(const nas::CompoundRecord &rec, const Frame &call)
{
    // The xid and frame number come from the captured call, not the record, so this also checks
    // that the dissector linked the reply to that very call.
    Expected e;
    add(&e, "nas400010.xid", call.first("nas400010.xid"));
    add(&e, "nas400010.call_in", dec(static_cast<uint64_t>(call.number)));
    add(&e, "nas400010.status", dec(rec.status));
    add(&e, "nas400010.ops", dec(rec.performed));
    // A compound stops at its first failure, so the reply can show fewer operations than the call.
    // With four operations and performed 2, only the first two opcodes and statuses are expected.
    // The second bound keeps the index inside ops if performed is larger.
    for (size_t i = 0; i < rec.performed && i < rec.ops.size(); i++) {
        add(&e, "nas400010.opcode", dec(rec.ops[i].op));
        add(&e, "nas400010.opstatus", dec(rec.ops[i].status));
    }
    return e;
}

/* The differences between e and frame f, one line each. */
void compare(const Expected &e, const Frame &f, const std::string &where,
             std::vector<std::string> *out)
{
    // The check runs one way: fields the frame shows but e does not name are passed over, which
    // lets the dissector show more than the appliance records.
    for (const auto &kv : e) {
        const std::vector<std::string> &got = f.all(kv.first);
        /* tshark prints a single empty string as an empty column. */
        bool empty_ok = got.empty() && kv.second == std::vector<std::string>{""};
        // Lists are compared whole, so number, order and text of the occurrences must all agree.
        // The exception covers a lone empty value, such as an empty tag, for which dissect stores
        // no field.
        if (got != kv.second && !empty_ok)
            out->push_back(where + ": " + kv.first + " is " + joined(got) + ", recorded " +
                           joined(kv.second));
    }
}

// A frame without these fields gives "" for both, which equals neither, so traffic of other
// programs is no call here.
bool is_call(const Frame &f, const char *proc)
{
    return f.first("nas400010.msgtyp") == "0" && f.first("nas400010.proc") == proc;
}

}  // namespace

// The pointer leads into frames, so it holds only as long as that vector is neither changed nor
// destroyed.
const Frame *Dissection::frame(int number) const
{
    for (const Frame &f : frames)
        if (f.number == number)
            return &f;
    return nullptr;
}

std::string tshark_unavailable_reason()
{
    if (access(kTshark, X_OK) == 0)
        return "";
    if (geteuid() != 0)
        return std::string(kTshark) + " is missing (scripts/install-peer installs it, as root)";
    // Up to 15 minutes may pass here. The result is not remembered, so while tshark stays missing
    // each call by root runs the script again.
    test_support::RunResult r = RunToEnd({"/bin/bash", NAS_SOURCE_DIR "/scripts/install-peer"}, {},
                                         std::chrono::seconds(900));
    // What decides is whether tshark is there now, not the script's exit status, which serves only
    // for the message.
    if (access(kTshark, X_OK) == 0)
        return "";
    // Only the last 400 bytes of the script's errors are kept: of 1000 bytes, those from offset
    // 600 on. Shorter output is kept whole.
    return std::string(kTshark) + " is missing after scripts/install-peer (exit " +
           std::to_string(r.status) +
           "): " + r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
}

namespace {

/* tshark with a personal configuration of its own, so that no preference
   or plugin of the user's takes part. */
test_support::RunResult run_tshark(std::vector<std::string> args)
{
    std::string home = test_support::MakeTempDir("nas-dissector-home-");
    test_support::Child::Options options;
    options.env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config"};
    /* -G must come first. */
    size_t at = !args.empty() && args[0] == "-G" ? 2 : 0;
    // The position is counted before the program name is put in front. {"-G", "fields"} becomes
    // tshark -G fields -X ..., keeping -G and its argument together, while other arguments get -X
    // ahead of them.
    args.insert(args.begin() + static_cast<long>(at), {"-X", lua_option()});
    args.insert(args.begin(), kTshark);
    test_support::RunResult r = RunToEnd(args, options, std::chrono::seconds(120));
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not spoil a result already obtained.
    std::filesystem::remove_all(home, ec);
    return r;
}

}  // namespace

bool dissect(const std::string &pcap, const std::vector<std::string> &fields,
             const std::string &filter, Dissection *out, std::string *why)
{
    // The order of names is the order of the -e options and so of the output columns, which the
    // parsing below relies on. Names the caller repeats are dropped, so each field has one column.
    std::vector<std::string> names(std::begin(kAlways), std::end(kAlways));
    for (const std::string &f : fields)
        if (std::find(names.begin(), names.end(), f) == names.end())
            names.push_back(f);
    // The parsing below depends on these: a tab between columns, "|" between the occurrences of
    // one field, every occurrence printed and no quotes around values.
    std::vector<std::string> args = {"-r", pcap,           "-T", "fields",
                                     "-E", "separator=/t", "-E", "occurrence=a",
                                     "-E", "aggregator=|", "-E", "quote=n"};
    if (!filter.empty()) {
        args.push_back("-Y");
        args.push_back(filter);
    }
    for (const std::string &n : names) {
        args.push_back("-e");
        args.push_back(n);
    }
    test_support::RunResult r = run_tshark(args);
    std::string complaints;
    // The exit status alone does not settle it, so stderr is searched for lines about Lua or the
    // dissector. Other lines, such as general notices, do not fail the run. The message carries
    // all of stderr, not just the matching lines.
    for (const std::string &line : split_occurrences(r.err, '\n'))
        if (line.find("Lua") != std::string::npos || line.find("nas400010") != std::string::npos)
            complaints += line + "\n";
    if (r.status != 0 || !complaints.empty()) {
        *why = "tshark (" + test_support::Describe(r.status) + "): " + r.err;
        return false;
    }
    // Frames are appended, so *out should come in empty. On failure it has not been touched.
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols = split_occurrences(line, '\t');
        Frame f;
        // An empty column stores nothing, so has() is false for a field that is absent and for one
        // whose only value is empty. The second bound allows for a line with fewer columns than
        // names.
        for (size_t i = 0; i < names.size() && i < cols.size(); i++)
            if (!cols[i].empty())
                f.fields[names[i]] = split_occurrences(cols[i], '|');
        f.number = std::atoi(f.first("frame.number").c_str());
        out->frames.push_back(f);
    }
    return true;
}

namespace {

void frame_faults(const Frame &f, std::vector<std::string> *out)
{
    const std::string at = "frame " + std::to_string(f.number) + ": ";
    if (f.has("_ws.malformed"))
        out->push_back(at + "malformed packet");
    if (f.has("_ws.lua.error"))
        out->push_back(at + "Lua error");
    const std::vector<std::string> &sev = f.all("_ws.expert.severity");
    const std::vector<std::string> &msg = f.all("_ws.expert.message");
    // Severities and messages are separate columns matched by position: the third severity goes
    // with the third message. The bound check still reports an Error when the message list is
    // shorter.
    for (size_t i = 0; i < sev.size(); i++)
        if (is_error_severity(sev[i]))
            out->push_back(at + (i < msg.size() ? msg[i] : "(an Error without a message)"));
}

}  // namespace

std::vector<std::string> faults(const Dissection &d)
{
    std::vector<std::string> out;
    for (const Frame &f : d.frames)
        frame_faults(f, &out);
    return out;
}

std::vector<std::string> dissector_fields(std::string *why)
{
    test_support::RunResult r = run_tshark({"-G", "fields"});
    std::vector<std::string> names;
    if (r.status != 0) {
        *why = "tshark -G fields (" + test_support::Describe(r.status) + "): " + r.err;
        return names;
    }
    /* "F\tname\tabbrev\t...": the abbreviation is the third column. */
    for (const std::string &line : split_occurrences(r.out, '\n')) {
        // The dot in the prefix keeps only what lies under the protocol and leaves out an entry
        // named plain nas400010. Lines with fewer than three columns, such as an empty last one,
        // are skipped.
        std::vector<std::string> cols = split_occurrences(line, '\t');
        if (cols.size() > 2 && cols[2].rfind("nas400010.", 0) == 0)
            names.push_back(cols[2]);
    }
    return names;
}

// The exit status and stderr are dropped, as the text only illustrates a failure message: if
// tshark fails, the result is whatever it printed, perhaps nothing.
std::string detail(const std::string &pcap, const std::string &filter)
{
    return run_tshark({"-r", pcap, "-Y", filter, "-V", "-O", "nas400010"}).out;
}

const std::vector<std::string> &record_fields()
{
    // A field missing from this list is never asked of tshark, so compare would see it as absent
    // from each frame. Any field added to call_fields or reply_fields must be listed here too.
    static const std::vector<std::string> fields = {
        "ip.src",
        "ip.dst",
        "ipv6.src",
        "ipv6.dst",
        "tcp.srcport",
        "tcp.stream",
        "tcp.len",
        "nas400010.xid",
        "nas400010.msgtyp",
        "nas400010.proc",
        "nas400010.call_in",
        "nas400010.cred.flavor",
        "nas400010.auth.uid",
        "nas400010.auth.gid",
        "nas400010.tag",
        "nas400010.minorversion",
        "nas400010.status",
        "nas400010.ops",
        "nas400010.opcode",
        "nas400010.opstatus",
        "nas400010.fh",
        "nas400010.fh.length",
        "nas400010.component",
        "nas400010.seqid",
        "nas400010.clientid",
        "nas400010.stateid.seqid",
        "nas400010.stateid.other",
        "nas400010.bitmap.length",
        "nas400010.bitmap.word",
        "nas400010.attr_vals",
        "nas400010.attr_vals.length",
        "nas400010.open.share_access",
        "nas400010.open.share_deny",
        "nas400010.open.owner",
        "nas400010.open.opentype",
        "nas400010.open.createmode",
        "nas400010.open.claim_type",
        "nas400010.setclientid.verifier",
        "nas400010.setclientid.id",
        "nas400010.setclientid.cb_program",
        "nas400010.setclientid_confirm",
        "nas400010.netaddr.netid",
        "nas400010.netaddr.addr",
        "nas400010.netloc.type",
        "nas400010.netloc.name",
        "nas400010.netloc.url",
        "nas400010.copy.src_offset",
        "nas400010.copy.dst_offset",
        "nas400010.copy.count",
        "nas400010.copy.flags",
        "nas400010.copy.destination",
        "nas400010.copy.source_servers",
        "nas400010.read.offset",
        "nas400010.read.count",
        "nas400010.seek.offset",
        "nas400010.seek.what",
        /* Not in the record, read by the tests besides. */
        "nas400010.netaddr.host",
        "nas400010.copy_status.state",
        "nas400010.continuation",
    };
    return fields;
}

std::vector<std::string> record_mismatches(const Dissection &d, const std::string &address,
                                           const std::vector<nas::CompoundRecord> &records)
{
    std::vector<std::string> out;
    /* The captured calls by client port, and the replies by stream and xid. */
    std::map<std::string, std::vector<const Frame *>> calls;
    // The stream is part of the key because two connections may use the same xid: "3/17" and
    // "4/17" are different replies. If one key occurs twice, the later frame wins. The pointers
    // lead into d.frames, which stays unchanged during the call.
    std::map<std::string, const Frame *> replies;
    for (const Frame &f : d.frames) {
        if (dst_of(f) == address && is_call(f, "1"))
            calls[f.first("tcp.srcport")].push_back(&f);
        if (src_of(f) == address && f.first("nas400010.msgtyp") == "1")
            replies[f.first("tcp.stream") + "/" + f.first("nas400010.xid")] = &f;
    }
    std::map<std::string, std::vector<const nas::CompoundRecord *>> recorded;
    for (const nas::CompoundRecord &r : records)
        recorded[dec(r.peer_port)].push_back(&r);

    // The union of both sides' ports is walked, so a port that was only captured or only recorded
    // is reported as well.
    std::set<std::string> ports;
    for (const auto &kv : calls)
        ports.insert(kv.first);
    for (const auto &kv : recorded)
        ports.insert(kv.first);
    for (const std::string &port : ports) {
        // Indexing adds an empty list for a port one side lacks, which then counts as 0. Adding to
        // a std::map leaves references to its other elements valid.
        const std::vector<const Frame *> &c = calls[port];
        const std::vector<const nas::CompoundRecord *> &r = recorded[port];
        if (c.size() != r.size())
            out.push_back(address + " from port " + port + ": " + dec(r.size()) +
                          " compounds recorded, " + dec(c.size()) + " captured");
        // The pairing is purely by position, up to the shorter list. After a compound missing in
        // the middle, the later pairs are shifted and give differences of their own, so the count
        // line above is the one to read first.
        for (size_t i = 0; i < c.size() && i < r.size(); i++) {
            const std::string where = address + " from port " + port + ", compound " + dec(i + 1) +
                                      " \"" + r[i]->tag + "\" (frame " +
                                      dec(static_cast<uint64_t>(c[i]->number)) + ")";
            Expected e;
            std::string why;
            if (!call_fields(*r[i], &e, &why)) {
                out.push_back(where + ": " + why);
                continue;
            }
            compare(e, *c[i], where + " call", &out);
            // The reply is found by the captured call's stream and xid, since the record supplies
            // neither.
            auto reply =
                replies.find(c[i]->first("tcp.stream") + "/" + c[i]->first("nas400010.xid"));
            if (reply == replies.end()) {
                out.push_back(where + ": no reply captured");
                continue;
            }
            compare(reply_fields(*r[i], *c[i]), *reply->second, where + " reply", &out);
        }
    }
    return out;
}

std::vector<std::string> exchange_problems(const Dissection &d,
                                           const std::vector<std::string> &addresses)
{
    std::vector<std::string> out;
    std::set<std::string> ours(addresses.begin(), addresses.end());
    std::map<std::string, int> unanswered; /* "stream/xid" of each call -> its frame */
    for (const Frame &f : d.frames) {
        // One end in the set is enough, so traffic between two appliances is checked too, and
        // unrelated traffic is left out.
        if (!ours.count(src_of(f)) && !ours.count(dst_of(f)))
            continue;
        // This stands before the payload test, so faults in frames without data, such as bare
        // acknowledgements, are reported as well.
        frame_faults(f, &out);
        const std::string len = f.first("tcp.len");
        // An empty length means the frame is not TCP, and 0 means it carries no data; neither can
        // hold an RPC message.
        if (len.empty() || len == "0")
            continue;
        const std::string at = "frame " + std::to_string(f.number) + ": ";
        if (f.first("frame.protocols").find(":nas400010") == std::string::npos) {
            out.push_back(at + "not dissected as program 400010 (" + f.first("frame.protocols") +
                          ")");
            continue;
        }
        /* The rest of a record longer than a segment (a READ's data). */
        if (f.all("nas400010.xid").empty() && f.has("nas400010.continuation"))
            continue;
        // Both none and several are reported: the key below uses the first xid, so further
        // messages in the frame would go unchecked.
        if (f.all("nas400010.xid").size() != 1) {
            out.push_back(at + dec(f.all("nas400010.xid").size()) + " RPC messages");
            continue;
        }
        const std::string key = f.first("tcp.stream") + "/" + f.first("nas400010.xid");
        if (f.first("nas400010.msgtyp") == "0") {
            unanswered[key] = f.number;
        } else if (!f.has("nas400010.call_in")) {
            // The call is not erased in this case, so if it is in the capture it is also listed as
            // unanswered at the end.
            out.push_back(at + "a reply without its call");
        } else {
            unanswered.erase(key);
        }
    }
    // What is left was never erased by a reply. The lines follow the text order of the keys, so
    // stream 10 comes before stream 2, not the order of the frames.
    for (const auto &kv : unanswered)
        out.push_back("frame " + std::to_string(kv.second) + ": a call without a reply");
    return out;
}

}  // namespace interop
