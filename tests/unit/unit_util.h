/*
 * Helpers shared by the plugin's unit tests: the exact assertion line a
 * source file produces, the live session list, and host callbacks that
 * record what the plugin sends through them.
 */
#ifndef UNIT_UTIL_H
#define UNIT_UTIL_H

#include <cstdarg>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "sync_client_int.h"
#include "vixDiskLib.h"

/* `assertion "EXPR" failed: file "FILE", line N, function: FUNC`, N read from the source under
 * src/ (`file` without extension), where the line holds PLUGIN_ASSERT(EXPR). */
std::string expected_assertion(const std::string &file, const std::string &expr,
                               const std::string &func);

/* Matches a death test's stderr holding `line` as one whole line. */
::testing::Matcher<const std::string &> assertion_output(const std::string &line);

/* The live sessions, head first, read under the list lock. */
std::vector<synclient_session_t *> session_list();

/* What a host callback received: the format and the text it formats to. */
struct host_message {
    std::string which; /* "log", "warn" or "panic" */
    std::string fmt;
    std::string text;
};
extern std::vector<host_message> gHostMessages;
void host_log(const char *fmt, va_list ap);
void host_warn(const char *fmt, va_list ap);
void host_panic(const char *fmt, va_list ap);

#endif /* UNIT_UTIL_H */
