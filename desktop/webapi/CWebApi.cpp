/*
 * Implements the process-wide web API client. Each endpoint takes the recursive request lock and
 * reads the configuration it needs under the separate configuration lock. It then builds a query
 * or form body from percent-encoded values and calls Request. Request sends the call through a
 * short-lived CHttpClient with token and optional signature headers, parses the reply into
 * m_reply, and sets m_result and m_error for callers to read afterwards. Sign-in and refresh
 * replies go through StoreToken, which replaces the session token and hands it to the token sink.
 * GetGroupInfo and GetOsInfo work on lists that GetGroupList and the no-argument GetSdwanList must
 * fill first.
 */
#include "CWebApi.h"

#include "web_parse.h"
#include "zv_web_keys.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#ifndef ZV_WEBAPI_DEFAULT_HOST
// An empty default host makes every Request fail with kHttpErrBadUrl until SetHost or
// ZV_WEBAPI_HOST supplies one.
#define ZV_WEBAPI_DEFAULT_HOST ""
#endif

namespace {

// Percent-encodes a query or form value so that user and server texts cannot add
// parameters of their own ("&", "=", "#", "+", spaces).
std::string Enc(const std::string &v) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Each byte is handled on its own, including each byte of a multi-byte UTF-8 character.
    // Letters, digits and - _ . ~ @ pass through, and anything else becomes %XY, so "a b&c"
    // becomes "a%20b%26c".
    for (unsigned char c : v) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~' || c == '@') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string Utf8(const QString &s) {
    return s.toUtf8().toStdString();
}

}  // namespace

CWebApi &CWebApi::Instance() {
    // The lambda runs once, under the thread-safe initialisation of function-local statics, so
    // LoadEnvironment has run before any caller gets the instance.
    static CWebApi *inst = [] {
        auto *w = new CWebApi();  // never destroyed: worker threads may still use it at exit
        w->LoadEnvironment();
        return w;
    }();
    return *inst;
}

CWebApi::CWebApi() : m_host(ZV_WEBAPI_DEFAULT_HOST) {}

void CWebApi::LoadEnvironment() {
    // Unset or empty variables leave the current setting alone.
    if (const char *v = getenv("ZV_WEBAPI_HOST"); v && *v) SetHost(v);
    if (const char *v = getenv("ZV_WEBAPI_CAFILE"); v && *v) SetCaFile(v);
    if (const char *v = getenv("ZV_WEBAPI_CLOCK_URL"); v && *v) SetClockUrl(v);
    std::string err;
    // Asking for the signing keys here puts any load error in the log at start; only the error
    // text is checked.
    zvweb::signing_keys(&err);
    if (!err.empty()) Log("%s, using the built-in signing values", err.c_str());
}

void CWebApi::SetHost(const std::string &base_url) {
    std::lock_guard<std::mutex> g(m_cfgLock);
    m_host = base_url;
    while (!m_host.empty() && m_host.back() == '/') m_host.pop_back();
}

std::string CWebApi::Host() const {
    std::lock_guard<std::mutex> g(m_cfgLock);
    return m_host;
}

void CWebApi::SetCaFile(const std::string &path) {
    std::lock_guard<std::mutex> g(m_cfgLock);
    m_caFile = path;
}

void CWebApi::SetClockUrl(const std::string &url) {
    std::lock_guard<std::mutex> g(m_cfgLock);
    m_clockUrl = url;
}

void CWebApi::SetClientInfo(const std::string &version, const std::string &imei) {
    std::lock_guard<std::mutex> g(m_cfgLock);
    m_version = version;
    m_imei = imei;
}

void CWebApi::SetTokenSink(std::function<void(const QString &, int64_t)> sink) {
    std::lock_guard<std::mutex> g(m_cfgLock);
    m_tokenSink = std::move(sink);
}

void CWebApi::SetLogger(std::function<void(const std::string &)> logger) {
    std::lock_guard<std::mutex> g(m_cfgLock);
    m_logger = std::move(logger);
}

QString CWebApi::Token() const {
    // The token is guarded by the request lock, not the configuration lock, because the endpoints
    // replace it while they hold that lock.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_token;
}

void CWebApi::SetToken(const QString &token) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_token = token;
}

void CWebApi::Log(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Formatted lines longer than 1023 bytes are cut by vsnprintf.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The logger is copied under the configuration lock and called after it is released, so a
    // logger that calls a setter does not deadlock on the non-recursive mutex.
    std::function<void(const std::string &)> logger;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        logger = m_logger;
    }
    if (logger)
        logger(buf);
    else
        qInfo("%s", buf);
}

