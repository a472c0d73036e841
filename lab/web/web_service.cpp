// Lab web service: the web API of the SD-WAN client over HTTPS, with accounts, networks,
// groups, members, applications and acceleration lines from a JSON data file. Text
// message codes are written to the lab log instead of being sent. It also serves the
// version file of the update check and, at two download locations, a signed update
// package with faults to order.
//
// Lab file section:
//     [web]
//     address   = 127.0.0.1        ; listening address
//     port      = 18443            ; 0 picks a free port (logged as "listening on ...")
//     cert      = lab-web-cert.pem ; certificate and key (PEM)
//     key       = lab-web-key.pem
//     data      = lab/data/web.json
//     token_ttl = 604800           ; seconds a session token stays valid
//     update_version = 6.0.1       ; version file: overrides the data file's "update" object
//     update_force = 0
//     update_package = zvsdwan-6.0.1.deb        ; package served for update_version
//     update_wrong_package = zvsdwan-wrong.deb  ; signed package whose own version differs
//     update_signing_key = update-key.pem       ; Ed25519 private key, signs at start-up
//     update_fault = none          ; none | first404 | html | truncated | badsig | wrongversion
//     update_fault_all = 0         ; 0: only the first location is faulty, 1: both
//
// Update downloads: /download/{a,b}/zvsdwan-<version>.deb and its detached signature at
// the same URL + ".sig" (64 raw bytes). Anything else under /download/ is 404, and so is
// every download when no package is configured.
//
// Replies: {"errcode": 0, "errmsg": "ok", "data": ...}. Errors used: 40000 bad parameters,
// 40001 unknown account, 40002 wrong code, 40003 client too old, 40004 unknown network,
// 40005 unknown line, 40100 bad signature, 50011 token expired, 50012 token unknown,
// 50013 account signed in on another device.
#include "zvlab.h"
#include "zv_web_keys.h"

#include <httplib.h>
#include <json/json.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

using zvlab::Section;

// Decodes form encoding: '+' becomes a space and '%' followed by two hex digits becomes that byte,
// so "a%2Fb+c" gives "a/b c". A '%' without two hex digits after it, as in a trailing "%4", is
// kept as it is.
std::string UrlDecode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Form body "a=1&b=2" into a map (first value of a key wins).
std::map<std::string, std::string> ParseForm(const std::string &body) {
    std::map<std::string, std::string> m;
    size_t p = 0;
    // The test is `<=` so that the segment after the last '&' is still read. An empty body runs
    // once with an empty segment and yields an empty map.
    while (p <= body.size()) {
        size_t amp = body.find('&', p);
        if (amp == std::string::npos) amp = body.size();
        std::string kv = body.substr(p, amp - p);
        size_t eq = kv.find('=');
        // Empty segments from "&&" or a trailing '&' are skipped. A key without '=' is stored with
        // an empty value, so "a=1&a=2&b" gives a=1 and b="".
        if (!kv.empty()) {
            std::string k = UrlDecode(kv.substr(0, eq));
            std::string v = eq == std::string::npos ? "" : UrlDecode(kv.substr(eq + 1));
            m.emplace(k, v);
        }
        p = amp + 1;
    }
    return m;
}

// Accepts exactly three non-negative integers joined by dots. Any trailing character fills
// `extra`, so sscanf returns 4 and the version is rejected. The parts are packed into one
// comparable number: "6.0.1" gives (6*1024+0)*4096+1 = 25165825. The ordering holds while the
// middle part stays below 1024 and the last part below 4096.
bool VersionNumber(const std::string &v, long *out) {
    int a, b, c;
    char extra;
    if (sscanf(v.c_str(), "%d.%d.%d%c", &a, &b, &c, &extra) != 3 || a < 0 || b < 0 || c < 0) return false;
    *out = (static_cast<long>(a) * 1024 + b) * 4096 + c;
    return true;
}

// Formats the Date header as "Www, DD Mon YYYY hh:mm:ss GMT" in UTC. It uses fixed English day and
// month names, so the result does not depend on the process locale.
std::string HttpDate(time_t t) {
    struct tm g;
    gmtime_r(&t, &g);
    static const char *wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *mn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char b[64];
    snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", wd[g.tm_wday], g.tm_mday, mn[g.tm_mon],
             g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return b;
}

// Hides a phone number for the log, keeping the first three and last two characters: "12345678901"
// becomes "123******01". Values of five characters or fewer are starred in full, so no digit is
// shown.
std::string Mask(const std::string &tel) {
    if (tel.size() <= 5) return std::string(tel.size(), '*');
    return tel.substr(0, 3) + std::string(tel.size() - 5, '*') + tel.substr(tel.size() - 2);
}

