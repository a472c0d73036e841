/*
 * Synchronous HTTP(S) client on libcurl's easy interface. Each public call fills a Request with
 * URL, headers, timeouts and a body sink (a string or an open file). Perform turns that Request
 * into one curl handle, runs it, stores the HTTP status in m_status and frees the handle. Text
 * replies are bounded by kMaxReplyBytes and files by the download limit; going over either aborts
 * the transfer as kHttpErrFailed. libcurl results map to the negative error codes, and Download
 * also maps HTTP 404, 304 and any other status but 200.
 */
#include "CHttpClient.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// curl_global_init must run once before any handle is used; call_once makes the first constructor
// do it, even when threads race.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One of text or file is set per request; total counts accepted bytes across callbacks, so the
// bounds apply to the whole body, not to one chunk.
struct Sink {
    std::string *text = nullptr;
    FILE *file = nullptr;
    unsigned long long file_max = 0;  // 0: no bound
    size_t total = 0;
    bool too_big = false;
};

// Returning fewer bytes than handed in makes libcurl abort with a write error, and too_big records
// that the size bound caused it. Example: with file_max 100 and 90 bytes already written, a
// 20-byte chunk gives 110 > 100, so it is refused unwritten.
size_t OnBody(char *data, size_t size, size_t n, void *user) {
    Sink *s = static_cast<Sink *>(user);
    size_t len = size * n;
    if (s->text) {
        if (s->total + len > CHttpClient::kMaxReplyBytes) {
            s->too_big = true;
            return 0;  // aborts the transfer
        }
        s->text->append(data, len);
    } else if (s->file) {
        if (s->file_max && s->total + len > s->file_max) {
            s->too_big = true;
            return 0;
        }
        // A short write also aborts the transfer, but without too_big; MapCurlError then gives
        // kHttpErrFailed.
        if (fwrite(data, 1, len, s->file) != len) return 0;
    }
    s->total += len;
    return len;
}

struct HeaderSink {
    std::string date;
    std::string etag;
};

// The name matches case-insensitively and must be followed directly by a colon; spaces, tabs and
// the line's CR LF are trimmed. Example: the line etag: "x" with CR LF, looked up as ETag, gives
// "x" with its quotes.
std::string HeaderValue(const char *line, size_t len, const char *name) {
    size_t nl = strlen(name);
    if (len <= nl + 1 || strncasecmp(line, name, nl) != 0 || line[nl] != ':') return {};
    std::string v(line + nl + 1, len - nl - 1);
    size_t b = v.find_first_not_of(" \t");
    size_t e = v.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return v.substr(b, e - b + 1);
}

// libcurl calls this once per header line, including the headers of each redirect response, so the
// last Date or ETag seen wins; returning len keeps the transfer going.
size_t OnHeader(char *data, size_t size, size_t n, void *user) {
    HeaderSink *h = static_cast<HeaderSink *>(user);
    size_t len = size * n;
    std::string v = HeaderValue(data, len, "Date");
    if (!v.empty()) h->date = v;
    v = HeaderValue(data, len, "ETag");
    if (!v.empty()) h->etag = v;
    return len;
}

}  // namespace

// Lives on the caller's stack; its sinks stay valid for the whole transfer because Perform
// finishes with the handle before it returns.
struct CHttpClient::Request {
    std::string url;
    bool post = false;
    const std::string *body = nullptr;
    std::vector<std::string> headers;
    long connect_ms = 0;
    long receive_ms = 0;  // 0: library default
    long stall_s = 0;     // > 0: fail when nothing arrives for this long
    Sink sink;
    HeaderSink head;
    bool no_body = false;
};

CHttpClient::CHttpClient(int mode, const std::string &user_agent) : m_mode(mode), m_userAgent(user_agent) {
    GlobalInit();
}

// Codes not listed, such as certificate failures and aborted writes, become kHttpErrFailed.
int CHttpClient::MapCurlError(int code) {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kHttpErrBadUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
            return kHttpErrNoServer;
        case CURLE_OPERATION_TIMEDOUT:
            return kHttpErrTimeout;
        default:
            return kHttpErrFailed;
    }
}

