// Child processes for the program tests: fork and exec with standard output
// on a pipe or a pseudo-terminal, standard error into a temporary file.
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace host_test {

// Call it once per Child: it sets the pid, the descriptor and the error path without releasing
// earlier ones.
bool Child::Start(const std::vector<std::string> &argv, Output output,
                  const std::function<bool()> &before_exec)
{
    // mkstemp writes the final name into this array, so it must be writable and is copied only
    // afterwards.
    char tmpl[] = "/tmp/nas-host-test-err-XXXXXX";
    int err_fd = mkstemp(tmpl);
    if (err_fd < 0)
        return false;
    err_path_ = tmpl;
    // Points into the strings of `argv`, and is built before the fork so the child has only to
    // exec.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    if (output == kTerminal) {
        int master = -1;
        // forkpty puts all three standard streams on the terminal; the child then moves standard
        // error to the file.
        pid_ = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            dup2(err_fd, STDERR_FILENO);
            if (before_exec && !before_exec())
                _exit(77);
            execv(args[0], args.data());
            // _exit, so that the child does not flush stdio buffers inherited from the test.
            _exit(127);
        }
        out_fd_ = master;
    } else {
        int fds[2];
        // exec closes both original ends in the child; the dup2 copy on standard output stays
        // open.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            close(err_fd);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            if (before_exec && !before_exec())
                _exit(77);
            execv(args[0], args.data());
            _exit(127);
        }
        // While the parent held a write end, reading would never reach the end of output.
        close(fds[1]);
        out_fd_ = fds[0];
    }
    close(err_fd);
    return pid_ > 0;
}

Child::~Child()
{
    // A negative status_ means the child has not been reaped.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        Wait();
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (!err_path_.empty())
        unlink(err_path_.c_str());
}

bool Child::Fill(int seconds)
{
    if (eof_)
        return false;
    struct pollfd p = {out_fd_, POLLIN, 0};
    // A timeout leaves eof_ unset, so a caller may try again.
    if (poll(&p, 1, seconds * 1000) <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    // A pseudo-terminal answers EIO once the child has closed its side.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Child::ReadLine(std::string *line, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // One read may bring several lines; the surplus stays buffered for later calls.
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            *line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        // Rounds down: 1.9 seconds left become 1, and less than a second ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::seconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Fill(static_cast<int>(left.count())))
            return false;
    }
}

std::string Child::ReadAll(int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Waits in one-second slices, so silence does not end the loop before the deadline.
    while (!eof_ && std::chrono::steady_clock::now() < deadline)
        Fill(1);
    std::string out = buffered_;
    buffered_.clear();
    return out;
}

void Child::Signal(int sig)
{
    // After reaping, the pid may belong to another process.
    if (pid_ > 0 && status_ < 0)
        kill(pid_, sig);
}

int Child::Wait()
{
    // A child can be reaped only once, so later calls return the stored status.
    if (status_ >= 0)
        return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    killed_ = !WIFEXITED(status);
    status_ = killed_ ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return status_;
}

std::string Child::Stderr() const
{
    std::ifstream in(err_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Result RunProgram(const std::vector<std::string> &argv)
{
    Result r;
    Child c;
    if (!c.Start(argv))
        return r;
    // Drained before Wait: a child blocked on a full pipe would never exit.
    r.out = c.ReadAll();
    r.status = c.Wait();
    r.err = c.Stderr();
    return r;
}

}  // namespace host_test