// Faults of the update downloads, chosen in the lab file.
enum class UpdateFault { kNone, kFirst404, kHtml, kTruncated, kBadSig, kWrongVersion };

// Exact, case-sensitive match on the lab file's value. On an unknown name `*out` is left untouched
// and the caller reports the error.
bool ParseFault(const std::string &s, UpdateFault *out) {
    static const std::pair<const char *, UpdateFault> names[] = {
        {"none", UpdateFault::kNone},     {"first404", UpdateFault::kFirst404},
        {"html", UpdateFault::kHtml},     {"truncated", UpdateFault::kTruncated},
        {"badsig", UpdateFault::kBadSig}, {"wrongversion", UpdateFault::kWrongVersion},
    };
    for (const auto &n : names)
        if (s == n.first) {
            *out = n.second;
            return true;
        }
    return false;
}

// Largest package the lab loads: 64 << 20 bytes, which is 64 MiB.
constexpr std::size_t kMaxLabPackage = 64u << 20;

// A whole file up to `cap` bytes; false when it is missing, unreadable or larger.
bool ReadBounded(const std::string &path, std::size_t cap, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    // Asks for one byte more than the cap. A file of exactly `cap` bytes fits, while a longer one
    // shows gcount() > cap and is refused. A short read sets only eof/fail, which is the normal
    // end of the file. An empty file succeeds with an empty string, so callers check for that
    // themselves.
    std::string data(cap + 1, '\0');
    f.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (f.bad() || static_cast<std::size_t>(f.gcount()) > cap) return false;
    data.resize(static_cast<std::size_t>(f.gcount()));
    *out = std::move(data);
    return true;
}

// The 64-byte Ed25519 signature of `data` with the PEM private key in `key_pem`.
bool SignEd25519(const std::string &key_pem, const std::string &data, std::string *sig, std::string *err) {
    // The PEM text is parsed from memory, and the BIO is freed as soon as the key is read. Any key
    // type other than Ed25519 is rejected before signing.
    BIO *bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        *err = "not an Ed25519 private key";
        return false;
    }
    sig->assign(64, '\0');
    std::size_t len = sig->size();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Ed25519 is signed in one shot, with a null digest in EVP_DigestSignInit and one
    // EVP_DigestSign over the whole data. Anything other than 64 output bytes counts as a failure.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig->data()), &len,
                             reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1 &&
              len == 64;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) *err = "signing failed";
    return ok;
}

// One issued token. Authed copies it out so handlers can use it without holding m_mu.
struct Session {
    std::string tel;
    std::string imei;
    time_t issued = 0;
    // Set by IssueToken when the same tel signs in with a different imei. Authed then answers
    // 50013 instead of accepting the token.
    bool replaced = false;  // the account signed in on another device since
};

// start() loads the data and update files, signs the packages, registers the routes, binds, and
// then runs the listener on m_thread. stop() ends the listener and joins it. Handlers run on
// httplib worker threads. m_data and the update fields are only read once start() has finished,
// while sessions, codes, devices and the request count are changed under m_mu.
class WebService : public zvlab::Service {
public:
    bool start(const Section &cfg, std::string *err) override;
    void stop() override;
    void dump() override;

private:
    using Req = httplib::Request;
    using Res = httplib::Response;

    void Routes();
    void Reply(Res &res, int code, const std::string &msg, const Json::Value &data = Json::Value());
    // Session of the request's token header; false with the error already replied.
    bool Authed(const Req &rq, Res &res, Session *out);
    bool VersionOk(const std::string &version, Res &res);
    bool SignatureOk(const Req &rq, Res &res);
    std::string NewToken();
    const Json::Value *Account(const std::string &tel) const;
    const Json::Value *Network(const std::string &tel, const std::string &id) const;
    const Json::Value *Line(const std::string &tel, const std::string &id) const;
    std::string Param(const Req &rq, const char *name) const;
    std::string IssueToken(const std::string &tel, const std::string &imei, Json::Value *data);
    bool LoadUpdate(const Section &cfg, std::string *err);
    void ServeDownload(const Req &rq, Res &res);

    std::string m_label;
    std::unique_ptr<httplib::SSLServer> m_srv;
    std::thread m_thread;
    Json::Value m_data;
    // min_version of the data file, packed by VersionNumber so it can be compared directly.
    long m_minVersion = 0;
    long m_ttl = 604800;
    // Actual listening port, which may be chosen by the system when the lab file says 0.
    int m_port = 0;

