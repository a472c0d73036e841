/*
 * Turns web API reply text into the values the client uses. It provides a JSON parser with fixed
 * reader settings, lookups that read a member as text or as an integer whatever its JSON type, and
 * fillers that rebuild an InfoList from a JSON array. Every filler goes through ParseArray, which
 * clears the list first and records each entry's array position. The remaining helpers pack router
 * versions into one integer, turn an HTTP Date header into UTC seconds, and shorten or mask text
 * for the log.
 */
#include "web_parse.h"

#include <json/reader.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace zvweb {

bool ParseReplyText(const std::string &text, bool cut_after_last_brace, Json::Value *root, std::string *err) {
    *root = Json::Value();
    std::string body = text;
    // Anything after the last '}' is dropped only when asked, because failIfExtra rejects trailing
    // text; text with no '}' is parsed unchanged.
    if (cut_after_last_brace) {
        size_t p = body.rfind('}');
        if (p != std::string::npos) body.resize(p + 1);
    }
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    b["allowComments"] = false;
    b["allowTrailingCommas"] = true;
    // A non-object root such as an array or a number still parses, and trailing commas are
    // accepted; Request checks isObject itself.
    b["strictRoot"] = false;
    b["allowDroppedNullPlaceholders"] = false;
    b["allowNumericKeys"] = false;
    b["allowSingleQuotes"] = false;
    b["stackLimit"] = 1000;
    b["failIfExtra"] = true;
    b["rejectDupKeys"] = false;
    b["allowSpecialFloats"] = false;
    b["skipBom"] = true;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string perr;
    try {
        // On any failure the root is reset to null, so callers never see a partial tree.
        if (!r->parse(body.data(), body.data() + body.size(), root, &perr)) {
            *err = perr;
            *root = Json::Value();
            return false;
        }
    } catch (const std::exception &e) {  // e.g. nesting beyond the stack limit
        *err = e.what();
        *root = Json::Value();
        return false;
    }
    return true;
}

// Reads a member as text whatever its JSON type. Strings are returned as they are, integers in
// decimal, and doubles with 17 significant digits, so 0.1 gives "0.10000000000000001". A missing
// key, a non-object, or a bool, null, array or object value gives an empty string.
std::string JsonText(const Json::Value &obj, const char *key) {
    if (!obj.isObject()) return {};
    const Json::Value *v = obj.find(key, key + strlen(key));
    if (!v) return {};
    switch (v->type()) {
        case Json::stringValue:
            return v->asString();
        case Json::intValue:
            return std::to_string(v->asLargestInt());
        case Json::uintValue:
            return std::to_string(v->asLargestUInt());
        case Json::realValue: {
            char b[64];
            snprintf(b, sizeof b, "%.17g", v->asDouble());
            return b;
        }
        default:
            return {};
    }
}

