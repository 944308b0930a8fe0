// Child processes: fork and exec with a piped standard output, line reads
// under poll, bounded waits; the appliance program on top.
#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Runs a program with its standard output on a pipe, hands that output back a line at a time and
// reaps the process, with deadlines on reads and waits. Start sets pid_ and out_, ReadLine moves
// bytes from the pipe through pending_ into lines, and Wait puts pid_ back to -1, which permits
// the next Start. The pipe and pending_ outlive Wait, so output can still be read after the
// process has ended. ApplianceProcess adds its start-up handshake and two ways of stopping.
extern char **environ;

namespace reliability {

using Clock = std::chrono::steady_clock;

Child::~Child()
{
    // A zero timeout makes Wait poll once and then send SIGKILL, so a running child does not
    // outlive its object.
    if (pid_ > 0)
        Wait(std::chrono::milliseconds(0));
    if (out_ >= 0)
        close(out_);
}

bool Child::Start(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    // A child object may be started again once the last one has ended.
    if (pid_ > 0)
        return false;
    if (out_ >= 0)
        close(out_);
    out_ = -1;
    pending_.clear();
    int fds[2];
    // Close-on-exec keeps both pipe ends out of executed programs; the duplicate that dup2 puts on
    // standard output lacks the flag and survives execve.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Built before the fork: the child only execs.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; e++)
        envp.push_back(*e);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers inherited from the parent. A failed
        // execve shows up only later, as exit status 127, because Start returns true regardless.
        _exit(127);
    }
    // While the parent held this write end, read could never report the end of the output.
    close(fds[1]);
    pid_ = pid;
    out_ = fds[0];
    return true;
}

bool Child::ReadLine(std::string *line, std::chrono::milliseconds timeout)
{
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered lines go first, even past the deadline or after the pipe has closed. If one
        // read brings "a\nb\nc", this call returns a, the next returns b without polling, and c
        // waits for more bytes.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        if (out_ < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return false;
        pollfd p = {out_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(out_);
            out_ = -1;
            if (pending_.empty())
                return false;
            // Output ending without a newline gets one here, so the last fragment is still
            // returned as a line.
            pending_ += '\n';
            continue;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void Child::Signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    Clock::time_point deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // SIGKILL cannot be caught, so the blocking waitpid below may follow; the status it collects
    // is dropped in favour of -1.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return -1;
}

// Draining the output before waiting keeps a talkative child from blocking on a full pipe. Both
// phases share one deadline: with 10 s allowed and 7 s spent reading, Wait gets 3 s.
RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              std::chrono::milliseconds timeout)
{
    RunResult result;
    Child child;
    if (!child.Start(argv, env))
        return result;
    Clock::time_point deadline = Clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !child.ReadLine(&line, left))
            break;
        result.lines.push_back(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    result.status = child.Wait(std::max(left, std::chrono::milliseconds(0)));
    return result;
}

std::string Describe(int status)
{
    if (status == -1)
        return "timed out";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    return "status " + std::to_string(status);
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
    if (!child_.Start(argv)) {
        *error = "cannot start " + argv[0];
        return false;
    }
    // Lines are matched in the order of specs_, so the program must announce its addresses in the
    // order of the --listen options. Each line gets its own ten seconds, and one mismatch kills
    // the whole process.
    for (const Listener &s : specs_) {
        std::string line;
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
    child_.Wait(std::chrono::seconds(10));
}

bool ApplianceProcess::Stop()
{
    child_.Signal(SIGTERM);
    int status = child_.Wait(std::chrono::seconds(10));
    // Death by the signal itself, a nonzero exit code and a timeout all count as failure.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace reliability
