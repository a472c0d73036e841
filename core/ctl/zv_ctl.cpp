// The control protocol: framing, request checks, reply helpers and the client.
#include "zv_ctl.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF) without NUL bytes, which would cut the text short.
bool utf8_valid(const unsigned char *s, size_t n) {
    // The index i always sits at the start of a sequence. Each pass either accepts one whole
    // character, one to four bytes, or returns false, so the loop ends exactly at n or stops
    // early.
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // Lead bytes 0xc0 and 0xc1 are left out because they could only encode values below 0x80,
        // so two-byte forms need no later range check. For example, C3 A9 gives (0x03 << 6) | 0x29
        // = 0xE9.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the buffer is refused before any continuation byte is
        // read, so the loop never reads past n.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            // Each continuation byte must have the form 10xxxxxx and adds its low six bits to the
            // code point.
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Worked cases: E0 80 80 decodes to 0, which is below 0x800 and so overlong; ED A0 80
        // decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, which is above the
        // Unicode range. All three are refused.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += len;
    }
    return true;
}

// A field that must be an integer in [min, max]. 1 found and valid, 0 missing, -1 wrong.
int get_uint(const cJSON *obj, const char *name, double min, double max, double *out) {
    // cJSON keeps numbers as doubles, so the integer test is done on the double. 1.5 fails the
    // floor test, NaN and infinity fail isfinite, and 65536 fails a max of 65535. *out is written
    // only when 1 is returned.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!v) return 0;
    if (!cJSON_IsNumber(v)) return -1;
    double d = v->valuedouble;
    if (!isfinite(d) || d != floor(d) || d < min || d > max) return -1;
    *out = d;
    return 1;
}

// A string field. 1 found, 0 missing, -1 not a string.
int get_string(const cJSON *obj, const char *name, const char **out) {
    // *out points into the cJSON tree, so it is usable only while obj is alive.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!v) return 0;
    if (!cJSON_IsString(v) || !v->valuestring) return -1;
    *out = v->valuestring;
    return 1;
}

// A center host: a name or an address text. The engines take a text of 4 characters or
// fewer (the desktop passes its resource text "12", or nothing) as "use the built-in center",
// so such a text is passed on as it is.
bool host_valid(const char *h) {
    // The length is checked before the characters. An empty text passes, since the loop then runs
    // zero times.
    size_t n = strlen(h);
    if (n > ZVCTL_HOST_MAX) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(h[i]);
        // The cast to unsigned char keeps bytes above 0x7f non-negative, as isalnum requires; with
        // the cast they simply fail the test.
        if (!isalnum(c) && c != '.' && c != '-' && c != ':') return false;
    }
    return true;
}

// An interface name the kernel accepts: 1..15 visible characters without '/' or ':'.
bool adapter_valid(const char *a) {
    // This check is looser than zvctl_ifname_valid: any visible ASCII character except '/' and ':'
    // is allowed. It serves the start request's "adapter" field, while adapter_delete uses the
    // stricter public check.
    size_t n = strlen(a);
    if (n < 1 || n > ZVCTL_ADAPTER_MAX || strcmp(a, ".") == 0 || strcmp(a, "..") == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(a[i]);
        // 0x20 and below covers the control characters and space; 0x7f and above covers DEL and
        // every non-ASCII byte.
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == ':') return false;
    }
    return true;
}

// kOps is scanned in full by zvctl_request_parse without stopping at a match, so if a name were
// listed twice, the later entry's op would be the one kept.
struct OpName {
    const char *name;
    zvctl_op_t op;
};
const OpName kOps[] = {{"hello", ZVCTL_OP_HELLO},
                       {"start", ZVCTL_OP_START},
                       {"stop", ZVCTL_OP_STOP},
                       {"state", ZVCTL_OP_STATE},
                       {"node", ZVCTL_OP_NODE},
                       {"adapters", ZVCTL_OP_ADAPTERS},
                       {"subscribe", ZVCTL_OP_SUBSCRIBE},
                       {"adapter_delete", ZVCTL_OP_ADAPTER_DELETE},
                       {"saas_list", ZVCTL_OP_SAAS_LIST},
                       {"divert", ZVCTL_OP_DIVERT},
                       {"ping", ZVCTL_OP_PING},
                       {"ifstats", ZVCTL_OP_IFSTATS},
                       {"saas_counters", ZVCTL_OP_SAAS_COUNTERS}};