int CWebApi::Fail(const char *what) {
    // Only the error text changes; m_result keeps whatever the last Request set.
    m_error = QStringLiteral("系统异常");
    Log("%s: exception %s", "webapi", what);
    return 0;
}

std::string CWebApi::NewNonce() const {
    // The nonce doubles as the request's token; it is drawn from the system's random source.
    std::string n;
    for (int i = 0; i < zvweb::kNonceLen; ++i) {
        // bounded(34) gives 0..33. Values 0..23 map to 'a'..'x' and 24..33 map to '0'..'9', so r =
        // 25 yields '1'.
        unsigned r = QRandomGenerator::system()->bounded(34u);
        n.push_back(r < 24 ? static_cast<char>('a' + r) : static_cast<char>('0' + (r - 24)));
    }
    return n;
}

// Returns 1 only when the transport succeeds, the reply parses as a JSON object and its errcode is
// 0; otherwise it returns 0. m_result then holds the transport code, -2 for an unreadable reply,
// or the server's errcode. The caller must hold m_lock, since m_token, m_reply, m_result and
// m_error are written without further locking.
int CWebApi::Request(Kind kind, const std::string &path, const std::string &body,
                     const std::string &signature, int timeout_ms, bool empty_token) {
    std::string host, ca;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        host = m_host;
        ca = m_caFile;
    }
    std::vector<std::string> headers;
    // The token header is always sent; with empty_token it carries an empty value instead of the
    // current token.
    headers.push_back("token: " + (empty_token ? std::string() : Utf8(m_token)));
    if (!signature.empty()) headers.push_back("signature: " + signature);
    // Reset first so a failed call never leaves the previous reply in m_reply.
    m_reply = Json::Value();
    CHttpClient http(2, "Mozilla/5.0");
    http.SetCaFile(ca);
    std::string reply;
    // timeout_ms reaches only GET requests; the two POST calls are made without it.
    std::string url = host + path;
    int rc;
    if (host.empty())
        rc = kHttpErrBadUrl;  // no web API host configured
    else if (kind == Kind::Get)
        rc = http.GetText(url, headers, timeout_ms, &reply);
    else if (kind == Kind::PostForm)
        rc = http.PostForm(url, body, headers, &reply);
    else
        rc = http.PostJson(url, body, headers, &reply);
    if (rc != 0) {
        m_result = rc;
        m_error = QStringLiteral("网络错误(%1)").arg(rc);
        return 0;
    }
    std::string perr;
    // POST replies are cut after their last '}' before parsing, because the reader rejects
    // trailing text.
    bool post = kind != Kind::Get;
    if (!zvweb::ParseReplyText(reply, post, &m_reply, &perr)) {
        m_result = -2;
        m_error = QStringLiteral("网络协议错误");
        // Only the part of the path before '?' is logged, so query values such as the device
        // identifier stay out of this line.
        Log("reply of %s is not JSON (%s): %s", path.substr(0, path.find('?')).c_str(),
            zvweb::LogSafe(perr, 160).c_str(), zvweb::LogSafe(reply).c_str());
        return 0;
    }
    int code = 0;
    if (!m_reply.isObject() || !zvweb::ReadErrcode(m_reply, &code)) {
        // A reply without a readable errcode is not taken for success.
        m_result = -2;
        m_error = QStringLiteral("网络协议错误");
        Log("reply of %s has no errcode: %s", path.substr(0, path.find('?')).c_str(),
            zvweb::LogSafe(reply).c_str());
        return 0;
    }
    m_result = code;
    // errmsg is kept on success too; a numeric errmsg is turned into text by JsonWide.
    m_error = zvweb::JsonWide(m_reply, "errmsg");
    if (code != 0) Log("reply: %s", zvweb::LogSafe(reply).c_str());
    return code == 0 ? 1 : 0;
}