int CHttpClient::Perform(Request &rq) {
    // Reset so that a request failing before any response reports status 0.
    m_status = 0;
    CURL *c = curl_easy_init();
    if (!c) return kHttpErrFailed;
    curl_slist *hl = nullptr;
    for (const auto &h : rq.headers)
        if (!h.empty()) hl = curl_slist_append(hl, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
    // Only http and https are allowed, for redirects too, so a redirect cannot switch to another
    // scheme.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, m_userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // the system proxy is never used
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // NOSIGNAL stops libcurl from using signals for timeouts, which matters when requests run on
    // worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, m_caFile.c_str());
    if (rq.connect_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, rq.connect_ms);
    // The total limit is connect plus receive time: GetText with its defaults allows 2000 + 5000 =
    // 7000 ms.
    if (rq.receive_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, rq.connect_ms + rq.receive_ms);
    if (rq.stall_s > 0) {
        // A transfer slower than 1 byte per second for stall_s seconds fails with a timeout.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, rq.stall_s);
    }
    if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    if (rq.post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy the body, so rq.body must stay alive through curl_easy_perform;
        // the explicit size also allows bodies containing zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(rq.body->size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &rq.sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &rq.head);
    CURLcode rc = curl_easy_perform(c);
    // Read even after a failed transfer; it is 0 when no response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &m_status);
    curl_easy_cleanup(c);
    curl_slist_free_all(hl);
    if (rq.sink.too_big) return kHttpErrFailed;
    return MapCurlError(rc);
}

int CHttpClient::GetText(const std::string &url, const std::vector<std::string> &headers,
                         int receive_timeout_ms, std::string *reply) {
    reply->clear();
    Request rq;
    rq.url = url;
    rq.headers = headers;
    rq.connect_ms = 2000;
    // A timeout below 1 ms selects the default of 5000 ms.
    rq.receive_ms = receive_timeout_ms < 1 ? 5000 : receive_timeout_ms;
    rq.sink.text = reply;
    return Perform(rq);
}

int CHttpClient::PostForm(const std::string &url, const std::string &utf8_body,
                          const std::vector<std::string> &headers, std::string *reply) {
    reply->clear();
    Request rq;
    rq.url = url;
    rq.post = true;
    rq.body = &utf8_body;
    rq.headers = headers;
    // The content type is placed ahead of the caller's headers.
    rq.headers.insert(rq.headers.begin(), "Content-Type: application/x-www-form-urlencoded");
    rq.connect_ms = 2000;
    rq.receive_ms = 6000;
    rq.sink.text = reply;
    return Perform(rq);
}

int CHttpClient::PostJson(const std::string &url, const std::string &utf8_body,
                          const std::vector<std::string> &headers, std::string *reply) {
    reply->clear();
    Request rq;
    rq.url = url;
    rq.post = true;
    rq.body = &utf8_body;
    rq.headers = headers;
    rq.headers.insert(rq.headers.begin(), "Content-Type: application/json");
    rq.connect_ms = 1000;
    rq.receive_ms = 4000;
    rq.sink.text = reply;
    return Perform(rq);
}

int CHttpClient::DateProbe(const std::string &url, std::string *date) {
    date->clear();
    std::string body;
    Request rq;
    rq.url = url;
    rq.connect_ms = 1000;
    rq.receive_ms = 2000;
    rq.sink.text = &body;
    // Returns 0 on a transport failure and also when the reply had no Date header; the body is
    // read only to complete the request and is bounded like any text reply.
    if (Perform(rq) != 0) return 0;
    *date = rq.head.date;
    return static_cast<int>(date->size());
}

int CHttpClient::Download(const std::string &url, const std::vector<std::string> &headers,
                          const std::string &path, std::string *etag, long *status) {
    // The file is truncated first, so a failed download leaves an empty or partial file at path
    // for the caller to remove.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return kHttpErrFailed;
    Request rq;
    rq.url = url;
    rq.headers = headers;
    rq.sink.file = f;
    rq.sink.file_max = m_maxDownload;
    // No connect or total timeout is set here; only the stall limit (30 s unless changed) ends a
    // slow transfer.
    rq.stall_s = m_stallSeconds;
    int rc = Perform(rq);
    fclose(f);
    if (status) *status = m_status;
    if (rc != 0) return rc;
    if (etag) *etag = rq.head.etag;
    // A completed transfer still fails on any status but 200, and the error page's body has then
    // already been written to path.
    if (m_status == 404) return kHttpErrBadUrl;
    if (m_status == 304) return kHttpErrNotModified;
    if (m_status != 200) return kHttpErrFailed;
    return 0;
}
