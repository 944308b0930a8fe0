// Numbers, sizes, arguments and help entries of the tools' command lines.
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace command_line {

const char kVersion[] = NAS_VERSION;

void PrintVersionAndExit(const char *tool)
{
    printf("%s %s\n", tool, kVersion);
    exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1);
}

bool ParseNumber(const std::string &text, uint64_t max, uint64_t *value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n > max)
        return false;
    *value = n;
    return true;
}

bool ParseSize(std::string text, uint64_t *value)
{
    uint64_t mult = 1;
    if (!text.empty()) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text.back())));
        mult = c == 'k' ? 1ull << 10 : c == 'm' ? 1ull << 20 : c == 'g' ? 1ull << 30 : 1;
        if (mult != 1)
            text.pop_back();
    }
    uint64_t n;
    if (!ParseNumber(text, UINT64_MAX / mult, &n))
        return false;
    *value = n * mult;
    return true;
}

std::string HelpEntry(const char *alias, const char *name, const char *arg, const char *help,
                      size_t column)
{
    std::string line = "  ";
    if (alias)
        line += std::string(alias) + ", ";
    line += name;
    if (arg)
        line += std::string(" ") + arg;
    line += line.size() < column ? std::string(column - line.size(), ' ')
                                 : "\n" + std::string(column, ' ');
    for (const char *c = help; *c; ++c)
        line += *c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, *c);
    return line + "\n";
}

Arg SplitArg(const std::string &arg)
{
    Arg a;
    a.name = arg;
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        a.value = arg.substr(eq + 1);
        a.name.resize(eq);
        a.inline_value = true;
    }
    return a;
}

bool TakeValue(const Arg &arg, int argc, const char *const *argv, int *i, std::string *value)
{
    if (arg.inline_value) {
        *value = arg.value;
        return true;
    }
    if (*i + 1 >= argc)
        return false;
    *value = argv[++*i];
    return true;
}

}  // namespace command_line
