/* fork/exec of the interoperability tests' helpers, with bounded waits. */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace interop {

// Runs child programs with their output in files and every wait bounded by polling. A child's
// status is -1 until waitpid reaps it and 0 or more afterwards; all methods test that, so a reaped
// pid, which the kernel may reuse, is never signalled or waited for again. The one-shot runner
// builds on this with a temporary directory for the output.
Process::~Process()
{
    if (running())
        stop(SIGKILL, 5000);
}

bool Process::start(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path)
{
    // Built before the fork, because allocating in the child of a multithreaded process can
    // deadlock. The pointers borrow from argv.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that. Exit status 126 marks failed setup, 127 a failed exec.
        if (getppid() != parent)
            _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
    return true;
}

// Polls once without sleeping, and reaps the child if it has just ended.
bool Process::running() { return pid_ > 0 && status_ < 0 && !wait_exit(0); }

bool Process::wait_exit(int timeout_ms)
{
    if (pid_ <= 0)
        return true;
    if (status_ >= 0)
        return true;
    return wait_until(timeout_ms, [this] {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 is stored as 3, death by SIGKILL (9) as 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }
        // An error such as ECHILD means no status can be had, so 255 ends the wait; EINTR is
        // simply tried again at the next poll.
        if (r < 0 && errno != EINTR) {
            status_ = 255;
            return true;
        }
        return false;
    });
}

bool Process::stop(int sig, int timeout_ms)
{
    if (pid_ <= 0 || status_ >= 0)
        return true;
    kill(pid_, sig);
    if (wait_exit(timeout_ms))
        return true;
    kill(pid_, SIGKILL);
    wait_exit(5000);
    return false;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run_bounded(const std::vector<std::string> &argv, int timeout_s, std::string *out,
                std::string *err)
{
    std::string dir = make_temp_dir("nas-interop-run-");
    if (dir.empty())
        return -1;
    std::string out_path = dir + "/out", err_path = dir + "/err";
    int status = -1;
    {
        Process p;
        // On a timeout the child is killed but status keeps its -1, so the 137 is not reported.
        if (p.start(argv, out_path, err_path)) {
            if (p.wait_exit(timeout_s * 1000))
                status = p.status();
            else
                p.stop(SIGKILL, 5000);
        }
    }
    // Read before the files are removed, and also after a timeout, so the caller gets partial
    // output.
    if (out)
        *out = read_file(out_path);
    if (err)
        *err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return status;
}

std::string make_temp_dir(const char *prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp replaces the X characters in place and needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "";
    return buf.data();
}

}  // namespace interop