    // Update check and downloads; fixed at start-up, read-only afterwards.
    std::string m_updVersion;
    long m_updForce = 0;
    bool m_hasPackage = false;
    std::string m_pkg, m_pkgSig;      // the package of m_updVersion and its signature
    std::string m_wrong, m_wrongSig;  // the wrong-version package and its signature
    UpdateFault m_fault = UpdateFault::kNone;
    bool m_faultAll = false;

    std::mutex m_mu;                            // state below; handlers run on the server's worker threads
    std::map<std::string, Session> m_sessions;  // token -> session
    std::map<std::string, std::pair<std::string, time_t>> m_codes;    // tel -> code, time sent
    std::map<std::string, std::pair<std::string, time_t>> m_devices;  // tel -> imei, time of last sign-in
    // Used for SMS codes and session tokens.
    std::mt19937_64 m_rng{std::random_device{}()};
    unsigned long m_requests = 0;
};

bool WebService::start(const Section &cfg, std::string *err) {
    m_label = cfg.label();
    std::string addr = cfg.str("address", "127.0.0.1");
    long port = cfg.num("port", 18443, 0, 65535);
    // Token lifetime in seconds, clamped by the lab file reader to between 1 second and 100 days.
    m_ttl = cfg.num("token_ttl", 604800, 1, 100L * 86400);
    std::string cert = cfg.str("cert"), key = cfg.str("key"), data = cfg.str("data");
    if (cert.empty() || key.empty() || data.empty()) {
        *err = "`cert`, `key` and `data` are required";
        return false;
    }
    std::ifstream f(data, std::ios::binary);
    if (!f) {
        *err = "cannot open data file `" + data + "`";
        return false;
    }
    Json::CharReaderBuilder b;
    std::string perr;
    if (!Json::parseFromStream(b, f, &m_data, &perr) || !m_data.isObject()) {
        *err = "data file `" + data + "` is not a JSON object: " + perr;
        return false;
    }
    // The handlers iterate these arrays without checking their type again, so a data file without
    // them is refused here.
    if (!m_data["accounts"].isArray() || !m_data["networks"].isArray() || !m_data["lines"].isArray()) {
        *err = "data file `" + data + "` needs the arrays `accounts`, `networks` and `lines`";
        return false;
    }
    std::string minv = m_data.get("min_version", "0.0.0").asString();
    if (!VersionNumber(minv, &m_minVersion)) {
        *err = "data file: cannot parse min_version `" + minv + "`";
        return false;
    }
    // Runs before the server exists, so a bad update setting fails start() without opening a port.
    if (!LoadUpdate(cfg, err)) return false;
    std::string kerr;
    // A non-empty error here is only logged and start() goes on. SignatureOk later reads
    // zvweb::signing_keys() again.
    zvweb::signing_keys(&kerr);
    if (!kerr.empty()) zvlab::log(m_label, "%s; using the built-in signing values", kerr.c_str());

    m_srv = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!m_srv->is_valid()) {
        *err = "cannot load certificate `" + cert + "` / key `" + key + "`";
        return false;
    }
    // Request bodies are limited to 1 MiB.
    m_srv->set_payload_max_length(1 << 20);
    // Routes are registered before binding, so no request can arrive at a server without handlers.
    Routes();
    // With port 0, bind_to_any_port returns the port it picked. That port is logged so a test can
    // read it.
    if (port == 0)
        m_port = m_srv->bind_to_any_port(addr);
    else
        m_port = m_srv->bind_to_port(addr, static_cast<int>(port)) ? static_cast<int>(port) : -1;
    if (m_port <= 0) {
        *err = "cannot listen on " + addr + ":" + std::to_string(port);
        return false;
    }
    zvlab::log(m_label, "listening on %s:%d", addr.c_str(), m_port);
    // listen_after_bind blocks on this thread until stop() calls m_srv->stop().
    m_thread = std::thread([this] { m_srv->listen_after_bind(); });
    return true;
}