// A boolean field. 1 found, 0 missing, -1 not a boolean.
int get_bool(const cJSON *obj, const char *name, bool *out) {
    // Only JSON true and false count. The number 1 or the string "true" returns -1.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!v) return 0;
    if (!cJSON_IsBool(v)) return -1;
    *out = cJSON_IsTrue(v);
    return 1;
}

// The field "addr": a dotted IPv4 address other than 0.0.0.0, in network order. 0, or -1 with err.
int get_addr(const cJSON *obj, uint32_t *out, std::string *err) {
    const char *addr = nullptr;
    const int r = get_string(obj, "addr", &addr);
    in_addr a{};
    if (r <= 0 || strlen(addr) > 15 || inet_pton(AF_INET, addr, &a) != 1 || a.s_addr == 0) {
        *err = r == 0 ? "missing field \"addr\""
                      : "field \"addr\" must be a dotted IPv4 address other than 0.0.0.0";
        return -1;
    }
    *out = a.s_addr;
    return 0;
}

// The name is copied with snprintf, which always terminates req->name and cuts anything longer
// than the buffer.
int parse_adapter_delete(const cJSON *obj, zvctl_request_t *req, std::string *err) {
    const char *name = nullptr;
    int r = get_string(obj, "name", &name);
    if (r <= 0 || !zvctl_ifname_valid(name)) {
        *err = r == 0 ? "missing field \"name\""
                      : "field \"name\" must be an interface name of 1.." +
                            std::to_string(ZVCTL_ADAPTER_MAX) + " characters of A-Z a-z 0-9 _ . -";
        return -1;
    }
    snprintf(req->name, sizeof req->name, "%s", name);
    return 0;
}

// The list name is stored as text in req->name rather than mapped to a code, so this table is the
// only place that limits it.
const char *const kListNames[] = {"dest", "domain", "domainex", "src", "black"};

int parse_saas_list(const cJSON *obj, zvctl_request_t *req, std::string *err) {
    const char *name = nullptr;
    int r = get_string(obj, "name", &name);
    bool known = false;
    if (r > 0)
        for (const char *n : kListNames) known = known || strcmp(n, name) == 0;
    if (!known) {
        *err = r == 0 ? "missing field \"name\""
                      : "field \"name\" must be \"dest\", \"domain\", \"domainex\", \"src\" or \"black\"";
        return -1;
    }
    const char *sep = nullptr;
    r = get_string(obj, "sep", &sep);
    // One character of 7-bit ASCII: the engine counts with a single byte.
    if (r <= 0 || strlen(sep) != 1 || static_cast<unsigned char>(sep[0]) >= 0x80) {
        *err = r == 0 ? "missing field \"sep\"" : "field \"sep\" must be one ASCII character";
        return -1;
    }
    snprintf(req->name, sizeof req->name, "%s", name);
    req->sep = sep[0];
    return 0;
}