bool CWebApi::StoreToken() {
    // Reached only after Request succeeded, so m_reply is the sign-in or refresh reply; a missing
    // data member yields empty text below.
    const Json::Value &data = m_reply["data"];
    (void)zvweb::JsonInt(data, "expire_time");  // read for completeness; the session time is "now"
    std::string tok = zvweb::JsonText(data, "sdwan_token");
    if (tok.empty()) {
        // Success without a token would leave the nonce in place as if it were a session.
        m_result = -2;
        m_error = QStringLiteral("网络协议错误");
        Log("sign-in reply without sdwan_token");
        return false;
    }
    int64_t now = static_cast<int64_t>(time(nullptr));
    m_token = QString::fromUtf8(tok.data(), static_cast<qsizetype>(tok.size()));
    // The sink is copied under the configuration lock and called after it is released, while the
    // endpoint still holds m_lock.
    std::function<void(const QString &, int64_t)> sink;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        sink = m_tokenSink;
    }
    if (sink) sink(m_token, now);
    return true;
}

int CWebApi::CheckToken(const std::string &sdwan_id) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        // A token shorter than 13 characters counts as no session: the result is reset to 0 and 0
        // is returned without a request.
        if (!TokenUsable()) {
            m_result = 0;
            return 0;
        }
        QElapsedTimer t;
        t.start();
        std::string path = "/v1/sdwan/checkToken";
        if (!sdwan_id.empty()) path += "?sdwan_id=" + Enc(sdwan_id);
        // The short 1.2 s timeout bounds the check. The return value is ignored and m_result is
        // read instead, so a result of 0 or below (success, -2, or a non-positive transport code)
        // keeps the token and only a positive code gives 0.
        Request(Kind::Get, path, "", "", 1200);
        Log("%d checkToken result %d", static_cast<int>(t.elapsed()), m_result);
        // A transport failure does not prove the token invalid.
        return m_result <= 0 ? 1 : 0;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

int CWebApi::RefreshToken() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        if (!TokenUsable()) return 0;
        std::string imei;
        {
            std::lock_guard<std::mutex> c(m_cfgLock);
            imei = m_imei;
        }
        QElapsedTimer t;
        t.start();
        // The device identifier goes in the query, percent-encoded. A success reply without
        // sdwan_token is turned into 0 by StoreToken.
        int ok =
            Request(Kind::Get, "/v1/sdwan/tokenRefresh?client_type=win&imei=" + Enc(imei), "", "", 12000);
        if (ok && !StoreToken()) ok = 0;
        Log("%d tokenRefresh result %d", static_cast<int>(t.elapsed()), m_result);
        return ok;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

int CWebApi::RequestTelCode(const std::string &tel) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        Log("call /sdwan/telCode");
        std::string version;
        {
            std::lock_guard<std::mutex> c(m_cfgLock);
            version = m_version;
        }
        std::string nonce = NewNonce();
        // The fresh nonce becomes the token sent in the header, and its signature goes in the
        // signature header. It stays in m_token afterwards, because this reply is not passed to
        // StoreToken.
        m_token = QString::fromStdString(nonce);
        std::string sig = zvweb::sign_nonce(zvweb::signing_keys(), nonce);
        std::string body = "version=" + Enc(version) + "&tel=" + Enc(tel);
        return Request(Kind::PostForm, "/v1/sdwan/telCode", body, sig, 0);
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

int CWebApi::LoginByTel(const std::string &tel, const std::string &code) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        std::string version, imei;
        {
            std::lock_guard<std::mutex> c(m_cfgLock);
            version = m_version;
            imei = m_imei;
        }
        QElapsedTimer t;
        t.start();
        std::string nonce = NewNonce();
        // Same nonce scheme as RequestTelCode. On success StoreToken replaces the nonce with the
        // session token; on failure the nonce remains in m_token.
        m_token = QString::fromStdString(nonce);
        std::string sig = zvweb::sign_nonce(zvweb::signing_keys(), nonce);
        std::string body = "version=" + Enc(version) + "&tel=" + Enc(tel) + "&code=" + Enc(code) +
                           "&client_type=win&imei=" + Enc(imei);
        int ok = Request(Kind::PostForm, "/v1/sdwan/loginByTel", body, sig, 0);
        if (ok && !StoreToken()) ok = 0;
        // Masked keeps only the first three and last two characters of the number in the log.
        Log("%d loginByTel %s result %d", static_cast<int>(t.elapsed()), zvweb::Masked(tel).c_str(),
            m_result);
        return ok;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

