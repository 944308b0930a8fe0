// Parsing of the nas-appliance command line. Every flag applies to the
// appliance of the latest --listen (or to the one implicit appliance).
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loopback.h"

namespace nas {

namespace {

struct Named {
  const char* name;
  long value;
};

constexpr Named kOps[] = {
    {"ACCESS", 3}, {"CLOSE", 4}, {"DELEGRETURN", 8}, {"GETATTR", 9}, {"GETFH", 10},
    {"LOOKUP", 15}, {"OPEN", 18}, {"OPEN_CONFIRM", 20}, {"PUTFH", 22}, {"PUTROOTFH", 24},
    {"RENEW", 30}, {"RESTOREFH", 31}, {"SAVEFH", 32}, {"SETATTR", 34}, {"SETCLIENTID", 35},
    {"SETCLIENTID_CONFIRM", 36}, {"COPY_NOTIFY", 59}, {"COPY_REVOKE", 60}, {"COPY", 61},
    {"COPY_ABORT", 62}, {"COPY_STATUS", 63},
};

constexpr Named kStatuses[] = {
    {"NFS4_OK", 0}, {"NFS4ERR_PERM", 1}, {"NFS4ERR_NOENT", 2}, {"NFS4ERR_IO", 5},
    {"NFS4ERR_NXIO", 6}, {"NFS4ERR_ACCESS", 13}, {"NFS4ERR_EXIST", 17}, {"NFS4ERR_XDEV", 18},
    {"NFS4ERR_NOTDIR", 20}, {"NFS4ERR_ISDIR", 21}, {"NFS4ERR_INVAL", 22}, {"NFS4ERR_FBIG", 27},
    {"NFS4ERR_NOSPC", 28}, {"NFS4ERR_ROFS", 30}, {"NFS4ERR_NAMETOOLONG", 63},
    {"NFS4ERR_DQUOT", 69}, {"NFS4ERR_STALE", 70}, {"NFS4ERR_BADHANDLE", 10001},
    {"NFS4ERR_NOTSUPP", 10004}, {"NFS4ERR_SERVERFAULT", 10006}, {"NFS4ERR_DELAY", 10008},
    {"NFS4ERR_EXPIRED", 10011}, {"NFS4ERR_SHARE_DENIED", 10015}, {"NFS4ERR_CLID_INUSE", 10017},
    {"NFS4ERR_RESOURCE", 10018}, {"NFS4ERR_NOFILEHANDLE", 10020},
    {"NFS4ERR_MINOR_VERS_MISMATCH", 10021}, {"NFS4ERR_STALE_CLIENTID", 10022},
    {"NFS4ERR_STALE_STATEID", 10023}, {"NFS4ERR_OLD_STATEID", 10024},
    {"NFS4ERR_BAD_STATEID", 10025}, {"NFS4ERR_BAD_SEQID", 10026}, {"NFS4ERR_SYMLINK", 10029},
    {"NFS4ERR_RESTOREFH", 10030}, {"NFS4ERR_ATTRNOTSUPP", 10032}, {"NFS4ERR_BADXDR", 10036},
    {"NFS4ERR_BADOWNER", 10039}, {"NFS4ERR_OP_ILLEGAL", 10044}, {"NFS4ERR_WRONG_TYPE", 10083},
};

bool ParseU64(const std::string& s, unsigned long long* v) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// A fault count: a whole number, or -1 for "until cleared".
bool ParseCount(const std::string& s, int* v) {
  unsigned long long n;
  if (s == "-1") {
    *v = -1;
    return true;
  }
  if (!ParseU64(s, &n) || n > 0x7fffffffull) return false;
  *v = static_cast<int>(n);
  return true;
}

// A listening address: IPv4 or IPv6 text, IPv6 also in brackets, or
// "localhost" (127.0.0.1, as the name resolves here). Empty when refused.
std::string ListenAddress(std::string s) {
  if (s == "localhost") return "127.0.0.1";
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  sockaddr_storage ss;
  socklen_t len;
  return SocketAddress(s, kNfsPort, &ss, &len) ? s : "";
}

// Sizes accept K, M and G suffixes (powers of 1024).
bool ParseSize(std::string s, unsigned long long* v) {
  unsigned long long mult = 1;
  if (!s.empty()) {
    char c = s.back();
    if (c == 'K' || c == 'k') mult = 1ull << 10;
    if (c == 'M' || c == 'm') mult = 1ull << 20;
    if (c == 'G' || c == 'g') mult = 1ull << 30;
    if (mult != 1) s.pop_back();
  }
  if (!ParseU64(s, v)) return false;
  *v *= mult;
  return true;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

bool HexBytes(const std::string& hex, std::string* out) {
  std::string h;
  for (char c : hex)
    if (c != ' ' && c != '_') h.push_back(c);
  if (h.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    char* end;
    std::string byte = h.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

}  // namespace

int OpNumber(const std::string& text) {
  unsigned long long v;
  if (ParseU64(text, &v)) return v <= 10044 ? static_cast<int>(v) : -1;
  std::string t = text.compare(0, 3, "OP_") == 0 ? text.substr(3) : text;
  for (const auto& n : kOps)
    if (t == n.name) return static_cast<int>(n.value);
  return -1;
}

long StatusNumber(const std::string& text) {
  unsigned long long v;
  if (ParseU64(text, &v)) return v <= 0xffffffffull ? static_cast<long>(v) : -1;
  for (const auto& n : kStatuses)
    if (text == n.name) return n.value;
  return -1;
}

std::string StatusName(uint32_t status) {
  for (const auto& n : kStatuses)
    if (static_cast<uint32_t>(n.value) == status) return n.name;
  return std::to_string(status);
}

std::string OpName(uint32_t op) {
  for (const auto& n : kOps)
    if (static_cast<uint32_t>(n.value) == op) return n.name;
  return std::to_string(op);
}

const char* Usage() {
  return
      "Usage: nas-appliance [FLAGS]\n"
      "Serves RPC program 400010 version 1 (NULL and COMPOUND) over TCP with local\n"
      "directories as exports, until SIGINT or SIGTERM.\n"
      "\n"
      "Appliances (every later flag applies to the appliance of the latest --listen;\n"
      "without --listen there is one appliance on a fresh 127.x.y.z address):\n"
      "  --listen ADDR            start an appliance on ADDR: IPv4, IPv6 (brackets\n"
      "                           optional) or localhost\n"
      "  --port N                 TCP port of every appliance (default 2049)\n"
      "  --export PATH=DIR        export local directory DIR as PATH (e.g. /vol/ds1=/tmp/ds1)\n"
      "\n"
      "Behaviour:\n"
      "  --no-open-confirm        new open owners need no OPEN_CONFIRM\n"
      "  --read-delegation        OPEN grants read delegations\n"
      "  --owner-format F         owner strings: numeric (default) or names\n"
      "  --owner-domain D         with names: append @D\n"
      "  --lease-seconds N        lease time reported (default 90)\n"
      "  --location LOC           a location COPY_NOTIFY answers (repeatable; default:\n"
      "                           the appliance's own address): netaddr:NETID:UADDR,\n"
      "                           name:TEXT or url:TEXT\n"
      "  --copy-mode M            sync (default), async, or async-above=SIZE\n"
      "  --copy-pacing P          background copies: per-poll=SIZE (default 1M per\n"
      "                           COPY_STATUS), rate=SIZE (bytes per second), or free\n"
      "  --copy-final-status S    final status background copies report (e.g. 10006)\n"
      "\n"
      "Faults (OP and STATUS by number or name, e.g. OPEN, NFS4ERR_DELAY):\n"
      "  --fault-delay N[:tag=T][:op=OP]\n"
      "                           NFS4ERR_DELAY for the next N matching compounds\n"
      "  --fault-status OP=STATUS[:count=N][:attr=A]\n"
      "                           OP fails with STATUS (count -1: always)\n"
      "  --fault-drop OP[:after][:count=N][:tag=T]\n"
      "                           close the connection before (or after) OP\n"
      "  --fault-raw-reply HEX[:count=N][:tag=T]\n"
      "                           answer COMPOUND with these result bytes\n"
      "  --fault-refuse-null      NULL gets PROG_UNAVAIL\n"
      "  --fault-reply-delay MS   every reply waits MS milliseconds\n"
      "\n"
      "Output:\n"
      "  --trace                  print each compound as it is answered: tag,\n"
      "                           operations with their statuses, time taken (an\n"
      "                           appliance then performs one compound at a time)\n"
      "  --print-records          print every compound received when stopping\n"
      "  -h, --help               this text\n";
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  auto current = [&]() -> ApplianceSpec& {
    if (cl.appliances.empty()) cl.appliances.emplace_back();
    return cl.appliances.back();
  };
  auto fail = [&](const std::string& why) {
    cl.error = why;
    return cl;
  };
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    size_t eq = flag.find('=');
    bool has_inline = flag.compare(0, 2, "--") == 0 && eq != std::string::npos &&
                      flag.compare(0, 9, "--export=") != 0;
    if (flag.compare(0, 9, "--export=") == 0) {
      value = flag.substr(9);
      flag = "--export";
      has_inline = true;
    } else if (has_inline) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    auto take = [&](std::string* out) {
      if (has_inline) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    unsigned long long n;
    std::string v;
    if (flag == "-h" || flag == "--help") {
      cl.help = true;
    } else if (flag == "--print-records") {
      cl.print_records = true;
    } else if (flag == "--trace") {
      cl.trace = true;
    } else if (flag == "--listen") {
      if (!take(&v)) return fail("--listen needs an address");
      std::string given = v;
      if ((v = ListenAddress(v)).empty()) {
        return fail("bad --listen " + given + ": not an IPv4 or IPv6 address, nor localhost");
      }
      if (cl.appliances.size() == 1 && cl.appliances[0].address.empty() &&
          cl.appliances[0].exports.empty()) {
        cl.appliances[0].address = v;  // flags given before the first --listen
      } else {
        cl.appliances.emplace_back();
        cl.appliances.back().address = v;
      }
    } else if (flag == "--port") {
      if (!take(&v) || !ParseU64(v, &n) || n == 0 || n > 65535) return fail("bad --port");
      cl.port = static_cast<uint16_t>(n);
    } else if (flag == "--export") {
      if (!take(&v)) return fail("--export needs PATH=DIR");
      size_t p = v.find('=');
      if (p == std::string::npos || p == 0 || p + 1 == v.size()) return fail("bad --export " + v);
      current().exports.emplace_back(v.substr(0, p), v.substr(p + 1));
    } else if (flag == "--no-open-confirm") {
      current().options.open_confirm = false;
    } else if (flag == "--read-delegation") {
      current().options.read_delegation = true;
    } else if (flag == "--owner-format") {
      if (!take(&v) || (v != "numeric" && v != "names")) return fail("bad --owner-format");
      current().options.owner_format = v == "names" ? OwnerFormat::kNames : OwnerFormat::kNumeric;
    } else if (flag == "--owner-domain") {
      if (!take(&v)) return fail("--owner-domain needs a value");
      current().options.owner_domain = v;
    } else if (flag == "--lease-seconds") {
      if (!take(&v) || !ParseU64(v, &n) || n > 0xffffffffull) return fail("bad --lease-seconds");
      current().options.lease_seconds = static_cast<uint32_t>(n);
    } else if (flag == "--location") {
      if (!take(&v)) return fail("--location needs a value");
      Location loc;
      auto parts = Split(v, ':');
      if (parts[0] == "netaddr" && parts.size() >= 3) {
        loc.type = 2;
        loc.netid = parts[1];
        loc.addr = v.substr(parts[0].size() + parts[1].size() + 2);
      } else if ((parts[0] == "name" || parts[0] == "url") && parts.size() >= 2) {
        loc.type = parts[0] == "name" ? 0 : 1;
        loc.text = v.substr(parts[0].size() + 1);
      } else {
        return fail("bad --location " + v);
      }
      current().options.locations.push_back(loc);
    } else if (flag == "--copy-mode") {
      if (!take(&v)) return fail("--copy-mode needs a value");
      CopyPolicy& p = current().options.copy;
      if (v == "sync") {
        p.mode = CopyMode::kSync;
      } else if (v == "async") {
        p.mode = CopyMode::kAsync;
      } else if (v.compare(0, 12, "async-above=") == 0 && ParseSize(v.substr(12), &n)) {
        p.mode = CopyMode::kAsyncAbove;
        p.async_threshold = n;
      } else {
        return fail("bad --copy-mode " + v);
      }
    } else if (flag == "--copy-pacing") {
      if (!take(&v)) return fail("--copy-pacing needs a value");
      CopyPolicy& p = current().options.copy;
      if (v == "free") {
        p.pacing = CopyPacing::kFree;
      } else if (v.compare(0, 9, "per-poll=") == 0 && ParseSize(v.substr(9), &n) && n > 0) {
        p.pacing = CopyPacing::kPerPoll;
        p.bytes_per_poll = n;
      } else if (v.compare(0, 5, "rate=") == 0 && ParseSize(v.substr(5), &n) && n > 0) {
        p.pacing = CopyPacing::kRate;
        p.bytes_per_second = n;
      } else {
        return fail("bad --copy-pacing " + v);
      }
    } else if (flag == "--copy-final-status") {
      long s;
      if (!take(&v) || (s = StatusNumber(v)) < 0) return fail("bad --copy-final-status");
      current().options.copy.final_status = static_cast<uint32_t>(s);
    } else if (flag == "--fault-delay") {
      if (!take(&v)) return fail("--fault-delay needs a value");
      auto parts = Split(v, ':');
      DelayFault f;
      if (!ParseU64(parts[0], &n) || n > 0xffffffffull) return fail("bad --fault-delay " + v);
      f.count = static_cast<uint32_t>(n);
      for (size_t k = 1; k < parts.size(); ++k) {
        if (parts[k].compare(0, 4, "tag=") == 0) {
          f.tag = parts[k].substr(4);
        } else if (parts[k].compare(0, 3, "op=") == 0 && (f.op = OpNumber(parts[k].substr(3))) >= 0) {
        } else {
          return fail("bad --fault-delay " + v);
        }
      }
      current().delays.push_back(f);
    } else if (flag == "--fault-status") {
      if (!take(&v)) return fail("--fault-status needs a value");
      auto parts = Split(v, ':');
      size_t p = parts[0].find('=');
      StatusFault f;
      long s;
      if (p == std::string::npos || (f.op = OpNumber(parts[0].substr(0, p))) < 0 ||
          (s = StatusNumber(parts[0].substr(p + 1))) < 0) {
        return fail("bad --fault-status " + v);
      }
      f.status = static_cast<uint32_t>(s);
      for (size_t k = 1; k < parts.size(); ++k) {
        if (parts[k].compare(0, 6, "count=") == 0 && ParseCount(parts[k].substr(6), &f.count)) {
        } else if (parts[k].compare(0, 5, "attr=") == 0 && ParseU64(parts[k].substr(5), &n)) {
          f.attr = static_cast<int>(n);
        } else {
          return fail("bad --fault-status " + v);
        }
      }
      current().statuses.push_back(f);
    } else if (flag == "--fault-drop") {
      if (!take(&v)) return fail("--fault-drop needs a value");
      auto parts = Split(v, ':');
      DropFault f;
      if ((f.op = OpNumber(parts[0])) < 0) return fail("bad --fault-drop " + v);
      for (size_t k = 1; k < parts.size(); ++k) {
        if (parts[k] == "after") {
          f.after = true;
        } else if (parts[k] == "before") {
          f.after = false;
        } else if (parts[k].compare(0, 6, "count=") == 0 && ParseU64(parts[k].substr(6), &n) &&
                   n <= 0xffffffffull) {
          f.count = static_cast<uint32_t>(n);
        } else if (parts[k].compare(0, 4, "tag=") == 0) {
          f.tag = parts[k].substr(4);
        } else {
          return fail("bad --fault-drop " + v);
        }
      }
      current().drops.push_back(f);
    } else if (flag == "--fault-raw-reply") {
      if (!take(&v)) return fail("--fault-raw-reply needs a value");
      auto parts = Split(v, ':');
      RawReplyFault f;
      if (!HexBytes(parts[0], &f.bytes)) return fail("bad --fault-raw-reply " + v);
      for (size_t k = 1; k < parts.size(); ++k) {
        if (parts[k].compare(0, 6, "count=") == 0 && ParseU64(parts[k].substr(6), &n) &&
            n <= 0xffffffffull) {
          f.count = static_cast<uint32_t>(n);
        } else if (parts[k].compare(0, 4, "tag=") == 0) {
          f.tag = parts[k].substr(4);
        } else {
          return fail("bad --fault-raw-reply " + v);
        }
      }
      current().raws.push_back(f);
    } else if (flag == "--fault-refuse-null") {
      current().refuse_null = true;
    } else if (flag == "--fault-reply-delay") {
      if (!take(&v) || !ParseU64(v, &n) || n > 3600000) return fail("bad --fault-reply-delay");
      current().reply_delay_ms = static_cast<int>(n);
    } else {
      return fail("unknown flag " + flag);
    }
  }
  if (cl.appliances.empty()) cl.appliances.emplace_back();
  return cl;
}

}  // namespace nas
