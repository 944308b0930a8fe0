/*
 * nas-host's standard output and error: streams whose writes to a closed
 * reader come back as EPIPE instead of ending the process, SIGPIPE being
 * blocked around those writes only (the plugin's own writes keep the
 * default, so that one without MSG_NOSIGNAL still shows); and the check of
 * standard output at the end.
 */
#ifndef NAS_HOST_OUTPUT_H
#define NAS_HOST_OUTPUT_H

#include <cstdio>

namespace nas_host {

// Replaces stdout and stderr with such streams over descriptors 1 and 2
// (stdout keeps the usual buffering: by line on a terminal, else in
// blocks; stderr unbuffered). REQUIRES: called once, first thing in main.
void GuardOutput();

// The descriptor under `f` (also for the streams of GuardOutput).
int OutputFd(FILE *f);

// One write(2) to `fd` with SIGPIPE blocked for the calling thread and a
// SIGPIPE it raised consumed; EPIPE marks the output broken. Safe in a
// signal handler. Returns what write(2) returns.
long GuardedWrite(int fd, const void *data, unsigned long size);

// A write of nas-host found its reader gone (a closed pipe or terminal).
bool OutputBroken();

// Flushes and checks standard output: 128 + SIGPIPE when a reader went
// away, else kExitFailed (after a message on stderr) when a write failed
// and `status` was 0, else `status`.
int FinishOutput(int status);

}  // namespace nas_host

#endif  // NAS_HOST_OUTPUT_H
