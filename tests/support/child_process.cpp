// fork/exec with everything the child needs made before the fork (the tests
// have threads), waits polled against a deadline.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Runs child programs for the tests and collects their output and exit status. Start() opens the
// descriptors, forks and keeps the pid and the reading end of the output. Fill() moves bytes from
// that end into buffered_, from which ReadLine() and ReadAll() serve their callers. WaitExit() and
// Wait() collect the exit through Reap(); a positive pid_ with a negative status_ marks a child
// not yet reaped, the test made before a signal is sent. RunToEnd() chains these steps for a
// single run.
extern char **environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait for ever". Part of a
// millisecond is cut off, so 0.6 ms left counts as none.
Millis Left(Clock::time_point deadline)
{
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

void CloseIfOpen(int fd)
{
    if (fd >= 0)
        close(fd);
}

int OpenAppend(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

ChildOptions ChildOptions::ToFiles(const std::string &out_path, const std::string &err_path)
{
    ChildOptions o;
    o.output = ChildOptions::kFile;
    o.out_path = out_path;
    o.errors = ChildOptions::kErrFile;
    o.err_path = err_path;
    o.die_with_parent = true;
    return o;
}

Child::~Child()
{
    // A child still running is killed, and Wait() then reaps it, so that no zombie stays behind.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        Wait(Millis(0));
    }
    CloseIfOpen(out_fd_);
    if (!capture_path_.empty())
        unlink(capture_path_.c_str());
}

bool Child::Start(const std::vector<std::string> &argv, const Options &o)
{
    // A running child bars a second start; one that has been reaped does not, and its leftovers
    // are cleared below.
    if (argv.empty() || (pid_ > 0 && status_ < 0))
        return false;
    CloseIfOpen(out_fd_);
    out_fd_ = -1;
    buffered_.clear();
    if (!capture_path_.empty())
        unlink(capture_path_.c_str());
    capture_path_.clear();
    pid_ = -1;
    status_ = -1;
    killed_ = false;

    // The pointers lead into the strings of `argv` and `o`, which outlive the fork. Building the
    // arrays in the child would allocate there, and another thread may have held the allocator's
    // lock at the fork.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; e++)
        envp.push_back(*e);
    for (const std::string &e : o.env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int err_fd = -1, in_fd = -1, out_child = -1, out_parent = -1;
    if (o.errors == Options::kCapture) {
        char tmpl[] = "/tmp/nas-test-err-XXXXXX";
        err_fd = mkostemp(tmpl, O_CLOEXEC);
        if (err_fd >= 0)
            capture_path_ = tmpl;
    } else if (o.errors == Options::kErrFile) {
        err_fd = OpenAppend(o.err_path);
    }
    in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o.output == Options::kPipe) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            out_parent = fds[0];
            out_child = fds[1];
        }
    } else if (o.output == Options::kFile) {
        out_child = OpenAppend(o.out_path);
    }
    // Terminal mode needs no out_child, since forkpty() makes both sides itself. If a descriptor
    // is missing, pid stays -1 and the shared cleanup below returns false.
    bool ready =
        in_fd >= 0 &&
        (o.errors == Options::kInherit || o.errors == Options::kOnTerminal || err_fd >= 0) &&
        (o.output == Options::kTerminal || out_child >= 0);

    pid_t pid = -1;
    if (ready) {
        pid_t parent = getpid();
        struct winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = o.columns;
        pid = o.output == Options::kTerminal
                  ? forkpty(&out_parent, nullptr, nullptr, o.columns > 0 ? &ws : nullptr)
                  : fork();
        if (pid == 0) {
            if (o.die_with_parent) {
                // The signal comes when the thread that forked ends, so that thread must outlive
                // the child. A parent that died before this call would send none, hence the check
                // of getppid().
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent)
                    _exit(126);
            }
            if (o.output != Options::kTerminal) {
                // The copies dup2() makes lack the close-on-exec flag, so they survive execve()
                // while the originals close.
                dup2(in_fd, STDIN_FILENO);
                dup2(out_child, STDOUT_FILENO);
            }
            if (err_fd >= 0)
                dup2(err_fd, STDERR_FILENO);
            if (o.before_exec && !o.before_exec())
                _exit(77);
            execve(args[0], args.data(), envp.data());
            // _exit() skips the exit handlers and the unflushed stdio buffers copied from the
            // parent.
            _exit(127);
        }
    }
    CloseIfOpen(in_fd);
    // While the parent held this writing end, reading the pipe would never reach its end.
    CloseIfOpen(out_child);
    CloseIfOpen(err_fd);
    if (pid < 0) {
        CloseIfOpen(out_parent);
        return false;
    }
    pid_ = pid;
    out_fd_ = out_parent;
    return true;
}