bool WebService::LoadUpdate(const Section &cfg, std::string *err) {
    const Json::Value &u = m_data["update"];
    // The lab file's update_version wins over the data file's "update.version". With neither, the
    // version is "0.0.0".
    m_updVersion = cfg.str("update_version", u.isObject() ? u.get("version", "0.0.0").asString() : "0.0.0");
    long number = 0;
    if (!VersionNumber(m_updVersion, &number)) {
        *err = "cannot parse the update version `" + m_updVersion + "`";
        return false;
    }
    // Only an integral "force" in the data file is used; anything else counts as 0. update_force
    // in the lab file overrides it, within 0..1000.
    long data_force = u.isObject() && u["force"].isIntegral() ? u["force"].asInt() : 0;
    m_updForce = cfg.num("update_force", data_force, 0, 1000);
    if (!ParseFault(cfg.str("update_fault", "none"), &m_fault)) {
        *err = "update_fault: expected none, first404, html, truncated, badsig or wrongversion";
        return false;
    }
    m_faultAll = cfg.flag("update_fault_all", false);

    std::string pkg = cfg.str("update_package"), wrong = cfg.str("update_wrong_package");
    std::string key_file = cfg.str("update_signing_key");
    // Without a package the version file still works, but m_hasPackage stays false, so every
    // download is 404 and "size" is left out. A wrong package or a fault without a package is
    // refused, because neither could take effect.
    if (pkg.empty()) {
        if (!wrong.empty() || m_fault != UpdateFault::kNone) {
            *err = "update_wrong_package and update_fault need update_package";
            return false;
        }
        return true;
    }
    std::string key_pem;
    // The key file is capped at 64 KiB. It is only needed when there is a package to sign.
    if (key_file.empty() || !ReadBounded(key_file, 64 * 1024, &key_pem)) {
        *err = "update_package needs a readable update_signing_key";
        return false;
    }
    if (!ReadBounded(pkg, kMaxLabPackage, &m_pkg) || m_pkg.empty()) {
        *err = "cannot read update_package `" + pkg + "`";
        return false;
    }
    std::string serr;
    // Each package is signed once here. Downloads then serve m_pkgSig and m_wrongSig without
    // touching the key again.
    if (!SignEd25519(key_pem, m_pkg, &m_pkgSig, &serr)) {
        *err = "update_signing_key `" + key_file + "`: " + serr;
        return false;
    }
    if (!wrong.empty()) {
        if (!ReadBounded(wrong, kMaxLabPackage, &m_wrong) || m_wrong.empty() ||
            !SignEd25519(key_pem, m_wrong, &m_wrongSig, &serr)) {
            *err = "cannot read or sign update_wrong_package `" + wrong + "`";
            return false;
        }
    } else if (m_fault == UpdateFault::kWrongVersion) {
        *err = "update_fault = wrongversion needs update_wrong_package";
        return false;
    }
    m_hasPackage = true;
    zvlab::log(m_label, "update %s: %zu-byte package, fault %s%s", m_updVersion.c_str(), m_pkg.size(),
               cfg.str("update_fault", "none").c_str(), m_faultAll ? " at every location" : "");
    return true;
}

// /download/<location>/zvsdwan-<version>.deb[.sig]: the package or its signature, with the
// configured fault at the first location (or at all of them).
void WebService::ServeDownload(const Req &rq, Res &res) {
    // matches[1] is "a" or "b", matches[2] the version in the file name, and matches[3] is ".sig"
    // or empty.
    const std::string loc = rq.matches[1], version = rq.matches[2];
    const bool want_sig = rq.matches[3].length() > 0;
    // Only the exact version string of the version file is served. Another version, or no package
    // at all, gives a bare 404.
    if (!m_hasPackage || version != m_updVersion) {
        res.status = 404;
        return;
    }
    // Location "a" always gets the configured fault. Location "b" gets it only when
    // update_fault_all is set, so a client that falls back to "b" receives good files.
    const UpdateFault fault = (m_faultAll || loc == "a") ? m_fault : UpdateFault::kNone;
    const std::string *body = want_sig ? &m_pkgSig : &m_pkg;
    // Holds a changed copy of a file. It outlives `body` until set_content at the end.
    std::string changed;
    switch (fault) {
        case UpdateFault::kNone:
            break;
        case UpdateFault::kFirst404:
            // Both the package and its signature are 404 at a faulty location.
            res.status = 404;
            return;
        case UpdateFault::kHtml:
            // Only the package is replaced, by an HTML sign-in page with the default status. Its
            // signature is still the real one.
            if (!want_sig) {
                res.set_content(
                    "<!DOCTYPE html>\n<html><head><title>Portal</title></head>"
                    "<body><p>Please sign in to the network.</p></body></html>\n",
                    "text/html");
                return;
            }
            break;
        case UpdateFault::kTruncated:
            if (!want_sig) {
                // The signature is unchanged, but the package is cut to its first half: a
                // 1001-byte package is sent as 500 bytes.
                changed = m_pkg.substr(0, m_pkg.size() / 2);
                body = &changed;
            }
            break;
        case UpdateFault::kBadSig:
            if (want_sig) {
                changed = m_pkgSig;
                // Flips the lowest bit of byte 32 of the 64-byte signature. The package itself
                // stays intact.
                changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
                body = &changed;
            }
            break;
        case UpdateFault::kWrongVersion:
            // The other package comes with its own valid signature, so only its version differs
            // from the one asked for.
            body = want_sig ? &m_wrongSig : &m_wrong;
            break;
    }
    res.set_content(*body, want_sig ? "application/octet-stream" : "application/vnd.debian.binary-package");
}

