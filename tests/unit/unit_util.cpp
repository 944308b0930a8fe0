/*
 * Shared helpers of the plugin's unit tests (see unit_util.h).
 */
#include "unit_util.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

// Derives the expected assertion text from the source itself, so shifted lines need no test edits,
// and gathers sessions and host messages into vectors that tests can inspect.
std::string expected_assertion(const std::string &file, const std::string &expr,
                               const std::string &func)
{
    std::ifstream in(std::string(NAS_SRC_DIR) + "/" + file + ".cpp");
    std::string line;
    std::string needle = "PLUGIN_ASSERT(" + expr + ");";
    unsigned n = 0;
    unsigned found = 0;

    while (std::getline(in, line)) {
        n++;
        // Lines count from 1, and the needle may sit anywhere in one, but a call split over two
        // lines is not found.
        if (line.find(needle) != std::string::npos) {
            EXPECT_EQ(found, 0u) << needle << " appears twice in " << file;
            found = n;
        }
    }
    EXPECT_NE(found, 0u) << needle << " not found in " << file;
    return "assertion \"" + expr + "\" failed: file \"" + file + "\", line " +
           std::to_string(found) + ", function: " + func + "\n";
}

::testing::Matcher<const std::string &> assertion_output(const std::string &line)
{
    return ::testing::AnyOf(::testing::StartsWith(line), ::testing::HasSubstr("\n" + line));
}

std::vector<synclient_session_t *> session_list()
{
    std::vector<synclient_session_t *> out;

    // The lock covers only the walk; the returned pointers do not keep their sessions alive.
    plugin_session_list_lock();
    for (synclient_session_t *s = gPlugin_SessionHead; s != nullptr; s = s->ps_next)
        out.push_back(s);
    plugin_session_list_unlock();
    return out;
}

std::vector<host_message> gHostMessages;

static void record(const char *which, const char *fmt, va_list ap)
{
    char buf[512];

    // Text past 511 characters is cut, while fmt is stored whole.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    gHostMessages.push_back({which, fmt, buf});
}

void host_log(const char *fmt, va_list ap) { record("log", fmt, ap); }

void host_warn(const char *fmt, va_list ap) { record("warn", fmt, ap); }

void host_panic(const char *fmt, va_list ap) { record("panic", fmt, ap); }
