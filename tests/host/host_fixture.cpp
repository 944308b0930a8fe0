// The program tests' fixture: nas-host's command line, the appliance's
// pacing, nas-appliance started as a program, and the JSON line reader.
#include "host_fixture.h"

#include <sstream>

namespace host_test {

namespace {

// A minimal reader of one flat JSON object: strings, numbers, true, false
// and null as values, nothing nested (nas-host writes nothing nested).
class FlatJson {
  public:
    explicit FlatJson(const std::string &s) : s_(s) {}
    // Works by recursive descent over one cursor, i_: a helper that succeeds leaves it just past
    // what it took. The cursor is not reset, so a reader serves for one call. On failure `out` may
    // already hold the members read so far, and std::stoi or std::stod may throw; ParseJsonLine
    // deals with both.
    bool Parse(std::map<std::string, std::string> *out)
    {
        Space();
        if (!Eat('{'))
            return false;
        Space();
        if (Eat('}'))
            return End();
        // A comma leads back to a mandatory key, so {"a":1,} fails when String meets the brace. A
        // repeated key keeps its last value.
        for (;;) {
            std::string key, value;
            Space();
            if (!String(&key))
                return false;
            Space();
            if (!Eat(':'))
                return false;
            Space();
            if (!Value(&value))
                return false;
            (*out)[key] = value;
            Space();
            if (Eat('}'))
                return End();
            if (!Eat(','))
                return false;
        }
    }

  private:
    // Only spaces and tabs may follow the closing brace; {} x is refused.
    bool End()
    {
        Space();
        return i_ == s_.size();
    }
    void Space()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t'))
            i_++;
    }
    bool Eat(char c)
    {
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    // Appends to `out`, which must therefore be empty on entry.
    bool String(std::string *out)
    {
        if (!Eat('"'))
            return false;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text,
            // would otherwise be negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c == '\\') {
                if (i_ >= s_.size())
                    return false;
                char e = s_[i_++];
                if (e == 'n')
                    c = '\n';
                else if (e == 't')
                    c = '\t';
                else if (e == 'u' && i_ + 4 <= s_.size())
                    c = static_cast<char>(std::stoi(s_.substr(i_, 4), nullptr, 16)), i_ += 4;
                else if (e == '"' || e == '\\' || e == '/')
                    c = e;
                else
                    return false;
            }
            out->push_back(c);
        }
        // The loop stops at a quote or at the end of the input; this tells the two apart, so an
        // unterminated string fails.
        return Eat('"');
    }
    // Gives the value as text without its type: the string "true" and the bare word true look the
    // same to the caller.
    bool Value(std::string *out)
    {
        if (i_ < s_.size() && s_[i_] == '"')
            return String(out);
        size_t start = i_;
        while (i_ < s_.size() &&
               std::string("-+.eE0123456789truefalsn").find(s_[i_]) != std::string::npos)
            i_++;
        *out = s_.substr(start, i_ - start);
        if (*out == "true" || *out == "false" || *out == "null")
            return true;
        // A nested object or array ends up here: its bracket is not in the set above, so the scan
        // stops at once with nothing taken.
        if (out->empty())
            return false;
        // std::stod accepts a valid prefix, so its length is checked: of 1.2.3 it uses 3
        // characters out of 5, and the value is refused.
        size_t used = 0;
        std::stod(*out, &used);
        return used == out->size();
    }
    // A reference, not a copy: the string must outlive the reader.
    const std::string &s_;
    size_t i_ = 0;
};

}  // namespace

std::map<std::string, std::string> ParseJsonLine(const std::string &line)
{
    std::map<std::string, std::string> out;
    bool ok = false;
    try {
        ok = FlatJson(line).Parse(&out);
    } catch (const std::exception &) {
        ok = false;
    }
    if (!ok) {
        ADD_FAILURE() << "not a flat JSON object: " << line;
        // Drops the members read before the error, so that a caller does not take half an object
        // for a whole one.
        out.clear();
    }
    return out;
}

Events ParseJsonLines(const std::string &out)
{
    Events events;
    std::istringstream in(out);
    // A line that fails to parse, an empty one included, still adds an empty event, so indexes
    // keep matching the lines.
    for (std::string line; std::getline(in, line);)
        events.push_back(ParseJsonLine(line));
    return events;
}

Events Of(const Events &all, const std::string &kind)
{
    Events out;
    for (const Event &e : all) {
        auto it = e.find("event");
        if (it != e.end() && it->second == kind)
            out.push_back(e);
    }
    return out;
}

bool Received(const nas::Appliance &app, uint32_t op)
{
    for (const nas::CompoundRecord &r : app.Records()) {
        for (const nas::OpRecord &o : r.ops) {
            if (o.op == op)
                return true;
        }
    }
    return false;
}

std::vector<std::string> NasHostTest::Host(const std::vector<std::string> &args) const
{
    std::vector<std::string> argv = {NAS_HOST_BIN, "--plugin", NAS_PLUGIN_SO, "--server", address_,
                                     "--export",   kExport,    "--mount",     kMount};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void NasHostTest::PaceCopies(uint64_t bytes_per_second)
{
    nas::CopyPolicy p;
    p.mode = nas::CopyMode::kAsync;
    p.pacing = nas::CopyPacing::kRate;
    p.bytes_per_second = bytes_per_second;
    app_.SetCopyPolicy(p);
}

std::string StartAppliance(Child *c, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {NAS_APPLIANCE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!c->Start(argv))
        return "";
    // The line comes on standard error, which is kept aside from the trace.
    const std::string head = "nas-appliance: listening on ", tail = " port 2049\n";
    size_t at = std::string::npos;
    // Standard error can arrive in pieces, so both the head and the tail of the line are awaited.
    // An appliance that exits early ends the wait without using up the 60 seconds.
    test_support::WaitUntil(std::chrono::seconds(60), [&] {
        at = c->Stderr().find(head);
        return (at != std::string::npos && c->Stderr().find(tail, at) != std::string::npos) ||
               !c->running();
    });
    const std::string err = c->Stderr();
    size_t end = at == std::string::npos ? at : err.find(tail, at);
    if (end == std::string::npos)
        return "";
    return err.substr(at + head.size(), end - at - head.size());
}

bool NasHostTest::StartLongClone(Child *c)
{
    // 64 MiB at 4 MiB a second takes about 16 seconds, while an update is asked for every 64 KiB,
    // so the first progress event comes long before the end.
    const std::string src = MakeFile("big.vmdk", 64 << 20);
    PaceCopies(4 << 20);
    return c->Start(
               Host({"--json", "clone", "--update-bytes", "64K", src, HostPath("dst.vmdk")})) &&
           UntilFirstProgress(c);
}

bool UntilFirstProgress(Child *c)
{
    std::string line;
    do {
        // The lines read here are consumed, the progress event too; a later read starts after it.
        if (!c->ReadLine(&line))
            return false;
    } while (line.find("\"progress\"") == std::string::npos);
    return true;
}

// Matches do not overlap: "aa" occurs once in "aaa". `what` must not be empty, or the search would
// not advance.
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        n++;
    return n;
}

}  // namespace host_test
