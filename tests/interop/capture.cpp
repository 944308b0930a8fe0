/* tshark as capture and as decoder of the interoperability tests. */
#include "capture.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "peer.h"

namespace interop {

namespace {

/* Faults never expected, whatever a test provokes. */
const char kMalformed[] = "malformed packet";
// The text also serves as the mark of its kind: finish stores it in the fault, and
// unexpected_faults compares with it so that no provoked status can excuse the fault.
const char kLuaError[] = "Lua error (the dissector of program 400010 failed)";

/* The fields decoded from every frame. */
const char *const kFields[] = {
    "frame.number",
    "frame.protocols",
    "tcp.stream",
    "tcp.len",
    "tcp.reassembled_in",
    "rpc.xid",
    "rpc.msgtyp",
    "rpc.program",
    "rpc.programversion",
    "rpc.procedure",
    "rpc.replystat",
    "rpc.state_accept",
    "rpc.auth.flavor",
    "rpc.auth.uid",
    "nfs.tag",
    "nfs.minorversion",
    "nfs.opcode",
    "nfs.nfsstat4",
    "nfs.seqid",
    "nfs.createmode4",
    "nfs.attr",
    "nfs.mode",
    "nfs.open4.share_access",
    "nfs.open4.share_deny",
    "nfs.open.claim_type",
    "nfs.pathname.component",
    "nfs.clientid",
    "nfs.verifier4",
    "nfs.cb_program",
    "nfs.callback.ident",
    "nfs.r_netid",
    "nfs.r_addr",
    "nfs.open_rflags.confirm",
    "nfs.stateid.seqid",
    "nfs.stateid.other",
    "nfs.fh.length",
    "nfs.fattr4_owner",
    "nfs.fattr4_owner_group",
    "nfs.fattr4.size",
    "nfs.fattr4.space_used",
    "nfs.fattr4.clone_block_size",
    "_ws.expert.severity",
    "_ws.expert.message",
    "_ws.lua.error",
};

}  // namespace

/* Occurrences are joined by '|', which no value the tests send contains. */
std::vector<std::string> split_occurrences(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        parts.push_back(cur);
    // getline does not report an empty last part, so it is added here: "a|b|" gives "a", "b" and
    // "". An empty string gives no parts at all, not one empty part.
    if (!s.empty() && s.back() == sep)
        parts.push_back("");
    return parts;
}

bool is_error_severity(const std::string &s)
{
    /* PI_ERROR, as a number or as its name. */
    return s == "8388608" || s == "0x00800000" || s == "Error" || s == "error";
}

// The literals are joined at compile time into the value for tshark's -X option. Each run that
// reads the capture gets it; the capturing run does not.
std::string lua_option() { return "lua_script:" NAS_SOURCE_DIR "/tools/wireshark/nas400010.lua"; }

// The filter and touch belong together: the connection that touch makes must pass the filter, or
// mark would wait for a packet that is never captured.
CaptureSetup CaptureSetup::peer()
{
    CaptureSetup setup;
    setup.filter = std::string("host ") + kPeerAddress + " and port 2049";
    setup.touch = touch_peer_port;
    return setup;
}

// An absent field gives a reference to one shared empty vector, so callers can loop over the
// answer without asking first and the reference stays valid.
const std::vector<std::string> &Frame::all(const std::string &name) const
{
    static const std::vector<std::string> none;
    auto it = fields.find(name);
    return it == fields.end() ? none : it->second;
}

// Returns "" for an absent field, so a caller that must tell absent from empty has to look at
// all().
std::string Frame::first(const std::string &name) const
{
    const std::vector<std::string> &v = all(name);
    return v.empty() ? "" : v.front();
}

// Returns true only after a marker connection has been seen in the capture, so traffic sent
// afterwards is recorded. On failure tshark is stopped and *why holds its error output.
bool Capture::start(const std::string &dir, std::string *why)
{
    dir_ = dir;
    pcap_ = dir + "/capture.pcapng";
    /* Besides the file, a line "<source port>\t<FIN flag>" per packet as it
       is flushed: how a marker connection is seen to have been captured. */
    std::vector<std::string> argv = {kTshark, "-i", "lo", "-f", setup_.filter, "-w", pcap_};
    // With zero, tshark keeps its own default and whole packets are captured.
    if (setup_.snaplen > 0) {
        argv.push_back("-s");
        argv.push_back(std::to_string(setup_.snaplen));
    }
    // With -w tshark prints nothing per packet unless -P is given, and -l flushes after each one.
    // Without either, mark would not see its line in time.
    for (const char *a : {"-P", "-l", "-T", "fields", "-e", "tcp.srcport", "-e", "tcp.flags.fin"})
        argv.push_back(a);
    if (!tshark_.Start(argv, Child::Options::ToFiles(dir + "/tshark.out", dir + "/tshark.err"))) {
        *why = "cannot start tshark";
        return false;
    }
    // Also ends when tshark has exited, so a start that fails at once does not cost the full 30 s.
    bool up = WaitUntil(std::chrono::seconds(30), [&] {
        return !tshark_.running() ||
               ReadFile(dir + "/tshark.err").find("Capturing on") != std::string::npos;
    });
    /* "Capturing on" comes before the capture socket sees packets. */
    for (int i = 0; up && tshark_.running() && i < 30; i++)
        if (mark(1000))
            return true;
    *why = "tshark did not start capturing: " + ReadFile(dir + "/tshark.err");
    dumpcap_stop();
    return false;
}

// Makes a short connection and waits until the FIN from its source port appears in tshark's
// output. False means that no connection was made or that it was not seen in time.
bool Capture::mark(int timeout_ms)
{
    int port = setup_.touch();
    if (port < 0)
        return false;
    // The newline in front ties the match to a whole port number: without it, port 5000 would also
    // match the line of port 45000. The text searched gets one as well, so that its first line can
    // match.
    const std::string fin = "\n" + std::to_string(port) + "\t1\n";
    return WaitUntil(std::chrono::milliseconds(timeout_ms), [&] {
        return ("\n" + ReadFile(dir_ + "/tshark.out")).find(fin) != std::string::npos;
    });
}

void Capture::dumpcap_stop()
{
    /* tshark stops its capture child and writes out what it holds on SIGINT. */
    tshark_.Stop(SIGINT, std::chrono::seconds(15));
}

bool Capture::stop(std::string *why)
{
    /* Packets are flushed in order: once a marker is seen, everything before it is in. */
    bool marked = mark(15000);
    // tshark is stopped whether or not the marker was seen, so that it does not run on after a
    // failure.
    dumpcap_stop();
    if (!marked)
        *why = "the capture did not see the end marker: " + ReadFile(dir_ + "/tshark.err");
    return marked;
}

// Ends the capture, then has tshark read the file three times: for the fields, for the malformed
// frames and for the full text. Calls and replies are then paired into exchanges. When it returns
// false, *out has not been touched.
bool Capture::finish(Decoded *out, std::string *why)
{
    if (!stop(why))
        return false;

    /* With the dissector of program 400010 loaded: it must hand NFS on unchanged. */
    const std::string lua = lua_option();
    // Tabs separate the columns and '|' the occurrences within one, without quotes, so each line
    // can be split back in two steps.
    std::vector<std::string> argv = {
        kTshark,  "-X",           lua,  "-r",           pcap_, "-T",           "fields",
        "-E",     "separator=/t", "-E", "occurrence=a", "-E",  "aggregator=|", "-E",
        "quote=n"};
    for (const char *f : kFields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    const std::chrono::seconds bound(120);
    test_support::RunResult fields = RunToEnd(argv, {}, bound);
    if (fields.status != 0) {
        *why = "tshark could not read the capture: " + fields.err;
        return false;
    }
    test_support::RunResult malformed =
        RunToEnd({kTshark, "-X", lua, "-r", pcap_, "-Y", "_ws.malformed", "-T", "fields", "-e",
                  "frame.number"},
                 {}, bound);
    if (malformed.status != 0) {
        *why = "tshark could not filter the capture: " + malformed.err;
        return false;
    }
    out->text = RunToEnd({kTshark, "-X", lua, "-r", pcap_, "-V"}, {}, bound).out;

    std::map<std::string, size_t> call_at; /* "stream/xid" -> exchange index */
    std::istringstream lines(fields.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols = split_occurrences(line, '\t');
        Frame f;
        // Column i belongs to kFields[i], because the -e options were given in that order. An
        // empty column is not stored, so the field counts as absent.
        for (size_t i = 0; i < sizeof kFields / sizeof kFields[0] && i < cols.size(); i++)
            if (!cols[i].empty())
                f.fields[kFields[i]] = split_occurrences(cols[i], '|');
        f.number = std::atoi(f.first("frame.number").c_str());

        const std::vector<std::string> &sev = f.all("_ws.expert.severity");
        const std::vector<std::string> &msg = f.all("_ws.expert.message");
        // Severities and messages are paired by position: the second severity goes with the second
        // message.
        for (size_t i = 0; i < sev.size(); i++)
            if (is_error_severity(sev[i]))
                out->faults.push_back({f.number, i < msg.size() ? msg[i] : "(no message)"});
        if (f.has("_ws.lua.error"))
            out->faults.push_back({f.number, kLuaError});

        // Skips frames without TCP payload, such as bare acknowledgements, and segments whose
        // message is decoded in a later frame. Faults are collected before this point, so those of
        // skipped frames still count.
        if (f.first("tcp.len") == "0" || f.first("tcp.len").empty() || f.has("tcp.reassembled_in"))
            continue;
        /* NULL carries no NFS body, so only RPC shows in its protocol list. */
        const std::string &protocols = f.first("frame.protocols");
        bool nfs = protocols.find(":rpc:nfs") != std::string::npos ||
                   (protocols.find(":rpc") != std::string::npos &&
                    f.first("rpc.procedure") == "0" && f.first("rpc.program") == "100003");
        // A frame with several RPC messages cannot be filed under one key, so it is listed as
        // undissected instead of being half recorded.
        if (!nfs || f.all("rpc.xid").size() != 1) {
            out->undissected.push_back(f.number);
            continue;
        }
        // An xid is only unique within its connection, so the stream number is part of the key.
        std::string key = f.first("tcp.stream") + "/" + f.first("rpc.xid");
        // Type 0 is a call. It is stored with an empty reply, which stays empty if no answer
        // comes. The map holds an index, because a pointer would not survive the growth of the
        // vector. If an xid comes again on the same stream, later replies go to the newer call.
        if (f.first("rpc.msgtyp") == "0") {
            call_at[key] = out->exchanges.size();
            out->exchanges.push_back({f, Frame()});
        } else if (call_at.count(key)) {
            out->exchanges[call_at[key]].reply = f;
        } else {
            // A reply whose call was not seen earlier in the capture.
            out->undissected.push_back(f.number);
        }
    }
    // These faults are added after all the others, so the list is not in order of frame numbers.
    std::istringstream bad(malformed.out);
    while (std::getline(bad, line))
        if (!line.empty())
            out->faults.push_back({std::atoi(line.c_str()), kMalformed});
    return true;
}

// Drops the faults a test has provoked. A fault is excused only if its frame is the reply of an
// exchange and one of the statuses in that reply is in `provoked`; a single match among several is
// enough. Faults in calls or in unpaired frames stay.
std::vector<Fault> unexpected_faults(const Decoded &d, const std::set<std::string> &provoked)
{
    std::vector<Fault> left;
    for (const Fault &fault : d.faults) {
        bool expected = false;
        for (const Exchange &ex : d.exchanges)
            if (ex.reply.number == fault.frame && fault.what != kMalformed &&
                fault.what != kLuaError)
                for (const std::string &status : ex.reply.all("nfs.nfsstat4"))
                    expected = expected || provoked.count(status) > 0;
        if (!expected)
            left.push_back(fault);
    }
    return left;
}

}  // namespace interop