void WebService::stop() {
    // Both steps do nothing when start() failed before creating the server or the thread, so
    // stop() may follow a failed start().
    if (m_srv) m_srv->stop();
    if (m_thread.joinable()) m_thread.join();
}

void WebService::dump() {
    std::lock_guard<std::mutex> g(m_mu);
    zvlab::log(m_label, "port %d, %zu sessions, %lu requests", m_port, m_sessions.size(), m_requests);
}

// Every API reply uses this envelope. `data` is left out when it is null, which is the default
// argument, so error replies carry only errcode and errmsg.
void WebService::Reply(Res &res, int code, const std::string &msg, const Json::Value &data) {
    Json::Value r(Json::objectValue);
    r["errcode"] = code;
    r["errmsg"] = msg;
    if (!data.isNull()) r["data"] = data;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    res.set_content(Json::writeString(w, r), "application/json; charset=utf-8");
}

std::string WebService::Param(const Req &rq, const char *name) const {
    // A missing parameter and an empty one both give an empty string, and callers treat them
    // alike.
    if (rq.has_param(name)) return rq.get_param_value(name);
    return {};
}

std::string WebService::NewToken() {
    static const char hex[] = "0123456789abcdef";
    std::string t;
    // 40 hex characters, each from the low 4 bits of one draw, give 160 random bits. It is only
    // called from IssueToken, which holds m_mu.
    for (int i = 0; i < 40; ++i) t.push_back(hex[m_rng() & 15]);
    return t;
}

const Json::Value *WebService::Account(const std::string &tel) const {
    // Linear scan where the first account with a matching "tel" wins. The returned pointer points
    // into m_data, which is no longer changed once start() returns.
    for (const auto &a : m_data["accounts"])
        if (a.isObject() && a["tel"].isString() && a["tel"].asString() == tel) return &a;
    return nullptr;
}

// A non-array, or entries that are not strings, never match.
static bool Listed(const Json::Value &list, const std::string &id) {
    if (!list.isArray()) return false;
    for (const auto &v : list)
        if (v.isString() && v.asString() == id) return true;
    return false;
}

const Json::Value *WebService::Network(const std::string &tel, const std::string &id) const {
    const Json::Value *a = Account(tel);
    // A network is found only if the account lists its id and the "networks" array has an entry
    // with that sdwan_id. An unknown account or an unlisted id both give nullptr.
    if (!a || !Listed((*a)["networks"], id)) return nullptr;
    for (const auto &n : m_data["networks"])
        if (n.isObject() && n["sdwan_id"].asString() == id) return &n;
    return nullptr;
}

const Json::Value *WebService::Line(const std::string &tel, const std::string &id) const {
    const Json::Value *a = Account(tel);
    // The same two-step check as Network, using the account's "lines" and the line's "os_id".
    if (!a || !Listed((*a)["lines"], id)) return nullptr;
    for (const auto &l : m_data["lines"])
        if (l.isObject() && l["os_id"].asString() == id) return &l;
    return nullptr;
}

bool WebService::VersionOk(const std::string &version, Res &res) {
    long v = 0;
    // A missing or empty version fails to parse and is answered as a bad parameter, not as too
    // old. A version equal to the minimum passes.
    if (!VersionNumber(version, &v)) {
        Reply(res, 40000, "参数错误: version");
        return false;
    }
    if (v < m_minVersion) {
        Reply(res, 40003, "客户端版本过低，请升级");
        return false;
    }
    return true;
}

bool WebService::SignatureOk(const Req &rq, Res &res) {
    // The "token" header is the value that is signed here. Without the header the nonce is empty.
    std::string nonce = rq.get_header_value("token");
    std::string sig = rq.get_header_value("signature");
    std::string want = zvweb::sign_nonce(zvweb::signing_keys(), nonce);
    // An empty expected value is refused even if the header is empty too, so an empty signature
    // never passes.
    if (want.empty() || sig != want) {
        zvlab::log(m_label, "%s: bad signature", rq.path.c_str());
        Reply(res, 40100, "签名错误");
        return false;
    }
    return true;
}