// True means go on: bytes came or a signal interrupted. False is a timeout if out_fd_ is still
// open, otherwise the end of the output.
bool Child::Fill(Millis timeout)
{
    if (out_fd_ < 0)
        return false;
    pollfd p = {out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR)
        return true;  // nothing read, but the caller's deadline still holds
    if (r <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
        return true;
    // A pseudo-terminal answers EIO once the child has closed its side.
    if (n <= 0) {
        close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Child::ReadLine(std::string *line, Millis timeout)
{
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            *line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        // After the end, a last line without a newline still counts: "a\nb" gives "a", then "b",
        // then false.
        if (out_fd_ < 0) {
            if (buffered_.empty())
                return false;
            *line = buffered_;
            buffered_.clear();
            return true;
        }
        // If Fill() has just closed the descriptor, the loop runs once more to hand out what is
        // buffered.
        if (!Fill(Left(deadline)) && out_fd_ >= 0)
            return false;
    }
}

bool Child::Resize(unsigned short columns)
{
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = columns;
    return out_fd_ >= 0 && isatty(out_fd_) && ioctl(out_fd_, TIOCSWINSZ, &ws) == 0;
}

std::string Child::ReadAll(Millis timeout)
{
    Clock::time_point deadline = Clock::now() + timeout;
    while (out_fd_ >= 0 && Clock::now() < deadline)
        Fill(Left(deadline));
    std::string out;
    out.swap(buffered_);
    return out;
}

std::string Child::Stderr() const { return capture_path_.empty() ? "" : ReadFile(capture_path_); }

void Child::Signal(int sig)
{
    if (pid_ > 0 && status_ < 0)
        kill(pid_, sig);
}

// An exit code is kept as it is; death by signal 9 becomes 137, and killed_ tells it from a plain
// exit with 137.
void Child::Reap(int wait_status)
{
    killed_ = !WIFEXITED(wait_status);
    status_ = killed_ ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// Also true when there is no child to wait for. The child is polled before the clock is checked,
// so a zero timeout still makes one check, as running() needs.
bool Child::WaitExit(Millis timeout)
{
    if (pid_ <= 0 || status_ >= 0)
        return true;
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            Reap(st);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            // Any value from 0 up marks the child as finished, so its pid, which the system may
            // reuse, is not signalled again.
            status_ = 255;  // reaped elsewhere: nothing more to learn
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(2));
    }
}

// On a timeout the child is killed and -1 returned, but status_ keeps the real ending, which a
// later call returns.
int Child::Wait(Millis timeout)
{
    if (pid_ <= 0)
        return -1;
    if (WaitExit(timeout))
        return status_;
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    Reap(st);
    return -1;
}

// True only if the child ended within `timeout` of the signal or none was running; the further
// five seconds before the kill still give false.
bool Child::Stop(int sig, Millis timeout)
{
    if (pid_ <= 0 || status_ >= 0)
        return true;
    kill(pid_, sig);
    if (WaitExit(timeout))
        return true;
    Wait(std::chrono::seconds(5));
    return false;
}

bool Child::running() { return pid_ > 0 && status_ < 0 && !WaitExit(Millis(0)); }

std::vector<std::string> RunResult::Lines() const
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

RunResult RunToEnd(const std::vector<std::string> &argv, const Child::Options &options,
                   Millis timeout)
{
    RunResult r;
    Child c;
    Child::Options o = options;
    o.output = Child::Options::kPipe;
    if (!c.Start(argv, o))
        return r;
    Clock::time_point deadline = Clock::now() + timeout;
    // Reading comes before waiting, since a child blocked on a full pipe would not exit. Both
    // share one deadline: of 10 s, 4 s spent reading leave 6 s for Wait().
    r.out = c.ReadAll(timeout);
    r.status = c.Wait(Left(deadline));
    r.err = c.Stderr();
    return r;
}

std::string Describe(int status)
{
    if (status == -1)
        return "timed out";
    // 139 reads as signal 11, while 128 itself is a plain exit code.
    if (status > 128 && status < 128 + NSIG)
        return "signal " + std::to_string(status - 128) + " (" + strsignal(status - 128) + ")";
    return "exit " + std::to_string(status);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string MakeTempDir(const char *prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp() writes the final name into its argument, so it needs a writable, terminated
    // buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) == nullptr ? "" : buf.data();
}

}  // namespace test_support
