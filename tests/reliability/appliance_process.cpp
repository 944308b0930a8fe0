// The appliance program as a child of the test, and this process's open
// descriptors.
#include "appliance_process.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <chrono>

namespace reliability {

Child::Options Inherited(std::vector<std::string> env)
{
    // Only standard error and the environment are set; every other option keeps the default of
    // Child::Options.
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
    // The entries of /proc/<pid>/fd are named by descriptor number, so skipping names that start
    // with a dot drops just "." and "..".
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

// The child is ended before its error file is read, so nothing is still being written when the
// complaints are copied out and the file removed. The path is empty when no Start got as far as
// making the file.
ApplianceProcess::~ApplianceProcess()
{
    if (child_.running())
        Kill();
    if (err_path_.empty())
        return;
    // Its complaints, not the lines of every start and stop.
    std::istringstream in(test_support::ReadFile(err_path_));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("nas-appliance: listening on ", 0) != 0 &&
            line.rfind("nas-appliance: stopped (", 0) != 0)
            fprintf(stderr, "%s\n", line.c_str());
    unlink(err_path_.c_str());
}

bool ApplianceProcess::Start(std::string *error)
{
    std::vector<std::string> argv = options_.prefix;
    argv.push_back(AppliancePath());
    for (const Listener &s : specs_) {
        argv.push_back("--listen");
        argv.push_back(s.address);
        argv.insert(argv.end(), s.flags.begin(), s.flags.end());
    }
    // Made once per object and kept across restarts, so the destructor can show the complaints of
    // every run. mkstemp creates the file; the child is given its path, not this descriptor.
    if (err_path_.empty()) {
        char path[] = "/tmp/nas-appliance-errors-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) {
            *error = "cannot make a file for the appliance's standard error";
            return false;
        }
        close(fd);
        err_path_ = path;
    }
    Child::Options o;
    o.output = Child::Options::kFile;
    o.out_path = options_.out_path.empty() ? "/dev/null" : options_.out_path;
    o.errors = Child::Options::kErrFile;
    o.err_path = err_path_;
    // Read from the file: the lines of this start, after those of earlier ones.
    const size_t before = test_support::ReadFile(err_path_).size();
    if (!child_.Start(argv, o)) {
        *error = "cannot start " + argv[0];
        return false;
    }
    for (const Listener &s : specs_) {
        const std::string want = "nas-appliance: listening on " + s.address + " port 2049\n";
        bool listening =
            test_support::WaitUntil(std::chrono::seconds(10),
                                    [&] {
                                        return test_support::ReadFile(err_path_).find(
                                                   want, before) != std::string::npos ||
                                               !child_.running();
                                    }) &&
            test_support::ReadFile(err_path_).find(want, before) != std::string::npos;
        if (!listening) {
            *error = "nas-appliance did not listen on " + s.address + " (" +
                     test_support::ReadFile(err_path_).substr(before) + ")";
            Kill();
            return false;
        }
    }
    return true;
}

// The wait's result is ignored, since no clean end is expected after SIGKILL.
void ApplianceProcess::Kill()
{
    child_.Signal(SIGKILL);
    child_.Wait(std::chrono::seconds(10));
}

bool ApplianceProcess::Stop()
{
    child_.Signal(SIGTERM);
    // Only a result of 0 counts as a clean stop.
    return child_.Wait(std::chrono::seconds(10)) == 0;
}

}  // namespace reliability