// The action decides which further fields are required: start needs ifindex and addr, load needs
// custom, active needs active, and stop needs nothing.
int parse_divert(const cJSON *obj, zvctl_request_t *req, std::string *err) {
    const char *action = nullptr;
    int r = get_string(obj, "action", &action);
    struct Action {
        const char *name;
        zvctl_divert_action_t action;
    };
    static const Action kActions[] = {{"start", ZVCTL_DIVERT_START},
                                      {"load", ZVCTL_DIVERT_LOAD},
                                      {"active", ZVCTL_DIVERT_ACTIVE},
                                      {"stop", ZVCTL_DIVERT_STOP}};
    bool known = false;
    if (r > 0) {
        for (const Action &a : kActions) {
            if (strcmp(a.name, action) == 0) {
                req->action = a.action;
                known = true;
            }
        }
    }
    if (!known) {
        *err = r == 0 ? "missing field \"action\""
                      : "field \"action\" must be \"start\", \"load\", \"active\" or \"stop\"";
        return -1;
    }
    // Reaching the switch means known is true, so req->action holds one of the four table values.
    switch (req->action) {
        case ZVCTL_DIVERT_START: {
            double ifindex = 0;
            r = get_uint(obj, "ifindex", 1, 2147483647.0, &ifindex);
            if (r <= 0) {
                *err = r == 0 ? "missing field \"ifindex\""
                              : "field \"ifindex\" must be an integer 1..2147483647";
                return -1;
            }
            // get_addr fills err itself, so the message is not rebuilt here.
            if (get_addr(obj, &req->addr, err) < 0) return -1;
            // The range 1..2147483647 already checked means the cast to uint32_t loses nothing.
            req->ifindex = static_cast<uint32_t>(ifindex);
            return 0;
        }
        case ZVCTL_DIVERT_LOAD:
            r = get_bool(obj, "custom", &req->custom);
            if (r <= 0) {
                *err = r == 0 ? "missing field \"custom\"" : "field \"custom\" must be true or false";
                return -1;
            }
            return 0;
        case ZVCTL_DIVERT_ACTIVE:
            r = get_bool(obj, "active", &req->active);
            if (r <= 0) {
                *err = r == 0 ? "missing field \"active\"" : "field \"active\" must be true or false";
                return -1;
            }
            return 0;
        case ZVCTL_DIVERT_STOP:
            return 0;
    }
    return 0;
}

// A missing field and a field that is not a string get separate messages here. Only the two engine
// names are mapped; any other text fails.
int parse_engine(const cJSON *obj, zvctl_request_t *req, std::string *err) {
    const char *e = nullptr;
    int r = get_string(obj, "engine", &e);
    if (r == 0) {
        *err = "missing field \"engine\"";
        return -1;
    }
    if (r < 0) {
        *err = "field \"engine\" must be a string";
        return -1;
    }
    if (strcmp(e, "sdwan") == 0) {
        req->engine = ZVCTL_ENGINE_SDWAN;
    } else if (strcmp(e, "saas") == 0) {
        req->engine = ZVCTL_ENGINE_SAAS;
    } else {
        *err = "field \"engine\" must be \"sdwan\" or \"saas\"";
        return -1;
    }
    return 0;
}

// The checks run in a fixed order: engine, key, center, port, adapter. Apart from req->engine,
// which parse_engine sets at the start, no field of req is written until every check has passed.
int parse_start(const cJSON *obj, zvctl_request_t *req, std::string *err) {
    if (parse_engine(obj, req, err) < 0) return -1;
    const char *key = nullptr;
    int r = get_string(obj, "key", &key);
    if (r <= 0) {
        *err = r == 0 ? "missing field \"key\"" : "field \"key\" must be a string";
        return -1;
    }
    // The key is checked here, before any engine sees it: the tunnel core ends the whole
    // process on a malformed key. The reason never quotes it.
    if (!zvctl_key_valid(key, strlen(key))) {
        *err = "field \"key\" must be 8 characters followed by 32 hexadecimal digits (" +
               std::to_string(strlen(key)) + " characters given)";
        return -1;
    }
    const char *center = nullptr;
    r = get_string(obj, "center", &center);
    if (r <= 0) {
        *err = r == 0 ? "missing field \"center\"" : "field \"center\" must be a string";
        return -1;
    }
    if (!host_valid(center)) {
        *err = "field \"center\" must be a host name or address of at most " +
               std::to_string(ZVCTL_HOST_MAX) + " characters (letters, digits, '.', '-', ':')";
        return -1;
    }
    double port = 0;
    // Port 0 is accepted; only values outside 0..65535 or non-integers are refused.
    r = get_uint(obj, "port", 0, 65535, &port);
    if (r <= 0) {
        *err = r == 0 ? "missing field \"port\"" : "field \"port\" must be an integer 0..65535";
        return -1;
    }
    const char *adapter = nullptr;
    r = get_string(obj, "adapter", &adapter);
    // The adapter is optional. When it is missing, adapter stays null and req->adapter keeps the
    // zeros from the memset in zvctl_request_parse.
    if (r < 0 || (r > 0 && !adapter_valid(adapter))) {
        *err = "field \"adapter\" must be an interface name of 1.." + std::to_string(ZVCTL_ADAPTER_MAX) +
               " visible characters without '/' or ':'";
        return -1;
    }
    // Giving an adapter with the saas engine is an error, not ignored.
    if (r > 0 && req->engine != ZVCTL_ENGINE_SDWAN) {
        *err = "field \"adapter\" applies to the sdwan engine only";
        return -1;
    }
    // Copying exactly ZVCTL_KEY_LEN bytes is sound here because zvctl_key_valid has just required
    // strlen(key) to equal it; the terminator is then added explicitly.
    memcpy(req->key, key, ZVCTL_KEY_LEN);
    req->key[ZVCTL_KEY_LEN] = 0;
    snprintf(req->center, sizeof req->center, "%s", center);
    req->port = static_cast<uint16_t>(port);
    if (adapter) snprintf(req->adapter, sizeof req->adapter, "%s", adapter);
    return 0;
}

}  // namespace