bool WebService::Authed(const Req &rq, Res &res, Session *out) {
    std::string tok = rq.get_header_value("token");
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_sessions.find(tok);
    // Checks run in a fixed order: unknown or empty token gives 50012, replaced by another device
    // gives 50013, then expiry gives 50011. A replaced token that has also expired reports 50013.
    if (tok.empty() || it == m_sessions.end()) {
        Reply(res, 50012, "登录信息无效，请重新登录");
        return false;
    }
    if (it->second.replaced) {
        Reply(res, 50013, "您的账号已在其他设备登录");
        return false;
    }
    // The token stays valid while its age is at most m_ttl. With 604800, a token issued at T still
    // works at T+604800 and fails at T+604801. Expired sessions are not removed here.
    if (time(nullptr) - it->second.issued > m_ttl) {
        Reply(res, 50011, "登录已过期，请重新登录");
        return false;
    }
    *out = it->second;
    return true;
}

std::string WebService::IssueToken(const std::string &tel, const std::string &imei, Json::Value *data) {
    // Takes m_mu itself, so callers must not hold it; std::mutex cannot be locked twice.
    std::lock_guard<std::mutex> g(m_mu);
    time_t now = time(nullptr);
    // Signing in from another device ends the sessions of the earlier one.
    for (auto &s : m_sessions)
        if (s.second.tel == tel && s.second.imei != imei) s.second.replaced = true;
    std::string tok = NewToken();
    m_sessions[tok] = Session{tel, imei, now, false};
    // Records the device and time of this sign-in, which tokenRefreshByImei checks later. Every
    // refresh therefore moves the time forward.
    m_devices[tel] = {imei, now};
    (*data)["sdwan_token"] = tok;
    (*data)["expire_time"] = static_cast<Json::Int64>(now + m_ttl);
    return tok;
}

