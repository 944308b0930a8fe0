/*
 * One JSON object on one line, for nas-host --json: keys in the order
 * given, strings escaped.
 */
#ifndef NAS_HOST_JSON_H
#define NAS_HOST_JSON_H

#include <cstdint>
#include <string>

namespace nas_host {

class JsonObject {
  public:
    JsonObject &Str(const char *key, const std::string &value);
    JsonObject &Num(const char *key, uint64_t value);
    JsonObject &Real(const char *key, double value);
    JsonObject &Bool(const char *key, bool value);
    // "{...}", without a newline.
    std::string Text() const { return "{" + body_ + "}"; }

  private:
    JsonObject &Raw(const char *key, const std::string &value);
    std::string body_;
};

// `s` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string &s);

}  // namespace nas_host

#endif  // NAS_HOST_JSON_H