QString JsonWide(const Json::Value &obj, const char *key) {
    std::string s = JsonText(obj, key);
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The whole string must be a decimal number within [min, max]. strtoll skips leading whitespace,
// but "12 " or "12x" fail, and overflow fails through errno.
static bool ToInt(const std::string &s, long long min, long long max, long long *out) {
    if (s.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(s.c_str(), &end, 10);
    if (errno || end == s.c_str() || *end || n < min || n > max) return false;
    *out = n;
    return true;
}

int JsonInt(const Json::Value &obj, const char *key, int def) {
    std::string s = JsonText(obj, key);
    long long n = 0;
    if (!ToInt(s, INT_MIN, INT_MAX, &n)) {
        // A whole number sent as a float ("8001.0" or 8001.0) still counts.
        char *end = nullptr;
        // For "8001.0", strtod gives 8001, which equals its integer cast, so 8001 is returned;
        // "8001.5" or an empty string return def.
        double d = strtod(s.c_str(), &end);
        if (s.empty() || *end || d != static_cast<double>(static_cast<long long>(d)) || d < INT_MIN ||
            d > INT_MAX)
            return def;
        return static_cast<int>(d);
    }
    return static_cast<int>(n);
}

// errcode may be a string or a number: "0", 0 and 0.0 (text "0") all read as 0, while 1.5 or a
// missing errcode returns false.
bool ReadErrcode(const Json::Value &root, int *code) {
    long long n = 0;
    if (!ToInt(JsonText(root, "errcode"), INT_MIN, INT_MAX, &n)) return false;
    *code = static_cast<int>(n);
    return true;
}

template <class T, class F>
static bool ParseArray(const Json::Value &arr, InfoList<T> *out, F fill) {
    // The list is cleared before the type check, so a non-array leaves it empty and returns false.
    out->Clear();
    if (!arr.isArray()) return false;
    out->Reserve(arr.size());
    for (Json::ArrayIndex i = 0; i < arr.size(); ++i) {
        T *e = out->Add();
        e->pos = static_cast<int>(i);
        fill(arr[i], e);
    }
    return true;
}

bool ParseSdwanList(const Json::Value &arr, InfoList<SdwanEntry> *out) {
    return ParseArray(arr, out, [](const Json::Value &v, SdwanEntry *e) {
        e->create_time = JsonText(v, "create_time");
        e->end_time = JsonText(v, "end_time");
        e->product_name = JsonWide(v, "product_name");
        e->sdwan_name = JsonWide(v, "sdwan_name");
        e->sdwan_id = JsonText(v, "sdwan_id");
        e->port = JsonInt(v, "port");
    });
}

bool ParseOsList(const Json::Value &arr, InfoList<OsEntry> *out) {
    return ParseArray(arr, out, [](const Json::Value &v, OsEntry *e) {
        e->os_id = JsonText(v, "os_id");
        e->os_name = JsonWide(v, "os_name");
        // A name shorter than two UTF-16 units is replaced by a fixed text, and bandwidth is reset
        // to "--" until GetOsInfo fills it.
        if (e->os_name.size() < 2) e->os_name = QStringLiteral("加速测试");
        e->bandwidth = QStringLiteral("--");
    });
}

bool ParseGroupList(const Json::Value &arr, InfoList<GroupEntry> *out) {
    return ParseArray(arr, out, [](const Json::Value &v, GroupEntry *e) {
        e->group_name = JsonWide(v, "group_name");
        e->topology_type = JsonText(v, "topology_type");
        e->member_num = JsonText(v, "member_num");
        e->group_id = JsonText(v, "group_id");
    });
}

bool ParseMemberList(const Json::Value &arr, InfoList<MemberEntry> *out) {
    return ParseArray(arr, out, [](const Json::Value &v, MemberEntry *e) {
        e->member_ip = JsonText(v, "member_ip");
        e->member_remark = JsonWide(v, "member_remark");
        e->type = JsonText(v, "type");
        e->router_version = RouterVersionNumber(JsonText(v, "router_version"));
        e->user_id = JsonInt(v, "user_id");
    });
}

bool ParseAppList(const Json::Value &arr, InfoList<AppEntry> *out) {
    return ParseArray(arr, out, [](const Json::Value &v, AppEntry *e) {
        e->id = JsonText(v, "id");
        e->name = JsonWide(v, "name");
        e->url = JsonWide(v, "url");
    });
}

void ApplyOsInfo(const Json::Value &data, OsEntry *line) {
    // Every field is overwritten, so a missing key empties it; this also replaces the "--"
    // bandwidth.
    line->bandwidth = JsonWide(data, "bandwidth");
    line->local_ip = JsonText(data, "local_ip");
    line->saas_host = JsonText(data, "saas_host");
    line->name = JsonWide(data, "name");
    line->gwid = JsonText(data, "gwid");
}

int RouterVersionNumber(const std::string &text) {
    // Only the text before the first space is read, in up to three dot-separated parts. "2.5.13
    // beta" gives 2*1000000 + 5*1000 + 13 = 2005013, "3.1" gives 3001000, and text not starting
    // with a digit or sign gives 0.
    std::string head = text.substr(0, text.find(' '));
    long long part[3] = {0, 0, 0};
    const char *p = head.c_str();
    for (int i = 0; i < 3; ++i) {
        if (!(*p >= '0' && *p <= '9') && *p != '-' && *p != '+') break;
        char *end = nullptr;
        errno = 0;
        long long n = strtoll(p, &end, 10);
        if (end == p || errno) break;
        part[i] = n;
        p = end;
        if (*p != '.') break;
        ++p;
    }
    // Components out of range would overflow the packed number.
    if (part[0] < 0 || part[0] > 2000 || part[1] < 0 || part[1] > 999 || part[2] < 0 || part[2] > 999)
        return 0;
    // The bound of 2000 keeps the largest packed value, 2000999999, below INT_MAX.
    return static_cast<int>(part[0] * 1000000 + part[1] * 1000 + part[2]);
}

bool ParseHttpDate(const std::string &text, int64_t *utc) {
    char wday[4] = {}, mon[4] = {};
    int day = 0, year = 0, h = 0, m = 0, s = 0;
    // The weekday is read but not checked. At least five fields, up to the hour, must match, and
    // missing minutes or seconds stay 0.
    int n = sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT", wday, &day, mon, &year, &h, &m, &s);
    if (n < 5) return false;
    static const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (!strcmp(mon, names[i])) month = i;
    // Seconds may be 60 for a leap second; timegm then reads the fields as UTC.
    if (month < 0 || day < 1 || day > 31 || year < 1970 || h > 23 || m > 59 || s > 60 || h < 0 || m < 0 ||
        s < 0)
        return false;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    time_t v = timegm(&t);
    if (v == static_cast<time_t>(-1)) return false;
    *utc = static_cast<int64_t>(v);
    return true;
}

std::string LogSafe(const std::string &text, size_t max) {
    std::string out;
    size_t n = text.size() < max ? text.size() : max;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Printable ASCII is copied and every other byte becomes \xNN, so a newline logs as
        // "\x0a". Text past max is dropped and its full size is noted.
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char b[5];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    if (text.size() > max) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string Masked(const std::string &text) {
    // Keeps the first three and last two characters: "abcdefgh" gives "abc***gh", and five
    // characters or fewer become all stars.
    if (text.size() <= 5) return std::string(text.size(), '*');
    return text.substr(0, 3) + std::string(text.size() - 5, '*') + text.substr(text.size() - 2);
}

}  // namespace zvweb
