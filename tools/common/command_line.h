// What the command lines of nas-host and nas-appliance share: numbers and
// sizes parsed and checked in one place, a flag table's row and its lookup,
// "--flag=value" and "--flag value" alike, and the help listing printed from
// a flag table.
#ifndef NAS_TOOLS_COMMAND_LINE_H
#define NAS_TOOLS_COMMAND_LINE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace command_line {

// The version of the tools and the plugin (the project's one number).
extern const char kVersion[];

// "TOOL VERSION" on standard output, then exit: 0, or 1 when it could not
// be written.
[[noreturn]] void PrintVersionAndExit(const char *tool);

// A decimal number no larger than `max`: digits only (no sign, no blanks),
// and no overflow on the way. False, with *value unchanged, otherwise.
bool ParseNumber(const std::string &text, uint64_t max, uint64_t *value);

// The same into an unsigned or signed integer, at most `max` (by default
// the largest the type holds).
template <typename T>
bool ParseNumber(const std::string &text, T *value, T max = std::numeric_limits<T>::max())
{
    uint64_t n;
    if (!ParseNumber(text, static_cast<uint64_t>(max), &n))
        return false;
    *value = static_cast<T>(n);
    return true;
}

// A byte count: a number with an optional K, M or G suffix (either case;
// powers of 1024), refused when the product overflows.
bool ParseSize(std::string text, uint64_t *value);

// One row of a tool's flag table, which parses the flag and lists it in the
// help. `Parser` is the tool's parse in progress.
template <typename Parser> struct Flag {
    const char *name;  // "--listen"; null: a heading of the help, its text in `help`
    const char *arg;   // the value's name in the help; null: a switch without a value
    const char *help;  // the help text, "\n" between lines
    // Takes the value (empty for a switch); false refuses it, and `why` may
    // say what is wrong.
    bool (*handle)(Parser &p, const std::string &value, std::string *why);
    const char *alias = nullptr;   // a short form ("-h"), or null
    unsigned lists = 0;            // which of the tool's help listings show the row
    const char *values = nullptr;  // the value's fixed choices, space-separated (completion)
};

// The row named `name` or whose alias it is; null when none.
template <typename Parser, size_t N>
const Flag<Parser> *FindFlag(const Flag<Parser> (&flags)[N], const std::string &name)
{
    for (const Flag<Parser> &f : flags)
        if (f.name && (name == f.name || (f.alias && name == f.alias)))
            return &f;
    return nullptr;
}

// "  --flag ARG" (or "  -h, --flag"), then `help` from `column`: on the same
// line when the flag leaves room, else on the next; each "\n" in `help`
// starts a line at `column` again.
std::string HelpEntry(const char *alias, const char *name, const char *arg, const char *help,
                      size_t column);

// The rows of `flags` that `list` selects (every row when it is 0), each
// heading as its text on a line of its own, each flag as its HelpEntry.
template <typename Parser, size_t N>
std::string HelpListing(const Flag<Parser> (&flags)[N], unsigned list, size_t column)
{
    std::string s;
    for (const Flag<Parser> &f : flags) {
        if (list != 0 && !(f.lists & list))
            continue;
        s +=
            f.name ? HelpEntry(f.alias, f.name, f.arg, f.help, column) : std::string(f.help) + "\n";
    }
    return s;
}

// One argument split for the flag table: "--name=value" carries its value
// inline; any other argument is a name only.
struct Arg {
    std::string name, value;
    bool inline_value = false;
};
Arg SplitArg(const std::string &arg);

// The value of a flag that takes one: its inline value, else the next
// argument (*i then moves past it). False when there is none.
bool TakeValue(const Arg &arg, int argc, const char *const *argv, int *i, std::string *value);

// What the shell completion knows of one flag row.
struct CompletionFlag {
    std::string name, alias;
    bool takes_value = false;
    std::string values;  // its fixed choices, space-separated; empty: any value
};

// The words the completion offers where one command of the tool is being
// used: `name` empty for those before any command (a tool without commands
// has only that one).
struct CompletionCommand {
    std::string name;
    std::vector<std::string> flags;  // the flags taken there
    std::string operands;            // the words an operand may be, space-separated
};

// Every flag row of `flags` (headings left out).
template <typename Parser, size_t N>
std::vector<CompletionFlag> CompletionFlags(const Flag<Parser> (&flags)[N])
{
    std::vector<CompletionFlag> out;
    for (const Flag<Parser> &f : flags)
        if (f.name)
            out.push_back(
                {f.name, f.alias ? f.alias : "", f.arg != nullptr, f.values ? f.values : ""});
    return out;
}

// The names of the flags that `list` selects (every flag when it is 0).
template <typename Parser, size_t N>
std::vector<std::string> FlagNames(const Flag<Parser> (&flags)[N], unsigned list)
{
    std::vector<std::string> out;
    for (const Flag<Parser> &f : flags)
        if (f.name && (list == 0 || (f.lists & list)))
            out.push_back(f.name);
    return out;
}

// A bash completion script for `tool`: function _TOOL (with "_" for "-"),
// registered with `complete`. It completes the commands and their operand
// words, the flags a command takes, and the fixed values of a flag, after
// the flag or its "=". Where it offers nothing, bash completes file names.
// `commands` holds the "" entry first.
std::string BashCompletion(const std::string &tool, const std::vector<CompletionFlag> &flags,
                           const std::vector<CompletionCommand> &commands);

}  // namespace command_line

#endif  // NAS_TOOLS_COMMAND_LINE_H
