/*
 * nas-host: the command-line stand-in host. Parses the command line, then
 * runs a subcommand or the demo; see --help.
 */
#include <cstdio>

#include "cli.h"
#include "command_line.h"
#include "commands.h"
#include "demo.h"
#include "doctor.h"
#include "output.h"
#include "vix_names.h"

namespace {

// Help is tested before the parse error, so a command line that sets both prints the help and
// returns kExitOk; the version yields to either. Past these tests the line is valid, and what is
// neither demo nor doctor goes to RunCommand.
int Run(int argc, char **argv)
{
    nas_host::CommandLine cl = nas_host::ParseCommandLine(argc, argv);
    if (cl.version && !cl.help && cl.error.empty()) {
        printf("nas-host %s\n", command_line::kVersion);
        return nas_host::kExitOk;
    }
    if (cl.help) {
        fputs(nas_host::HelpText(cl.command).c_str(), stdout);
        return nas_host::kExitOk;
    }
    if (!cl.error.empty()) {
        const char *name = nas_host::CommandName(cl.command);
        bool sub = cl.command != nas_host::Command::kNone;
        fprintf(stderr, "nas-host: %s\nTry 'nas-host %s%s--help'.\n", cl.error.c_str(),
                sub ? name : "", sub ? " " : "");
        return nas_host::kExitUsage;
    }
    if (cl.command == nas_host::Command::kDemo) {
        nas_host::DemoOptions options;
        options.plugin = cl.plugin;
        options.quick = cl.quick;
        return nas_host::RunDemo(options);
    }
    if (cl.command == nas_host::Command::kDoctor)
        return nas_host::RunDoctor(cl);
    return nas_host::RunCommand(cl);
}

}  // namespace

int main(int argc, char **argv)
{
    // The streams are replaced before Run prints anything. FinishOutput takes Run's status last,
    // because buffered text may meet its write error only at the final flush.
    nas_host::GuardOutput();
    return nas_host::FinishOutput(Run(argc, argv));
}
