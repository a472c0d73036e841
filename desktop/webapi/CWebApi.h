// The web API client: one process-wide instance that serialises every request with its
// lock, builds the request envelope (token and signature headers), reads the replies
// into its lists and keeps the session token.
#pragma once

#include "CHttpClient.h"
#include "InfoList.h"

#include <QString>

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CWebApi {
public:
    static CWebApi &Instance();

    // ---- configuration (set by the program at start; tests set their own) ----
    // Base URL of the web API, e.g. "https://api.example.com" (no trailing slash).
    void SetHost(const std::string &base_url);
    std::string Host() const;
    // CA bundle trusted in addition to the system store (the lab's self-signed certificate).
    void SetCaFile(const std::string &path);
    // URL of the clock probe (any web server answering with a Date header).
    void SetClockUrl(const std::string &url);
    // Client version "%d.%d.%d" and device identifier sent with the requests.
    void SetClientInfo(const std::string &version, const std::string &imei);
    // Called with the new token and the current time whenever a sign-in or refresh stores
    // one; the program saves it in its settings.
    void SetTokenSink(std::function<void(const QString &token, int64_t now)> sink);
    // Log lines of the web client (default: qInfo).
    void SetLogger(std::function<void(const std::string &line)> logger);
    // Defaults from the environment: ZV_WEBAPI_HOST, ZV_WEBAPI_CAFILE, ZV_WEBAPI_CLOCK_URL.
    void LoadEnvironment();

    // ---- endpoints: non-zero on success; ResultCode()/ErrorText() tell why not ----
    int CheckToken(const std::string &sdwan_id = "");
    int RefreshToken();
    int RequestTelCode(const std::string &tel);
    int LoginByTel(const std::string &tel, const std::string &code);
    int LoginRestore(const std::string &tel, bool force);
    int GetSdwanList(InfoList<SdwanEntry> *nets, InfoList<OsEntry> *lines);
    int GetSdwanList() { return GetSdwanList(&m_sdwanList, &m_osList); }
    int GetGroupList(int net_index);
    int GetGroupInfo(int group_index);
    void GetAllGroupInfo();
    int GetNetAppList(InfoList<AppEntry> *apps, const std::string &sdwan_id);
    int GetOsInfo(int line_index);
    void ClearAll();

    // Clock probe: seconds since 1970 (UTC) from a web server's Date header.
    int GetNetworkTime(int64_t *utc);
    // The device identifier of this machine (see MakeDeviceIdFrom).
    static std::string MakeDeviceId();
    // Device identifier from a machine-id file: 8 hex digits then 28 hex digits, derived
    // from a salted SHA-256 of the file's first line, so the machine id itself never leaves
    // the machine. Without a readable id: "0000" followed by 000102...0d.
    static std::string MakeDeviceIdFrom(const std::string &machine_id_path);

    // ---- state ----
    int ResultCode() const { return m_result; }
    QString ErrorText() const { return m_error; }
    QString Token() const;
    void SetToken(const QString &token);
    // The lock serialising requests; hold it while reading the lists from another thread.
    std::recursive_mutex &Lock() { return m_lock; }

    InfoList<SdwanEntry> &SdwanList() { return m_sdwanList; }
    InfoList<OsEntry> &OsList() { return m_osList; }
    InfoList<GroupEntry> &GroupList() { return m_groupList; }
    QString Remark() const { return m_remark; }
    QString Bandwidth() const { return m_bandwidth; }
    QString MemberIp() const { return m_memberIp; }
    // Reply of the last request; valid only while the lock is held.
    const Json::Value &Reply() const { return m_reply; }

    int vifIndex = 0;     // interface index of the virtual adapter (0 = none)
    int mainIfIndex = 0;  // interface index of the main physical adapter
    int lastMainIfIndex = 0;
    std::string saasCenter;  // center text handed to the acceleration engine
    int saasCenterPort = 0;

    // A fresh instance (tests); the program uses Instance().
    CWebApi();

private:
    enum class Kind { Get, PostForm, PostJson };
    int Request(Kind kind, const std::string &path, const std::string &body, const std::string &signature,
                int timeout_ms, bool empty_token = false);
    bool StoreToken();
    std::string NewNonce() const;
    void Log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool TokenUsable() const { return m_token.size() >= 13; }
    int Fail(const char *what);

    mutable std::recursive_mutex m_lock;
    int m_result = 0;
    QString m_error;
    InfoList<SdwanEntry> m_sdwanList;
    InfoList<OsEntry> m_osList;
    QString m_remark, m_bandwidth, m_memberIp;
    InfoList<GroupEntry> m_groupList;
    QString m_token;
    Json::Value m_reply;

    mutable std::mutex m_cfgLock;  // configuration may be set from any thread
    std::string m_host, m_caFile, m_clockUrl, m_version, m_imei;
    std::function<void(const QString &, int64_t)> m_tokenSink;
    std::function<void(const std::string &)> m_logger;
};