// ---- framing -------------------------------------------------------------------------

int zvctl_frame_put(const char *json, size_t len, std::string *out) {
    // The frame is a 4-byte big-endian length followed by the body. For example, a length of 300
    // (0x12C) gives the head bytes 00 00 01 2C. The frame is appended, so out may already hold
    // earlier frames.
    if (len == 0 || len > ZVCTL_FRAME_MAX) return -1;
    unsigned char head[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                             static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    out->append(reinterpret_cast<const char *>(head), 4);
    out->append(json, len);
    return 0;
}

int zvctl_frame_put_json(const cJSON *obj, std::string *out) {
    // The printed text is owned here and is freed with cJSON_free on both the success and the
    // error path.
    char *text = cJSON_PrintUnformatted(obj);
    if (!text) return -1;
    const size_t len = strlen(text);
    // An oversized or empty text gives -1, which zvctl_request reports as "request too long".
    int r = zvctl_frame_put(text, len, out);
    // A start request carries a key: the printed copy is wiped before it is freed.
    explicit_bzero(text, len);
    cJSON_free(text);
    return r;
}

// The return is 0 when more bytes are needed, -1 with err on a bad frame, and 1 with *obj when a
// frame is taken. The length is judged from the 4-byte head alone, so an oversized frame is
// refused before its body arrives. For example, a 6-byte buffer with head 00 00 00 0A needs 10
// body bytes, has 2, and returns 0.
int zvctl_frame_take(std::string *buf, cJSON **obj, std::string *err) {
    *obj = nullptr;
    if (buf->size() < 4) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buf->data());
    uint32_t len = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (len == 0) {
        *err = "empty frame";
        return -1;
    }
    if (len > ZVCTL_FRAME_MAX) {
        *err = "frame of " + std::to_string(len) + " bytes is longer than " + std::to_string(ZVCTL_FRAME_MAX);
        return -1;
    }
    // The subtraction cannot wrap, because a size of at least 4 was checked above.
    if (buf->size() - 4 < len) return 0;
    const char *body = buf->data() + 4;
    if (!utf8_valid(reinterpret_cast<const unsigned char *>(body), len)) {
        *err = "frame is not UTF-8 text";
        return -1;
    }
    const char *end = nullptr;
    // With its last argument 0, cJSON stops after the first value and sets end just past it, so
    // the trailing-text check below is what refuses "{} {}".
    cJSON *v = cJSON_ParseWithLengthOpts(body, len, &end, 0);
    if (v && end) {
        // Only blanks may follow the value.
        while (end < body + len && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) ++end;
        if (end != body + len) {
            cJSON_Delete(v);
            v = nullptr;
        }
    }
    if (!v) {
        *err = "frame is not valid JSON";
        return -1;
    }
    if (!cJSON_IsObject(v)) {
        cJSON_Delete(v);
        *err = "frame is not a JSON object";
        return -1;
    }
    // The frame is removed only on success. After 0 or -1, buf is unchanged, so a repeated call
    // gives the same result.
    buf->erase(0, 4 + size_t{len});
    *obj = v;
    return 1;
}

