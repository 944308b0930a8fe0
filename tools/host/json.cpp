/* The JSON writer of nas-host --json. */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace nas_host {

std::string JsonQuote(const std::string &s)
{
    std::string out = "\"";
    // Taken as unsigned char so that bytes from 0x80 up, as in UTF-8, do not turn negative and
    // land in the control-character branch; they are copied unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Appends one member. The value must already be JSON text, so strings go through JsonQuote first.
// Repeated keys are not merged.
JsonObject &JsonObject::Raw(const char *key, const std::string &value)
{
    if (!body_.empty())
        body_ += ',';
    body_ += JsonQuote(key) + ":" + value;
    return *this;
}

JsonObject &JsonObject::Str(const char *key, const std::string &value)
{
    return Raw(key, JsonQuote(value));
}

JsonObject &JsonObject::Num(const char *key, uint64_t value)
{
    return Raw(key, std::to_string(value));
}

JsonObject &JsonObject::Real(const char *key, double value)
{
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value))
        return Raw(key, "null");
    char text[64];
    snprintf(text, sizeof text, "%.3f", value);
    return Raw(key, text);
}

JsonObject &JsonObject::Bool(const char *key, bool value)
{
    return Raw(key, value ? "true" : "false");
}

}  // namespace nas_host
