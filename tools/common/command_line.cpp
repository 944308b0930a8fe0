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

namespace {

std::string Joined(const std::vector<std::string> &words, const char *sep)
{
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "" : sep) + w;
    return s;
}

}  // namespace

std::string BashCompletion(const std::string &tool, const std::vector<CompletionFlag> &flags,
                           const std::vector<CompletionCommand> &commands)
{
    std::string function = "_" + tool;
    for (char &c : function)
        if (c == '-')
            c = '_';
    // The flags that take a value, as one case pattern; the fixed choices.
    std::vector<std::string> valued;
    std::string choices;
    for (const CompletionFlag &f : flags) {
        if (!f.takes_value)
            continue;
        std::vector<std::string> names = {f.name};
        if (!f.alias.empty())
            names.push_back(f.alias);
        valued.push_back(Joined(names, "|"));
        if (!f.values.empty())
            choices += "        " + Joined(names, "|") +
                       ")\n            COMPREPLY=($(compgen -W '" + f.values +
                       "' -- \"$cur\"))\n            return 0 ;;\n";
    }
    std::string any_value = valued.empty() ? "" : Joined(valued, "|");
    std::string s = "# bash completion for " + tool +
                    ", generated from its flag table at build time: do not edit.\n" + function +
                    "()\n"
                    "{\n"
                    "    local cur=${COMP_WORDS[COMP_CWORD]} prev= cmd= flags= operands= i w\n"
                    "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
                    "    # bash splits \"--flag=value\" at the \"=\".\n"
                    "    if [[ $cur == = ]]; then\n"
                    "        cur=\n"
                    "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
                    "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
                    "    fi\n"
                    "    COMPREPLY=()\n"
                    "    case $prev in\n" +
                    choices;
    if (!any_value.empty())
        s += "        " + any_value + ")\n            return 0 ;;\n";
    s += "    esac\n";
    if (commands.size() > 1) {
        s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
             "        w=${COMP_WORDS[i]}\n"
             "        case $w in\n";
        if (!any_value.empty())
            s += "            " + any_value +
                 ")\n"
                 "                [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))\n"
                 "                ((i++)) ;;\n";
        s += "            -* | =) ;;\n"
             "            *)\n"
             "                cmd=$w\n"
             "                break ;;\n"
             "        esac\n"
             "    done\n";
    }
    s += "    case $cmd in\n";
    for (const CompletionCommand &c : commands)
        s += "        " + (c.name.empty() ? std::string("''") : c.name) + ")\n            flags='" +
             Joined(c.flags, " ") + "'\n            operands='" + c.operands + "' ;;\n";
    s += "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
         "    elif [[ -n $operands ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$operands\" -- \"$cur\"))\n"
         "    fi\n"
         "    return 0\n"
         "}\n"
         "complete -o default -F " +
         function + " " + tool + "\n";
    return s;
}

}  // namespace command_line