// This is meant for when the peer has closed: any bytes still buffered can only be an unfinished
// frame.
int zvctl_frame_eof(const std::string &buf, std::string *err) {
    if (buf.empty()) return 0;
    *err = "connection ended inside a frame (" + std::to_string(buf.size()) + " bytes left)";
    return -1;
}

// ---- requests ------------------------------------------------------------------------

bool zvctl_ifname_valid(const char *text) {
    // Only letters, digits, '_', '.' and '-' are allowed, with "." and ".." refused; the length
    // must be 1..ZVCTL_ADAPTER_MAX.
    if (!text) return false;
    size_t n = strlen(text);
    if (n < 1 || n > ZVCTL_ADAPTER_MAX || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isalnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

bool zvctl_key_valid(const char *text, size_t len) {
    // The first 8 characters may be any visible ASCII. Whether char is signed or unsigned, a byte
    // above 0x7f fails one of the two comparisons. The rest must be hex digits.
    if (!text || len != ZVCTL_KEY_LEN) return false;
    for (size_t i = 0; i < 8; ++i)
        if (text[i] <= 0x20 || text[i] >= 0x7f) return false;
    for (size_t i = 8; i < ZVCTL_KEY_LEN; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Only the 4 characters at offsets 8..11, the start of the hex part, are shown, followed by the
// length. A key shorter than 12 characters shows only "... (n characters)".
std::string zvctl_key_masked(const char *key) {
    size_t n = key ? strlen(key) : 0;
    std::string head = n >= 12 ? std::string(key + 8, 4) : std::string();
    return head + "... (" + std::to_string(n) + " characters)";
}

void zvctl_request_wipe(zvctl_request_t *req) {
    // Only the key buffer is cleared; the other request fields stay as they are.
    explicit_bzero(req->key, sizeof req->key);
}

// The memset gives every field that the op does not name a value of zero. The id is stored before
// the version and op checks, so req->id still holds it when a later check fails.
int zvctl_request_parse(const cJSON *obj, zvctl_request_t *req, std::string *err) {
    memset(req, 0, sizeof *req);
    if (!cJSON_IsObject(obj)) {
        *err = "request is not a JSON object";
        return -1;
    }
    double num = 0;
    int r = get_uint(obj, "id", 0, 4294967295.0, &num);
    if (r <= 0) {
        *err = r == 0 ? "missing field \"id\"" : "field \"id\" must be an integer 0..4294967295";
        return -1;
    }
    req->id = static_cast<uint32_t>(num);
    r = get_uint(obj, "v", 0, 4294967295.0, &num);
    if (r <= 0) {
        *err = r == 0 ? "missing field \"v\"" : "field \"v\" must be an integer";
        return -1;
    }
    if (num != ZVCTL_PROTO) {
        *err =
            "protocol version " + std::to_string(static_cast<unsigned long>(num)) + " is not supported (1)";
        return -1;
    }
    const char *op = nullptr;
    r = get_string(obj, "op", &op);
    if (r <= 0) {
        *err = r == 0 ? "missing field \"op\"" : "field \"op\" must be a string";
        return -1;
    }
    bool known = false;
    for (const OpName &o : kOps) {
        if (strcmp(o.name, op) == 0) {
            req->op = o.op;
            known = true;
        }
    }
    if (!known) {
        // The op text is shown only when it is short and printable.
        std::string shown;
        // At most 32 characters are kept, and anything that is not visible ASCII becomes '?'. For
        // example, "st\nop" is shown as "st?op".
        for (const char *c = op; *c && shown.size() < 32; ++c) shown += (*c > 0x20 && *c < 0x7f) ? *c : '?';
        *err = "unknown op \"" + shown + "\"";
        return -1;
    }
    switch (req->op) {
        case ZVCTL_OP_START:
            if (parse_start(obj, req, err) < 0) {
                // On any failure of a start request, the key buffer is cleared before returning.
                zvctl_request_wipe(req);
                return -1;
            }
            return 0;
        case ZVCTL_OP_STOP:
            return parse_engine(obj, req, err);
        case ZVCTL_OP_NODE:
            r = get_uint(obj, "uid", 0, 4294967295.0, &num);
            if (r <= 0) {
                *err = r == 0 ? "missing field \"uid\"" : "field \"uid\" must be an integer 0..4294967295";
                return -1;
            }
            req->uid = static_cast<uint32_t>(num);
            return 0;
        case ZVCTL_OP_ADAPTER_DELETE:
            return parse_adapter_delete(obj, req, err);
        case ZVCTL_OP_SAAS_LIST:
            return parse_saas_list(obj, req, err);
        case ZVCTL_OP_DIVERT:
            return parse_divert(obj, req, err);
        case ZVCTL_OP_PING: {
            if (get_addr(obj, &req->addr, err) < 0) return -1;
            r = get_uint(obj, "timeout", 1, 10000, &num);
            if (r <= 0) {
                *err = r == 0 ? "missing field \"timeout\"" : "field \"timeout\" must be an integer 1..10000";
                return -1;
            }
            req->timeout_ms = static_cast<uint32_t>(num);
            return 0;
        }
        case ZVCTL_OP_IFSTATS:
            r = get_uint(obj, "ifindex", 1, 2147483647.0, &num);
            if (r <= 0) {
                *err = r == 0 ? "missing field \"ifindex\""
                              : "field \"ifindex\" must be an integer 1..2147483647";
                return -1;
            }
            req->ifindex = static_cast<uint32_t>(num);
            return 0;
        // The hello, state, adapters, subscribe and saas_counters ops carry no fields beyond id, v
        // and op.
        default:
            return 0;
    }
}

const char *zvctl_engine_name(zvctl_engine_t engine) {
    // Every value other than ZVCTL_ENGINE_SAAS is named "sdwan".
    return engine == ZVCTL_ENGINE_SAAS ? "saas" : "sdwan";
}

// addr_be is in network order, as get_addr stores it. If inet_ntop fails, the empty text is
// returned.
std::string zvctl_ipv4_text(uint32_t addr_be) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr_be, text, sizeof text);
    return text;
}

// ---- replies -------------------------------------------------------------------------

cJSON *zvctl_reply_ok(uint32_t id) {
    // The reply has the shape {"id":id,"ok":true}, and the caller owns the returned object.
    cJSON *r = cJSON_CreateObject();
    cJSON_AddNumberToObject(r, "id", id);
    cJSON_AddTrueToObject(r, "ok");
    return r;
}

cJSON *zvctl_reply_error(uint32_t id, const char *text) {
    // The reply has the shape {"id":id,"ok":false,"error":text}; cJSON keeps its own copy of text.
    cJSON *r = cJSON_CreateObject();
    cJSON_AddNumberToObject(r, "id", id);
    cJSON_AddFalseToObject(r, "ok");
    cJSON_AddStringToObject(r, "error", text);
    return r;
}

// ---- client --------------------------------------------------------------------------

namespace {

// The monotonic clock keeps deadlines unaffected by changes to the wall clock.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Reads what is there into c->in, waiting until the deadline (-1: without limit).
// 1 bytes came, 0 timeout, -1 error or end of stream (err).
int client_fill(zvctl_client_t *c, int64_t deadline, std::string *err) {
    // Each successful call appends at most one received chunk. After EINTR the loop goes round
    // again and recomputes the time left from the same deadline, so interruptions do not stretch
    // the wait.
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return 0;
            wait = static_cast<int>(left);
        }
        pollfd p = {c->fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *err = std::string("poll: ") + strerror(errno);
            return -1;
        }
        if (r == 0) return 0;
        char chunk[16384];
        ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
        // A spurious wakeup with nothing to read is retried instead of being treated as an error.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            *err = std::string("receive: ") + strerror(errno);
            return -1;
        }
        if (n == 0) {
            *err = "the service closed the connection";
            return -1;
        }
        c->in.append(chunk, static_cast<size_t>(n));
        return 1;
    }
}