void WebService::Routes() {
    httplib::SSLServer &s = *m_srv;
    // Counts every request, including ones that end in 404. Returning Unhandled lets normal
    // routing go on.
    s.set_pre_routing_handler([this](const Req &, Res &) {
        std::lock_guard<std::mutex> g(m_mu);
        ++m_requests;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_post_routing_handler(
        [](const Req &, Res &res) { res.set_header("Date", HttpDate(time(nullptr))); });

    s.Post("/v1/sdwan/telCode", [this](const Req &rq, Res &res) {
        auto form = ParseForm(rq.body);
        // The signature is checked before the version, so a request failing both is answered
        // 40100. operator[] on `form` adds an empty entry for a missing field, which VersionOk
        // then refuses.
        if (!SignatureOk(rq, res) || !VersionOk(form["version"], res)) return;
        const std::string &tel = form["tel"];
        if (!Account(tel)) {
            Reply(res, 40001, "账号不存在");
            return;
        }
        char code[8];
        // Six digits with leading zeros: a remainder of 4217 becomes "004217". Seven bytes would
        // hold the six digits and the terminator.
        snprintf(code, sizeof code, "%06u", static_cast<unsigned>(m_rng() % 1000000));
        {
            std::lock_guard<std::mutex> g(m_mu);
            // A new code replaces the earlier one for this tel and restarts its 300-second window.
            m_codes[tel] = {code, time(nullptr)};
        }
        zvlab::log(m_label, "SMS code for %s: %s", tel.c_str(), code);
        Reply(res, 0, "ok");
    });

    s.Post("/v1/sdwan/loginByTel", [this](const Req &rq, Res &res) {
        auto form = ParseForm(rq.body);
        if (!SignatureOk(rq, res) || !VersionOk(form["version"], res)) return;
        const std::string &tel = form["tel"], &code = form["code"], &imei = form["imei"];
        // Only client_type "win" is accepted. Missing fields are empty through operator[] and fail
        // here.
        if (tel.empty() || code.empty() || imei.empty() || form["client_type"] != "win") {
            Reply(res, 40000, "参数错误");
            return;
        }
        if (!Account(tel)) {
            Reply(res, 40001, "账号不存在");
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_mu);
            auto it = m_codes.find(tel);
            // A code is accepted up to 300 seconds after it was sent. A wrong code returns before
            // the erase, so the stored code can still be used later.
            if (it == m_codes.end() || it->second.first != code || time(nullptr) - it->second.second > 300) {
                Reply(res, 40002, "验证码错误");
                return;
            }
            m_codes.erase(it);  // a code works once
        }
        Json::Value data(Json::objectValue);
        IssueToken(tel, imei, &data);
        zvlab::log(m_label, "signed in %s", Mask(tel).c_str());
        Reply(res, 0, "ok", data);
    });

    s.Post("/v1/sdwan/tokenRefreshByImei", [this](const Req &rq, Res &res) {
        auto form = ParseForm(rq.body);
        // No signature check here, unlike the two sign-in routes. The tel's last sign-in must come
        // from the same imei and lie within token_ttl.
        if (!VersionOk(form["version"], res)) return;
        const std::string &tel = form["tel"], &imei = form["imei"];
        bool ok = false;
        {
            std::lock_guard<std::mutex> g(m_mu);
            auto it = m_devices.find(tel);
            ok = it != m_devices.end() && !imei.empty() && it->second.first == imei &&
                 time(nullptr) - it->second.second <= m_ttl;
        }
        if (!ok) {
            Reply(res, 50012, "登录信息无效，请重新登录");
            return;
        }
        Json::Value data(Json::objectValue);
        IssueToken(tel, imei, &data);
        Reply(res, 0, "ok", data);
    });

    s.Get("/v1/sdwan/tokenRefresh", [this](const Req &rq, Res &res) {
        Session se;
        if (!Authed(rq, res, &se)) return;
        // The imei query parameter must equal the session's imei, otherwise the answer is 50012.
        if (Param(rq, "imei") != se.imei) {
            Reply(res, 50012, "登录信息无效，请重新登录");
            return;
        }
        Json::Value data(Json::objectValue);
        std::string old = rq.get_header_value("token");
        // The new token is issued first and the old one erased afterwards. The same imei means
        // IssueToken does not mark the old session replaced, so it has to be removed here.
        IssueToken(se.tel, se.imei, &data);
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_sessions.erase(old);
        }
        Reply(res, 0, "ok", data);
    });

    s.Get("/v1/sdwan/checkToken", [this](const Req &rq, Res &res) {
        Session se;
        if (!Authed(rq, res, &se)) return;
        // sdwan_id is optional. When given, it must be a network this account can see.
        std::string id = Param(rq, "sdwan_id");
        if (!id.empty() && !Network(se.tel, id)) {
            Reply(res, 40004, "网络不存在");
            return;
        }
        Reply(res, 0, "ok");
    });

    s.Get("/v1/sdwan/sdwanList", [this](const Req &rq, Res &res) {
        Session se;
        if (!Authed(rq, res, &se) || !VersionOk(Param(rq, "version"), res)) return;
        // Cannot be null: sessions are only created for tels that passed Account at sign-in, and
        // m_data does not change.
        const Json::Value &acc = *Account(se.tel);
        Json::Value data(Json::objectValue);
        data["sdwan_list"] = Json::Value(Json::arrayValue);
        data["os_list"] = Json::Value(Json::arrayValue);
        // Ids that the account lists but the networks array lacks are skipped. Only the listed
        // keys are copied, and only those present.
        for (const auto &id : acc["networks"]) {
            const Json::Value *n = Network(se.tel, id.asString());
            if (!n) continue;
            Json::Value e(Json::objectValue);
            for (const char *k :
                 {"sdwan_id", "sdwan_name", "product_name", "create_time", "end_time", "port"})
                if (n->isMember(k)) e[k] = (*n)[k];
            data["sdwan_list"].append(e);
        }
        for (const auto &id : acc["lines"]) {
            const Json::Value *l = Line(se.tel, id.asString());
            if (!l) continue;
            Json::Value e(Json::objectValue);
            // These two keys are copied even when missing, and then appear as null.
            e["os_id"] = (*l)["os_id"];
            e["os_name"] = (*l)["os_name"];
            data["os_list"].append(e);
        }
        Reply(res, 0, "ok", data);
    });

    s.Get("/v1/sdwan/groupList", [this](const Req &rq, Res &res) {
        Session se;
        if (!Authed(rq, res, &se) || !VersionOk(Param(rq, "version"), res)) return;
        const Json::Value *n = Network(se.tel, Param(rq, "sdwan_id"));
        if (!n) {
            Reply(res, 40004, "网络不存在");
            return;
        }
        Json::Value data(Json::objectValue);
        data["group_list"] = Json::Value(Json::arrayValue);
        for (const auto &grp : (*n)["groups"]) {
            Json::Value e(Json::objectValue);
            for (const char *k : {"group_id", "group_name", "topology_type"}) e[k] = grp[k];
            // member_num is sent as a string. A group without a members array counts 0.
            e["member_num"] = std::to_string(grp["members"].size());
            data["group_list"].append(e);
        }
        data["port"] = (*n)["port"];
        data["client_info"] = (*n)["client_info"];
        // If the network has no client_info, assigning gwid turns the null value into an object
        // holding only gwid.
        data["client_info"]["gwid"] = (*n)["gwid"];
        Reply(res, 0, "ok", data);
    });

    s.Get("/v1/sdwan/groupInfo", [this](const Req &rq, Res &res) {
        Session se;
        if (!Authed(rq, res, &se) || !VersionOk(Param(rq, "version"), res)) return;
        const Json::Value *n = Network(se.tel, Param(rq, "sdwan_id"));
        if (!n) {
            Reply(res, 40004, "网络不存在");
            return;
        }
        std::string gid = Param(rq, "group_id");
        // The first group with a matching group_id wins. An unknown group is a bad parameter, not
        // a missing network.
        for (const auto &grp : (*n)["groups"])
            if (grp["group_id"].asString() == gid) {
                Reply(res, 0, "ok",
                      grp["members"].isArray() ? grp["members"] : Json::Value(Json::arrayValue));
                return;
            }
        Reply(res, 40000, "参数错误: group_id");
    });

    s.Get("/v1/sdwan/application/list", [this](const Req &rq, Res &res) {
        Session se;
        // Unlike the other network routes, there is no version check here.
        if (!Authed(rq, res, &se)) return;
        const Json::Value *n = Network(se.tel, Param(rq, "sdwan_id"));
        if (!n) {
            Reply(res, 40004, "网络不存在");
            return;
        }
        Reply(res, 0, "ok",
              (*n)["applications"].isArray() ? (*n)["applications"] : Json::Value(Json::arrayValue));
    });

    s.Get("/v1/os/osInfo", [this](const Req &rq, Res &res) {
        Session se;
        if (!Authed(rq, res, &se) || !VersionOk(Param(rq, "version"), res)) return;
        const Json::Value *l = Line(se.tel, Param(rq, "os_id"));
        if (!l) {
            Reply(res, 40005, "加速线路不存在");
            return;
        }
        Json::Value data(Json::objectValue);
        // Missing keys come back as null.
        for (const char *k : {"bandwidth", "local_ip", "saas_host", "name", "gwid"}) data[k] = (*l)[k];
        Reply(res, 0, "ok", data);
    });

    // Version file of the update check, and the two download locations it points at.
    s.Get("/sdwan/wininfo.json", [this](const Req &rq, Res &res) {
        // Served without signature or session. "size" is included only when a package is loaded.
        Json::Value v(Json::objectValue);
        v["version"] = m_updVersion;
        v["force"] = static_cast<Json::Int>(m_updForce);
        if (m_hasPackage) v["size"] = static_cast<Json::UInt64>(m_pkg.size());
        v["urls"] = Json::Value(Json::arrayValue);
        // The download URLs reuse the client's Host header, so they point back at whatever host
        // name the client used.
        const std::string host = rq.get_header_value("Host");
        v["urls"].append("https://" + host + "/download/a/");
        v["urls"].append("https://" + host + "/download/b/");
        Json::StreamWriterBuilder w;
        res.set_content(Json::writeString(w, v), "application/json");
    });
    // The version part excludes '/', so a file name cannot reach another path. Anything else under
    // /download/ falls through to 404.
    s.Get(R"(/download/(a|b)/zvsdwan-([0-9A-Za-z.+~-]+)\.deb(\.sig)?)",
          [this](const Req &rq, Res &res) { ServeDownload(rq, res); });
    s.Get("/", [](const Req &, Res &res) { res.set_content("zvlab web\n", "text/plain"); });

    s.set_error_handler([this](const Req &rq, Res &res) {
        // Only unknown /v1/ paths get the JSON envelope with errcode 404. The HTTP status stays
        // 404, and other 404s keep httplib's default body.
        if (res.status == 404 && rq.path.rfind("/v1/", 0) == 0) Reply(res, 404, "接口不存在");
    });
    // A thrown handler is logged and answered with status 200 and errcode 50000, so the client
    // still receives the usual envelope.
    s.set_exception_handler([this](const Req &rq, Res &res, std::exception_ptr) {
        zvlab::log(m_label, "%s: handler failed", rq.path.c_str());
        res.status = 200;
        Reply(res, 50000, "服务器错误");
    });
}

}  // namespace

ZVLAB_SERVICE("web", WebService, "web API of the desktop client over HTTPS (accounts from a JSON data file)");
