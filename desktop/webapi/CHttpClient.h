// HTTP(S) transport of the web API on libcurl: synchronous GET, form POST, JSON POST,
// a Date-header probe and file downloads. Certificate verification is always on; a CA
// file can be named to trust a private certificate (the lab's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Transport error codes (0 = success).
enum : int {
    kHttpErrBadUrl = -101,       // URL not usable (download: status 404)
    kHttpErrFailed = -102,       // request could not be made, or any other failure
    kHttpErrNoServer = -103,     // name does not resolve, no connection, broken connection, bad response
    kHttpErrTimeout = -104,      // timed out
    kHttpErrNotModified = -106,  // download answered 304
};

class CHttpClient {
public:
    // mode 2: replies are UTF-8 (the only mode used on this platform).
    explicit CHttpClient(int mode = 2, const std::string &user_agent = "Mozilla/5.0");

    // CA bundle used in addition to verification (empty: the system's trust store).
    void SetCaFile(const std::string &path) { m_caFile = path; }
    // Largest body Download writes (0: no bound); a larger body fails the download.
    void SetMaxDownloadBytes(unsigned long long max) { m_maxDownload = max; }
    // A download that receives nothing for this many seconds ends with kHttpErrTimeout (a stalled
    // server must not keep the update's wait window open forever). 0: no limit.
    void SetDownloadStallSeconds(long seconds) { m_stallSeconds = seconds; }

    int GetText(const std::string &url, const std::vector<std::string> &headers, int receive_timeout_ms,
                std::string *reply);
    int PostForm(const std::string &url, const std::string &utf8_body,
                 const std::vector<std::string> &headers, std::string *reply);
    int PostJson(const std::string &url, const std::string &utf8_body,
                 const std::vector<std::string> &headers, std::string *reply);
    // Returns the byte length of the reply's Date header and its text; 0 on any failure.
    int DateProbe(const std::string &url, std::string *date);
    // Writes the reply body to path; 0, or an error code. *status gets the HTTP status.
    int Download(const std::string &url, const std::vector<std::string> &headers, const std::string &path,
                 std::string *etag, long *status);

    long LastStatus() const { return m_status; }
    int Mode() const { return m_mode; }

    // Replies larger than this are refused (a broken or hostile server cannot exhaust memory).
    static constexpr size_t kMaxReplyBytes = 8u << 20;

    // Maps a libcurl result to the transport error codes above.
    static int MapCurlError(int curl_code);

private:
    struct Request;
    int Perform(Request &rq);

    int m_mode;
    std::string m_userAgent;
    std::string m_caFile;
    unsigned long long m_maxDownload = 0;
    long m_stallSeconds = 30;
    long m_status = 0;
};