// The next frame of the connection: 1 with *obj, 0 timeout, -1 error.
int client_next(zvctl_client_t *c, cJSON **obj, int64_t deadline, std::string *err) {
    // Frames already buffered are returned before any read, so several frames that arrived in one
    // chunk are handed out without waiting.
    for (;;) {
        int r = zvctl_frame_take(&c->in, obj, err);
        if (r != 0) return r;
        r = client_fill(c, deadline, err);
        if (r <= 0) return r;
    }
}

}  // namespace

zvctl_client_t *zvctl_connect(const char *path, std::string *err) {
    // The path is chosen in this order: the argument, then the environment variable, then the
    // built-in default.
    if (!path || !*path) path = getenv(ZVCTL_SOCKET_ENV);
    if (!path || !*path) path = ZVCTL_DEFAULT_SOCKET;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The >= test leaves room for the terminating NUL that memcpy copies.
    if (strlen(path) >= sizeof sa.sun_path) {
        *err = std::string("socket path too long: ") + path;
        return nullptr;
    }
    memcpy(sa.sun_path, path, strlen(path) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        *err = std::string("cannot connect to ") + path + ": " + strerror(errno);
        close(fd);
        return nullptr;
    }
    auto *c = new zvctl_client_t;
    c->fd = fd;
    c->next_id = 1;
    return c;
}