int CWebApi::LoginRestore(const std::string &tel, bool force) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        // Returns 0 without a request, and without touching m_result, when the number is shorter
        // than 6 characters or, unless force is set, when no usable token is held.
        if (tel.size() < 6) return 0;
        if (!force && !TokenUsable()) return 0;
        std::string version, imei;
        {
            std::lock_guard<std::mutex> c(m_cfgLock);
            version = m_version;
            imei = m_imei;
        }
        QElapsedTimer t;
        t.start();
        // The old token is dropped before the call, which sends an empty token header and no
        // signature; if the call fails, m_token stays empty.
        m_token.clear();
        std::string body =
            "client_type=win&tel=" + Enc(tel) + "&imei=" + Enc(imei) + "&version=" + Enc(version);
        int ok = Request(Kind::PostForm, "/v1/sdwan/tokenRefreshByImei", body, "", 0, true);
        if (ok && !StoreToken()) ok = 0;
        Log("%d LoginRestore %s result %d", static_cast<int>(t.elapsed()), zvweb::Masked(tel).c_str(),
            m_result);
        return ok;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

int CWebApi::GetSdwanList(InfoList<SdwanEntry> *nets, InfoList<OsEntry> *lines) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        if (!TokenUsable()) return 0;
        std::string version;
        {
            std::lock_guard<std::mutex> c(m_cfgLock);
            version = m_version;
        }
        QElapsedTimer t;
        t.start();
        int ok = Request(Kind::Get, "/v1/sdwan/sdwanList?version=" + Enc(version), "", "", 0);
        if (ok) {
            const Json::Value &data = m_reply["data"];
            // On success both lists are rebuilt and their selections reset to -1. A missing or
            // non-object data member passes a null value, which leaves the list empty.
            zvweb::ParseSdwanList(data.isObject() ? data["sdwan_list"] : Json::Value(), nets);
            zvweb::ParseOsList(data.isObject() ? data["os_list"] : Json::Value(), lines);
        }
        Log("%d sdwanList result %d", static_cast<int>(t.elapsed()), m_result);
        return ok;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

int CWebApi::GetGroupList(int i) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        // net_index refers to m_sdwanList, so GetSdwanList must have filled it; an index out of
        // range returns 0 without a request.
        SdwanEntry *net = m_sdwanList.At(i);
        if (!net || !TokenUsable()) return 0;
        std::string version;
        {
            std::lock_guard<std::mutex> c(m_cfgLock);
            version = m_version;
        }
        QElapsedTimer t;
        t.start();
        std::string path = "/v1/sdwan/groupList?version=" + Enc(version) + "&sdwan_id=" + Enc(net->sdwan_id);
        int ok = Request(Kind::Get, path, "", "", 0);
        if (ok) {
            const Json::Value &data = m_reply["data"];
            bool obj = data.isObject();
            zvweb::ParseGroupList(obj ? data["group_list"] : Json::Value(), &m_groupList);
            // port and gwid are written back into the chosen network entry. When client_info is
            // absent, the null singleton makes the three texts and gwid empty.
            net->port = zvweb::JsonInt(data, "port");
            const Json::Value &ci = obj ? data["client_info"] : Json::Value::nullSingleton();
            m_remark = zvweb::JsonWide(ci, "remark");
            m_bandwidth = zvweb::JsonWide(ci, "widthbrand");
            m_memberIp = zvweb::JsonWide(ci, "member_ip");
            net->gwid = zvweb::JsonText(ci, "gwid");
        }
        // substr(9) drops "/v1/sdwan" and keeps "/groupList?...", so the query values are logged,
        // cut to 200 characters.
        Log("%d %s result %d", static_cast<int>(t.elapsed()), zvweb::LogSafe(path.substr(9), 200).c_str(),
            m_result);
        return ok;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

int CWebApi::GetGroupInfo(int gi) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        // Works on the selected network rather than an index, so a network must have been chosen
        // with Select. Unlike the other list calls, it does not check the token first.
        SdwanEntry *net = m_sdwanList.Selected();
        GroupEntry *grp = m_groupList.At(gi);
        if (!net || !grp) return 0;
        std::string version;
        {
            std::lock_guard<std::mutex> c(m_cfgLock);
            version = m_version;
        }
        QElapsedTimer t;
        t.start();
        std::string path = "/v1/sdwan/groupInfo?version=" + Enc(version) + "&sdwan_id=" + Enc(net->sdwan_id) +
                           "&group_id=" + Enc(grp->group_id);
        int ok = Request(Kind::Get, path, "", "", 0);
        // The group's member list is replaced; a non-array data member leaves it empty.
        if (ok) zvweb::ParseMemberList(m_reply["data"], &grp->members);
        Log("%d %s result %d", static_cast<int>(t.elapsed()), zvweb::LogSafe(path.substr(9), 200).c_str(),
            m_result);
        return ok;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

