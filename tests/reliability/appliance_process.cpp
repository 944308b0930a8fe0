// The appliance program as a child of the test, and this process's open
// descriptors.
#include "appliance_process.h"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace reliability {

Child::Options Inherited(std::vector<std::string> env)
{
    Child::Options o;
    o.errors = Child::Options::kInherit;
    o.env = std::move(env);
    return o;
}

int OpenDescriptors()
{
    return OpenDescriptorsOf(getpid()) - 1;  // the directory's own descriptor
}

int OpenDescriptorsOf(pid_t pid)
{
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

const char *AppliancePath() { return NAS_APPLIANCE_PROGRAM; }

bool ApplianceProcess::Start(std::string *error)
{
    std::vector<std::string> argv = options_.prefix;
    argv.push_back(AppliancePath());
    for (const Listener &s : specs_) {
        argv.push_back("--listen");
        argv.push_back(s.address);
        argv.insert(argv.end(), s.flags.begin(), s.flags.end());
    }
    Child::Options o = Inherited();
    if (!options_.out_path.empty()) {
        o.output = Child::Options::kFile;
        o.out_path = options_.out_path;
    }
    // Read from the file: the lines of this start, after those of earlier ones.
    const size_t before =
        options_.out_path.empty() ? 0 : test_support::ReadFile(options_.out_path).size();
    if (!child_.Start(argv, o)) {
        *error = "cannot start " + argv[0];
        return false;
    }
    for (const Listener &s : specs_) {
        const std::string want = "nas-appliance: listening on " + s.address + " port 2049";
        std::string line;
        bool listening = false;
        if (options_.out_path.empty()) {
            listening = child_.ReadLine(&line, std::chrono::seconds(10)) && line == want;
        } else {
            for (int i = 0; i < 200 && !listening && child_.running(); ++i) {
                listening = test_support::ReadFile(options_.out_path).find(want + "\n", before) !=
                            std::string::npos;
                if (!listening)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!listening) {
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
    child_.Wait(std::chrono::seconds(10));
}

bool ApplianceProcess::Stop()
{
    child_.Signal(SIGTERM);
    return child_.Wait(std::chrono::seconds(10)) == 0;
}

}  // namespace reliability