// The request's own v and id are replaced. Event frames (those with "ev") that arrive before the
// reply are queued in c->events for zvctl_read_event. Other frames whose id differs are deleted.
// For example, with next_id at 5 the request goes out as id 5, and a late reply with id 4 is
// dropped.
int zvctl_request(zvctl_client_t *c, cJSON *request, cJSON **reply, int timeout_ms, std::string *err) {
    *reply = nullptr;
    uint32_t id = c->next_id++;
    cJSON_DeleteItemFromObjectCaseSensitive(request, "v");
    cJSON_DeleteItemFromObjectCaseSensitive(request, "id");
    cJSON_AddNumberToObject(request, "v", ZVCTL_PROTO);
    cJSON_AddNumberToObject(request, "id", id);
    std::string out;
    if (zvctl_frame_put_json(request, &out) < 0) {
        *err = "request too long";
        return -1;
    }
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = send(c->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = std::string("send: ") + strerror(errno);
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    explicit_bzero(out.data(), out.size());  // the request may hold a key
    // A negative timeout_ms means waiting without limit.
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        cJSON *obj = nullptr;
        int r = client_next(c, &obj, deadline, err);
        // After a timeout, next_id has already moved on, so if this reply comes later, a later
        // call's id comparison discards it.
        if (r == 0) *err = "no reply within " + std::to_string(timeout_ms) + " ms";
        if (r <= 0) return -1;
        if (cJSON_HasObjectItem(obj, "ev")) {
            c->events.push_back(obj);
            continue;
        }
        const cJSON *rid = cJSON_GetObjectItemCaseSensitive(obj, "id");
        // The reply id arrives as a double and is compared with id converted to double, which is
        // exact for every uint32_t value.
        if (cJSON_IsNumber(rid) && rid->valuedouble == id) {
            *reply = obj;
            return 0;
        }
        cJSON_Delete(obj);  // the reply of an earlier request that timed out
    }
}

// Queued events are returned first, in arrival order. The return is 1 with *event, 0 on timeout,
// or -1 on error; non-event frames read while waiting are deleted.
int zvctl_read_event(zvctl_client_t *c, cJSON **event, int timeout_ms, std::string *err) {
    *event = nullptr;
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        if (!c->events.empty()) {
            *event = c->events.front();
            c->events.pop_front();
            return 1;
        }
        cJSON *obj = nullptr;
        int r = client_next(c, &obj, deadline, err);
        if (r <= 0) return r;
        if (cJSON_HasObjectItem(obj, "ev"))
            c->events.push_back(obj);
        else
            cJSON_Delete(obj);  // a late reply nobody waits for
    }
}

// Events still queued are freed here. Replies already handed out belong to their callers.
void zvctl_close(zvctl_client_t *c) {
    if (!c) return;
    for (cJSON *e : c->events) cJSON_Delete(e);
    close(c->fd);
    delete c;
}
