/*
 * Standard output and error as streams that see a closed reader as EPIPE,
 * and the end-of-run check of standard output.
 */
#include "output.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "vix_names.h"

namespace nas_host {

namespace {

// Set in GuardedWrite and never cleared: one EPIPE, on either descriptor, decides the exit status
// in FinishOutput.
std::atomic<bool> g_broken{false};
std::atomic<int> g_write_errno{0};  // of the last failed write, for the message
FILE *g_out = nullptr;              // the guarded streams, for OutputFd
FILE *g_err = nullptr;

// The cookie is the descriptor number itself, cast to a pointer, so there is nothing to allocate
// or free. A short write continues from `done`: after 4096 of 10000 bytes the next call asks for
// 5904.
ssize_t CookieWrite(void *cookie, const char *data, size_t size)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    size_t done = 0;
    while (done < size) {
        long n = GuardedWrite(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

FILE *Guarded(int fd, int buffering)
{
    // No close function is set, so closing the stream leaves the descriptor open.
    cookie_io_functions_t io = {};
    io.write = CookieWrite;
    FILE *f = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), "w", io);
    if (f != nullptr)
        setvbuf(f, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
    return f;
}

}  // namespace

long GuardedWrite(int fd, const void *data, unsigned long size)
{
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = write(fd, data, size);
    // Kept because the signal calls below can change errno, which CookieWrite tests for EINTR.
    int saved = errno;
    if (n < 0)
        g_write_errno = saved;
    if (n < 0 && saved == EPIPE) {
        g_broken = true;
        // The write raised SIGPIPE for this thread: taken here, so that
        // unblocking does not deliver it.
        struct timespec none = {0, 0};
        // The zero time-out makes this a poll: it ends as soon as no SIGPIPE is pending.
        while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
        }
    }
    // Puts back the caller's mask rather than unblocking, so a SIGPIPE blocked before stays
    // blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

void GuardOutput()
{
    FILE *out = Guarded(STDOUT_FILENO, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF);
    FILE *err = Guarded(STDERR_FILENO, _IONBF);
    if (out != nullptr) {
        stdout = g_out = out;
    }
    if (err != nullptr) {
        stderr = g_err = err;
    }
}

int OutputFd(FILE *f)
{
    // A cookie stream has no descriptor for fileno to find, so the guarded ones are known by
    // pointer.
    if (f != nullptr && f == g_out)
        return STDOUT_FILENO;
    if (f != nullptr && f == g_err)
        return STDERR_FILENO;
    return f != nullptr ? fileno(f) : -1;
}

bool OutputBroken() { return g_broken.load(); }

int FinishOutput(int status)
{
    // The flush brings out a failure of text still buffered; ferror keeps one from an earlier
    // write.
    bool failed = fflush(stdout) != 0 || ferror(stdout);
    int why = g_write_errno.load();
    // A gone reader outranks `status`, even a failure: 128 + 13 = 141 on Linux.
    if (OutputBroken())
        return 128 + SIGPIPE;
    if (!failed)
        return status;
    fprintf(stderr, "nas-host: cannot write standard output: %s\n",
            why != 0 ? strerror(why) : "write error");
    return status == kExitOk ? kExitFailed : status;
}

}  // namespace nas_host