void CWebApi::GetAllGroupInfo() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The recursive mutex lets each GetGroupInfo take the lock again. Results are not collected,
    // so ResultCode afterwards reflects only the last group.
    for (int i = 0; i < m_groupList.Count(); ++i) GetGroupInfo(i);
}

int CWebApi::GetNetAppList(InfoList<AppEntry> *apps, const std::string &sdwan_id) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        if (!TokenUsable()) return 0;
        QElapsedTimer t;
        t.start();
        // Unlike the other list calls it sends no version, and the caller's list is replaced only
        // when the call succeeds.
        int ok = Request(Kind::Get, "/v1/sdwan/application/list?client_type=win&sdwan_id=" + Enc(sdwan_id),
                         "", "", 0);
        if (ok) zvweb::ParseAppList(m_reply["data"], apps);
        Log("%d GetNetAppList sdwan_id=%s result %d", static_cast<int>(t.elapsed()),
            zvweb::LogSafe(sdwan_id, 64).c_str(), m_result);
        return ok;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

int CWebApi::GetOsInfo(int i) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        OsEntry *line = m_osList.At(i);
        // line_index refers to m_osList, which the no-argument GetSdwanList fills; this call does
        // not check the token.
        if (!line) return 0;
        std::string version;
        {
            std::lock_guard<std::mutex> c(m_cfgLock);
            version = m_version;
        }
        QElapsedTimer t;
        t.start();
        std::string os_id = line->os_id;
        int ok =
            Request(Kind::Get, "/v1/os/osInfo?version=" + Enc(version) + "&os_id=" + Enc(os_id), "", "", 0);
        // The lock is held, so the list cannot have changed underneath; check anyway.
        if (ok && (line = m_osList.At(i)) != nullptr) zvweb::ApplyOsInfo(m_reply["data"], line);
        Log("%d speed detail result %d", static_cast<int>(t.elapsed()), m_result);
        return ok;
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}

void CWebApi::ClearAll() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Clearing resets each selection to -1, so GetGroupInfo returns 0 until a network is selected
    // again.
    m_sdwanList.Clear();
    m_osList.Clear();
    m_groupList.Clear();
}

int CWebApi::GetNetworkTime(int64_t *utc) {
    // Takes no m_lock, so it can run while another thread holds a request; only the configuration
    // is read, under m_cfgLock.
    std::string url, ca;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        url = m_clockUrl.empty() ? m_host + "/" : m_clockUrl;
        ca = m_caFile;
    }
    CHttpClient http(2, "Mozilla/5.0");
    http.SetCaFile(ca);
    std::string date;
    // Any probe result of 0 or below is taken as failure.
    if (http.DateProbe(url, &date) <= 0) return 0;
    return zvweb::ParseHttpDate(date, utc) ? 1 : 0;
}

std::string CWebApi::MakeDeviceIdFrom(const std::string &path) {
    std::string id;
    std::ifstream f(path);
    // Only the first line is used, with trailing spaces, CR and LF removed; an unreadable file
    // leaves it empty.
    if (f) std::getline(f, id);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\n')) id.pop_back();
    char hex[3];
    std::string out;
    // The fallback is "0000" followed by the numbers 0..13 as two hex digits each:
    // "0000000102...0d", 32 characters.
    if (id.empty()) {
        out = "0000";
        for (int i = 0; i < 14; ++i) {
            snprintf(hex, sizeof hex, "%02x", i);
            out += hex;
        }
        return out;
    }
    // The salt prefix makes the result differ from a plain SHA-256 of the machine id. The first 18
    // bytes of the hash give 36 hex digits.
    QByteArray d = QCryptographicHash::hash(QByteArray("zarvo-sdwan-device:") + QByteArray::fromStdString(id),
                                            QCryptographicHash::Sha256);
    return d.left(18).toHex().toStdString();
}

std::string CWebApi::MakeDeviceId() {
    std::string id = MakeDeviceIdFrom("/etc/machine-id");
    // The fallback id begins with "0000000102", so this prefix is taken to mean /etc/machine-id
    // gave no line, and the D-Bus copy is tried instead. If that copy is empty too, the same
    // fallback is returned.
    if (id.rfind("0000000102", 0) == 0) id = MakeDeviceIdFrom("/var/lib/dbus/machine-id");
    return id;
}
