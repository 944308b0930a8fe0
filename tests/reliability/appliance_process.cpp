// The appliance program as a child of the test, and this process's open
// descriptors.
#include "appliance_process.h"

#include <dirent.h>
#include <signal.h>

#include <chrono>

namespace reliability {

// Starts the appliance with one group of listen arguments per listener, waits until each address
// is announced, and ends it by SIGKILL or SIGTERM. The child's error output goes to the test's
// own, through the options built here. The descriptor count is independent of the child.
Child::Options Inherited(std::vector<std::string> env)
{
    Child::Options o;
    o.errors = Child::Options::kInherit;
    o.env = std::move(env);
    return o;
}

int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    // With only 0, 1 and 2 open, the listing also shows the one opendir holds: 4 - 1 = 3.
    return n - 1;  // the directory's own descriptor
}

const char *AppliancePath() { return NAS_APPLIANCE_PROGRAM; }

bool ApplianceProcess::Start(std::string *error)
{
    std::vector<std::string> argv = {AppliancePath()};
    for (const Listener &s : specs_) {
        argv.push_back("--listen");
        argv.push_back(s.address);
        argv.insert(argv.end(), s.flags.begin(), s.flags.end());
    }
    if (!child_.Start(argv, Inherited())) {
        *error = "cannot start " + argv[0];
        return false;
    }
    for (const Listener &s : specs_) {
        std::string line;
        // Lines must arrive in the order of specs_, each within its own 10 s; any other line fails
        // the start.
        if (!child_.ReadLine(&line, std::chrono::seconds(10)) ||
            line != "nas-appliance: listening on " + s.address + " port 2049") {
            *error = "nas-appliance did not listen on " + s.address + " (" + line + ")";
            Kill();
            return false;
        }
    }
    return true;
}

void ApplianceProcess::Kill()
{
    child_.Signal(SIGKILL);
    // Waiting reaps the killed child.
    child_.Wait(std::chrono::seconds(10));
}

bool ApplianceProcess::Stop()
{
    child_.Signal(SIGTERM);
    return child_.Wait(std::chrono::seconds(10)) == 0;
}

}  // namespace reliability
