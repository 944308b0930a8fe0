// nas-docs: what the build makes from the tools themselves. Their manual
// pages come from their --help (each command's too), so that the pages
// follow the help without edits; their bash completion from their flag
// tables.
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "command_line.h"
#include "options.h"

namespace {

// The pages' NAME lines and cross-references: the one thing the help does
// not say in a line.
struct Page {
    const char *tool;
    const char *summary;
    const char *see_also;
};
const Page kPages[] = {
    {"nas-host", "a stand-in virtualisation host that drives the NAS offload plugin",
     "nas-appliance"},
    {"nas-appliance", "the storage appliance simulator (RPC program 400010 over TCP)", "nas-host"},
};

// What `program args` writes on standard output; false when it cannot be
// run or does not exit with 0.
bool Output(const std::string &program, const std::string &args, std::string *out)
{
    std::string command = "'" + program + "' " + args;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return false;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// Text escaped for roff: backslashes, hyphens (so that flags stay
// searchable and copyable), and a control character at a line's start.
std::string Roff(const std::string &text)
{
    std::string s;
    for (char c : text) {
        if (c == '\\')
            s += "\\e";
        else if (c == '-')
            s += "\\-";
        else
            s += c;
    }
    if (!s.empty() && (s[0] == '.' || s[0] == '\''))
        s = "\\&" + s;
    return s;
}

size_t Indent(const std::string &line) { return line.find_first_not_of(' '); }

bool IsHeading(const std::string &line)
{
    return !line.empty() && line[0] != ' ' && line.back() == ':';
}

// An entry's term: names bold, placeholders (no lower-case letter) italic.
std::string Term(const std::string &term)
{
    std::string s;
    size_t at = 0;
    while (at < term.size()) {
        size_t end = term.find(' ', at);
        if (end == std::string::npos)
            end = term.size();
        std::string word = term.substr(at, end - at);
        bool placeholder =
            !s.empty() && word.find_first_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
        s += (s.empty() ? "" : " ") + std::string(placeholder ? "\\fI" : "\\fB") + Roff(word) +
             "\\fR";
        at = end + 1;
    }
    return s;
}

// One help text as roff, without its usage line (taken into the synopsis).
// Headings become `heading` lines (".SS" on the main page, bold paragraphs
// inside a command), "  TERM  text" entries tagged paragraphs, lines under
// an "Example" heading verbatim, everything else filled text.
std::string Body(std::vector<std::string> lines, bool subsection_headings)
{
    // A heading of two lines (a paragraph of its own, a list under it) is
    // one heading.
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if ((i == 0 || lines[i - 1].empty()) && Indent(lines[i]) == 0 && !IsHeading(lines[i]) &&
            IsHeading(lines[i + 1]) && Indent(lines[i + 2]) == 2) {
            lines[i] += " " + lines[i + 1];
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
    }
    std::string s;
    bool verbatim = false, in_entry = false, in_example = false;
    auto end_verbatim = [&] {
        if (verbatim)
            s += ".fi\n.RE\n";
        verbatim = false;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (line.compare(0, 7, "Usage: ") == 0)
            continue;
        if (line.empty()) {
            end_verbatim();
            in_entry = false;
            s += ".PP\n";
            continue;
        }
        if (IsHeading(line)) {
            end_verbatim();
            in_entry = false;
            in_example = line.compare(0, 7, "Example") == 0;
            std::string title = line.substr(0, line.size() - 1);
            s +=
                subsection_headings ? ".SS " + Roff(title) + "\n" : ".PP\n.B " + Roff(title) + "\n";
            continue;
        }
        size_t indent = Indent(line);
        if (in_example && indent > 0) {
            if (!verbatim)
                s += ".RS\n.nf\n";
            verbatim = true;
            s += Roff(line.substr(2)) + "\n";
            continue;
        }
        if (indent == 2) {
            // "  TERM  text", or a long TERM alone with its text below.
            size_t gap = line.find("  ", 2);
            std::string term =
                line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
            s += ".TP\n" + Term(term) + "\n";
            if (gap != std::string::npos)
                s += Roff(line.substr(Indent(line.substr(gap)) + gap)) + "\n";
            in_entry = true;
            continue;
        }
        if (indent > 2 && in_entry) {
            s += Roff(line.substr(indent)) + "\n";
            continue;
        }
        if (in_entry) {
            s += ".PP\n";
            in_entry = false;
        }
        s += Roff(line.substr(indent)) + "\n";
    }
    end_verbatim();
    return s;
}

std::string Usage(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        if (line.compare(0, 7, "Usage: ") == 0)
            return line.substr(7);
    return "";
}

// The command names under the "Commands:" heading of the main help.
std::vector<std::string> Commands(const std::vector<std::string> &lines)
{
    std::vector<std::string> names;
    bool in = false;
    for (const std::string &line : lines) {
        if (IsHeading(line))
            in = line == "Commands:";
        else if (in && Indent(line) == 2)
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        else if (in && line.empty())
            in = false;
    }
    return names;
}

// `text` into the file `out`, whole or not at all: a failed run leaves no
// file that the build would take as made.
bool WriteWhole(const std::string &out, const std::string &text)
{
    std::string partial = out + ".tmp";
    FILE *f = fopen(partial.c_str(), "w");
    bool ok = f != nullptr && fputs(text.c_str(), f) >= 0;
    ok = f != nullptr && fclose(f) == 0 && ok;
    if (!ok || rename(partial.c_str(), out.c_str()) != 0) {
        fprintf(stderr, "nas-docs: cannot write %s: %s\n", out.c_str(), strerror(errno));
        remove(partial.c_str());
        return false;
    }
    return true;
}

// The page of `program` (its name the last component) into `out`.
bool Man(const std::string &program, const std::string &out)
{
    std::string tool = program.substr(program.rfind('/') + 1), help;
    const Page *page = nullptr;
    for (const Page &p : kPages)
        if (tool == p.tool)
            page = &p;
    if (page == nullptr || !Output(program, "--help", &help)) {
        fprintf(stderr, "nas-docs: no help from %s\n", program.c_str());
        return false;
    }
    std::string upper = tool;
    for (char &c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::vector<std::string> lines = Lines(help);
    std::string s = ".\\\" Generated from " + tool + " --help at build time: do not edit.\n" +
                    ".TH " + upper + " 1 \"\" \"" + tool + " " + command_line::kVersion +
                    "\" \"User Commands\"\n.SH NAME\n" + Roff(tool) + " \\- " +
                    Roff(page->summary) + "\n.SH SYNOPSIS\n.nf\n" + Roff(Usage(lines)) + "\n";
    std::string commands;
    for (const std::string &name : Commands(lines)) {
        std::string text;
        if (!Output(program, name + " --help", &text)) {
            fprintf(stderr, "nas-docs: no help from %s %s\n", program.c_str(), name.c_str());
            return false;
        }
        std::vector<std::string> command = Lines(text);
        s += Roff(Usage(command)) + "\n";
        commands += ".SS " + Roff(tool + " " + name) + "\n" + Body(command, false);
    }
    s += ".fi\n.SH DESCRIPTION\n" + Body(lines, true);
    if (!commands.empty())
        s += ".SH COMMANDS\n" + commands;
    s += ".SH SEE ALSO\n.BR " + Roff(page->see_also) + " (1)\n";
    return WriteWhole(out, s);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "man" && argc == 4)
        return Man(argv[2], argv[3]) ? 0 : 1;
    if (mode == "completion" && argc == 4) {
        std::string tool = argv[2];
        if (tool == "nas-host")
            return WriteWhole(argv[3], nas_host::BashCompletion()) ? 0 : 1;
        if (tool == "nas-appliance")
            return WriteWhole(argv[3], nas::BashCompletion()) ? 0 : 1;
    }
    fprintf(stderr, "Usage: nas-docs man PROGRAM OUT.1\n"
                    "       nas-docs completion nas-host|nas-appliance OUT\n");
    return 2;
}
