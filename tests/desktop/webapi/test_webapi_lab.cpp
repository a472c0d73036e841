// The web API client against the lab web service (signing checked by the lab), and
// against a canned-reply HTTPS server for broken and hostile replies.
#include "CHttpClient.h"
#include "CWebApi.h"
#include "lab_web_fixture.h"
#include "zv_web_keys.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// Lab account whose sign-in lists two networks and no lines; kLines below is the reverse, with no
// networks and two lines.
const char *kTwoNets = "13800000001";
const char *kLines = "13800000003";

// Test-side wrapper that points one CWebApi at the lab with the lab CA. It keeps every logger line
// so the tests can search them, and keeps the last token and time handed to the token sink.
struct Client {
    CWebApi api;
    std::vector<std::string> log;
    // Guards log between the logger callback and AllLog. Holding a mutex also makes Client
    // non-copyable, so the this pointer captured by the callbacks stays valid for the life of api.
    std::mutex mu;
    QString stored;
    // Seconds, as handed to the sink; the first test expects it within 5 s of time(nullptr).
    int64_t storedAt = 0;
    // The version reaches the service: it shows up in logged query strings as version=6.0.0, and
    // 4.9.9 is refused with 40003 in ServerRejections.
    explicit Client(const LabWeb &lab, const std::string &imei = "0000aabbccddeeff00112233445566778899",
                    const std::string &version = "6.0.0") {
        api.SetHost(lab.Url());
        api.SetCaFile(ZV_LAB_CERT);
        api.SetClientInfo(version, imei);
        api.SetLogger([this](const std::string &l) {
            std::lock_guard<std::mutex> g(mu);
            log.push_back(l);
        });
        api.SetTokenSink([this](const QString &t, int64_t now) {
            stored = t;
            storedAt = now;
        });
    }
    // Joins the lines with newlines so a test can check substrings across the whole log with one
    // find.
    std::string AllLog() {
        std::lock_guard<std::mutex> g(mu);
        std::string s;
        for (auto &l : log) s += l + "\n";
        return s;
    }
};

// Full phone sign-in: asks for a code, reads the code the lab recorded for that number, then logs
// in. If no code was recorded it returns false without calling LoginByTel.
bool SignIn(Client &c, LabWeb &lab, const std::string &tel) {
    if (!c.api.RequestTelCode(tel)) return false;
    std::string code = lab.SmsCode(tel);
    return !code.empty() && c.api.LoginByTel(tel, code);
}

}  // namespace

TEST(WebApiLab, SignInListsNetworksGroupsMembersAndApps) {
    LabWeb lab;
    ASSERT_TRUE(lab.Start());
    Client c(lab);
    // ErrorText is streamed only when the assertion fails, to show the service's message.
    ASSERT_TRUE(c.api.RequestTelCode(kTwoNets)) << c.api.ErrorText().toStdString();
    // The request was signed with a fresh nonce, which is what the token header carried.
    EXPECT_TRUE(zvweb::is_valid_nonce(c.api.Token().toStdString()));
    std::string code = lab.SmsCode(kTwoNets);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_TRUE(c.api.LoginByTel(kTwoNets, code)) << c.api.ErrorText().toStdString();
    // A session token is at least 13 characters, which separates it from the 12-character request
    // nonce left by RequestTelCode.
    EXPECT_GE(c.api.Token().size(), 13);
    // The token sink was called with the same token the API now holds.
    EXPECT_EQ(c.stored, c.api.Token());
    EXPECT_NEAR(static_cast<double>(c.storedAt), static_cast<double>(time(nullptr)), 5);
    // The same code does not work twice.
    EXPECT_FALSE(c.api.LoginByTel(kTwoNets, code));
    // A reused code gets the same 40002 as a wrong code does in ServerRejections.
    EXPECT_EQ(c.api.ResultCode(), 40002);
    // Restoring the session for this device succeeds because it has signed in before; for a device
    // that never signed in the service answers 50012.
    ASSERT_TRUE(c.api.LoginRestore(kTwoNets, true));

    ASSERT_TRUE(c.api.GetSdwanList());
    auto &nets = c.api.SdwanList();
    ASSERT_EQ(nets.Count(), 2);
    EXPECT_EQ(nets.At(0)->sdwan_id, "1001");
    EXPECT_EQ(nets.At(0)->sdwan_name, QStringLiteral("总部网络"));
    EXPECT_EQ(nets.At(0)->product_name, QStringLiteral("SD-WAN 企业版"));
    EXPECT_EQ(nets.At(0)->create_time, "2026-01-05 10:00:00");
    EXPECT_EQ(nets.At(1)->port, 8002);  // sent as a text
    // This account has no lines, so the line list stays empty.
    EXPECT_EQ(c.api.OsList().Count(), 0);

    // Besides the group list, fetching groups for network 0 fills that network's gwid and port,
    // and the remark, bandwidth and member IP checked below.
    ASSERT_TRUE(c.api.GetGroupList(0));
    nets.Select(0);
    EXPECT_EQ(nets.At(0)->gwid, "lab-gw-1001-0123456789abcdef");
    EXPECT_EQ(nets.At(0)->port, 8001);
    EXPECT_EQ(c.api.Remark(), QStringLiteral("研发部笔记本"));
    EXPECT_EQ(c.api.Bandwidth(), QStringLiteral("20M"));
    EXPECT_EQ(c.api.MemberIp(), QStringLiteral("10.201.0.12"));
    auto &groups = c.api.GroupList();
    ASSERT_EQ(groups.Count(), 2);
    EXPECT_EQ(groups.At(1)->group_name, QStringLiteral("上海分部"));
    EXPECT_EQ(groups.At(0)->member_num, "2");
    EXPECT_EQ(groups.At(0)->state, -1);
    // Its return value is not checked; the member lists read afterwards show that it fetched
    // members for both groups.
    c.api.GetAllGroupInfo();
    ASSERT_EQ(groups.At(0)->members.Count(), 2);
    const MemberEntry *m = groups.At(0)->members.At(0);
    EXPECT_EQ(m->member_ip, "10.201.0.1");
    EXPECT_EQ(m->member_remark, QStringLiteral("北京路由器"));
    // Version text is packed as major*1000000 + minor*1000 + build, so 3.6.12 gives 3006012.
    EXPECT_EQ(m->router_version, 3006012);
    EXPECT_EQ(m->user_id, 5001);
    // A member whose version cannot be read gets 0.
    EXPECT_EQ(groups.At(0)->members.At(1)->router_version, 0);
    EXPECT_EQ(groups.At(1)->members.At(0)->router_version, 3007000);

    // The app list belongs to the caller, and GetNetAppList fills it for the given network id.
    InfoList<AppEntry> apps;
    ASSERT_TRUE(c.api.GetNetAppList(&apps, "1001"));
    ASSERT_EQ(apps.Count(), 2);
    EXPECT_EQ(apps.At(1)->url, QStringLiteral("http://10.201.1.1:3000/"));
    EXPECT_EQ(apps.At(0)->name, QStringLiteral("内部文档"));
    // A network of another account is refused.
    EXPECT_FALSE(c.api.GetNetAppList(&apps, "9999"));
    EXPECT_EQ(c.api.ResultCode(), 40004);

    // With a network id, CheckToken also checks that the network belongs to this account: 1 for
    // its own network, 0 for a foreign one.
    EXPECT_EQ(c.api.CheckToken("1001"), 1);
    EXPECT_EQ(c.api.CheckToken("9999"), 0);
    // The old token is kept so the test can check that refresh replaced it and that neither token
    // ever reached the log.
    QString before = c.api.Token();
    ASSERT_TRUE(c.api.RefreshToken());
    EXPECT_NE(c.api.Token(), before);
    EXPECT_EQ(c.api.CheckToken(), 1);

    int64_t now = 0;
    // Returns 1 and writes the server's time in seconds, expected within 5 s of the local clock.
    ASSERT_EQ(c.api.GetNetworkTime(&now), 1);
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)), 5);

    // Log lines: the endpoint formats, and never the whole phone number or the token.
    std::string log = c.AllLog();
    EXPECT_NE(log.find("call /sdwan/telCode"), std::string::npos);
    // The phone number is masked to its first three and last two digits.
    EXPECT_NE(log.find("loginByTel 138******01 result 0"), std::string::npos);
    EXPECT_NE(log.find("sdwanList result 0"), std::string::npos);
    EXPECT_NE(log.find("/groupInfo?version=6.0.0&sdwan_id=1001&group_id=12 result 0"), std::string::npos);
    EXPECT_NE(log.find("GetNetAppList sdwan_id=1001 result 0"), std::string::npos);
    // Neither the full number, the current token nor the token from before the refresh appears in
    // any log line.
    EXPECT_EQ(log.find(kTwoNets), std::string::npos);
    EXPECT_EQ(log.find(c.api.Token().toStdString()), std::string::npos);
    EXPECT_EQ(log.find(before.toStdString()), std::string::npos);
}

TEST(WebApiLab, LinesAccountAndLineDetails) {
    LabWeb lab;
    ASSERT_TRUE(lab.Start());
    Client c(lab);
    ASSERT_TRUE(SignIn(c, lab, kLines));
    ASSERT_TRUE(c.api.GetSdwanList());
    // This account has no networks, only lines.
    EXPECT_EQ(c.api.SdwanList().Count(), 0);
    auto &lines = c.api.OsList();
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_EQ(lines.At(0)->os_name, QStringLiteral("香港加速"));
    EXPECT_EQ(lines.At(1)->os_name, QStringLiteral("加速测试"));  // one character from the server
    // Before GetOsInfo the bandwidth shows the placeholder "--".
    EXPECT_EQ(lines.At(1)->bandwidth, QStringLiteral("--"));
    // Fetches details for the line at index 1 and writes them into that same entry, replacing the
    // placeholder bandwidth.
    ASSERT_TRUE(c.api.GetOsInfo(1));
    EXPECT_EQ(lines.At(1)->bandwidth, QStringLiteral("100"));  // a number read as text
    EXPECT_EQ(lines.At(1)->name, QStringLiteral("测试线路"));
    EXPECT_EQ(lines.At(1)->saas_host, "127.0.0.1:8502");
    EXPECT_EQ(lines.At(1)->gwid, "lab-os-502-44556677");
    // Index 2 is past the two lines, so the call fails.
    EXPECT_FALSE(c.api.GetOsInfo(2));
}

TEST(WebApiLab, ServerRejections) {
    LabWeb lab;
    ASSERT_TRUE(lab.Start());
    // Client too old.
    Client old(lab, "0000aabbccddeeff00112233445566778899", "4.9.9");
    EXPECT_FALSE(old.api.RequestTelCode(kTwoNets));
    EXPECT_EQ(old.api.ResultCode(), 40003);
    // Unknown account, wrong code.
    Client c(lab);
    EXPECT_FALSE(c.api.RequestTelCode("13999999999"));
    EXPECT_EQ(c.api.ResultCode(), 40001);
    ASSERT_TRUE(c.api.RequestTelCode(kTwoNets));
    // A seven-character wrong code gets 40002, and the service's errmsg becomes ErrorText.
    EXPECT_FALSE(c.api.LoginByTel(kTwoNets, "000000x"));
    EXPECT_EQ(c.api.ResultCode(), 40002);
    EXPECT_EQ(c.api.ErrorText(), QStringLiteral("验证码错误"));
    // Restore sign-in for a device that never signed in.
    EXPECT_FALSE(c.api.LoginRestore(kTwoNets, true));
    EXPECT_EQ(c.api.ResultCode(), 50012);
    // After this 50012 refusal the API holds no token.
    EXPECT_TRUE(c.api.Token().isEmpty());
    // A made-up token.
    c.api.SetToken("0123456789abcdef0123");
    EXPECT_FALSE(c.api.GetSdwanList());
    EXPECT_EQ(c.api.ResultCode(), 50012);
    EXPECT_EQ(c.api.CheckToken(), 0);
}

// Posts by hand with CHttpClient so the token and signature headers can be chosen directly. This
// shows the lab checks the signature against the nonce in the token header, and the client's own
// signing is not involved.
TEST(WebApiLab, BadSignatureIsRefused) {
    LabWeb lab;
    ASSERT_TRUE(lab.Start());
    CHttpClient http;
    http.SetCaFile(ZV_LAB_CERT);
    std::string reply;
    const std::string url = lab.Url() + "/v1/sdwan/telCode";
    const std::string body = "version=6.0.0&tel=13800000001";
    // A 12-character nonce of lowercase letters and digits, the form sign_nonce accepts.
    std::string nonce = "abcdefgh0123";
    std::string good = zvweb::sign_nonce(zvweb::signing_keys(), nonce);
    struct {
        std::vector<std::string> headers;
        bool accepted;
    } cases[] = {
        {{"token: " + nonce, "signature: " + good}, true},
        {{"token: " + nonce}, false},
        {{"token: " + nonce, "signature: 0123456789abcdef0123456789abcdef"}, false},
        {{"token: abcdefgh0124", "signature: " + good}, false},
        {{"token: ABCDEFGH0123", "signature: " + good}, false},
    };
    for (auto &cs : cases) {
        // The transport succeeds (0) even when the service refuses the request; acceptance is read
        // from errcode in the reply body.
        ASSERT_EQ(http.PostForm(url, body, cs.headers, &reply), 0);
        bool ok = reply.find("\"errcode\":0") != std::string::npos;
        EXPECT_EQ(ok, cs.accepted) << reply;
        if (!cs.accepted) {
            EXPECT_NE(reply.find("\"errcode\":40100"), std::string::npos) << reply;
        }
    }
}

TEST(WebApiLab, SigningKeysSettingMustMatchTheServer) {
    // The lab takes other signing values from ZV_PROTOCOL_KEYS; the client keeps the built-in ones.
    char path[] = "/tmp/zvweb-keys-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Identity permutation and a different signing text: the lab signs with these while the client
    // keeps its built-in keys, so every signature mismatches.
    std::ofstream(path) << R"({"web_api_signing":{"signing_text":"ABCDEFGHIJKLMNOPQRSTU",)"
                           R"("nonce_permutation":[0,1,2,3,4,5,6,7,8,9,10,11]}})";
    LabWeb lab;
    // The second argument to Start is an environment assignment for the lab process.
    ASSERT_TRUE(lab.Start("", std::string("ZV_PROTOCOL_KEYS=") + path));
    Client c(lab);
    EXPECT_FALSE(c.api.RequestTelCode(kTwoNets));
    EXPECT_EQ(c.api.ResultCode(), 40100);
    EXPECT_EQ(c.api.ErrorText(), QStringLiteral("签名错误"));
    unlink(path);
}

TEST(WebApiLab, ExpiredTokenAndSignedInElsewhere) {
    LabWeb lab;
    // Session tokens live one second in this lab.
    ASSERT_TRUE(lab.Start("token_ttl = 1"));
    Client a(lab, "0000aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    ASSERT_TRUE(SignIn(a, lab, kTwoNets));
    ASSERT_TRUE(a.api.GetSdwanList());
    // 2.2 s leaves a margin past the one-second lifetime.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_FALSE(a.api.GetSdwanList());
    EXPECT_EQ(a.api.ResultCode(), 50011);
    EXPECT_EQ(a.api.ErrorText(), QStringLiteral("登录已过期，请重新登录"));
    // An expired token makes CheckToken report 0.
    EXPECT_EQ(a.api.CheckToken(), 0);
    // The expired session keeps its lists from before.
    EXPECT_EQ(a.api.SdwanList().Count(), 2);

    ASSERT_TRUE(SignIn(a, lab, kTwoNets));
    // Same account from a second device. Once b signs in, a's still-unexpired token is refused
    // with 50013 while b's works.
    Client b(lab, "0000bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    ASSERT_TRUE(SignIn(b, lab, kTwoNets));
    EXPECT_FALSE(a.api.GetSdwanList());
    EXPECT_EQ(a.api.ResultCode(), 50013);
    EXPECT_TRUE(b.api.GetSdwanList());
}

TEST(WebApiLab, TransportFailuresAndCertificateCheck) {
    LabWeb lab;
    ASSERT_TRUE(lab.Start());
    // The port is kept so that, after Stop, a client can target the same closed port.
    int port = lab.port;
    {
        // Without the lab's CA the certificate is not trusted: the request fails.
        CWebApi api;
        api.SetHost(lab.Url());
        api.SetLogger([](const std::string &) {});
        // No CA file is set on this client, which is the point of this block.
        api.SetClientInfo("6.0.0", "x");
        EXPECT_FALSE(api.RequestTelCode(kTwoNets));
        EXPECT_EQ(api.ResultCode(), kHttpErrFailed);
        // ErrorText carries the transport code in parentheses.
        EXPECT_EQ(api.ErrorText(), QStringLiteral("网络错误(-102)"));
    }
    // With the lab stopped, nothing accepts on that port, so connecting fails with
    // kHttpErrNoServer.
    lab.Stop();
    CWebApi api;
    api.SetHost("https://127.0.0.1:" + std::to_string(port));
    api.SetCaFile(ZV_LAB_CERT);
    api.SetLogger([](const std::string &) {});
    // A token is needed, or GetSdwanList sends nothing (see WebApiPreconditions).
    api.SetToken("0123456789abcdef0123");
    EXPECT_FALSE(api.GetSdwanList());
    EXPECT_EQ(api.ResultCode(), kHttpErrNoServer);
    EXPECT_EQ(api.ErrorText(), QStringLiteral("网络错误(-103)"));
    // A check that cannot reach the server does not sign the user out.
    EXPECT_EQ(api.CheckToken(), 1);
    // An empty host gives kHttpErrBadUrl.
    api.SetHost("");
    EXPECT_FALSE(api.GetSdwanList());
    EXPECT_EQ(api.ResultCode(), kHttpErrBadUrl);
}

// ---- canned replies -------------------------------------------------------------------

class CannedServer {
public:
    // TLS server with the lab certificate that answers every GET and POST path with the same
    // configured body. It binds to a free loopback port before the listening thread starts, so
    // port and Url are valid as soon as the constructor returns.
    CannedServer() : srv(ZV_LAB_CERT, ZV_LAB_KEY) {
        srv.Get(".*", [this](const httplib::Request &, httplib::Response &res) { Answer(res); });
        srv.Post(".*", [this](const httplib::Request &, httplib::Response &res) { Answer(res); });
        port = srv.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { srv.listen_after_bind(); });
    }
    // Stops first so listen_after_bind returns; join would otherwise block forever.
    ~CannedServer() {
        srv.stop();
        th.join();
    }
    // Body and delay apply to every reply from now on. The lock is needed because Answer reads
    // them on the server thread.
    void Set(const std::string &b, int delay = 0) {
        std::lock_guard<std::mutex> g(mu);
        body = b;
        delay_ms = delay;
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port); }

private:
    // Copies body and delay under the lock, then sleeps outside it, so Set is never blocked by a
    // delayed reply.
    void Answer(httplib::Response &res) {
        std::string b;
        int d;
        {
            std::lock_guard<std::mutex> g(mu);
            b = body;
            d = delay_ms;
        }
        if (d) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        res.set_content(b, "application/json");
    }
    httplib::SSLServer srv;
    std::thread th;
    std::mutex mu;
    std::string body;
    int delay_ms = 0;
    int port = 0;
};

TEST(WebApiCanned, HostileRepliesGiveAClearMessage) {
    CannedServer s;
    CWebApi api;
    api.SetHost(s.Url());
    api.SetCaFile(ZV_LAB_CERT);
    api.SetClientInfo("6.0.0", "x");
    api.SetLogger([](const std::string &) {});
    const QString proto = QStringLiteral("网络协议错误");
    // 3 << 20 = 3145728 bytes, which a reply may carry in one name.
    std::string huge_name(3 << 20, 'n');
    struct {
        const char *name;
        std::string body;
        int ok;
        int code;
        QString error;
        int nets;
    } cases[] = {
        {"empty data", R"({"errcode":0,"errmsg":"ok","data":{}})", 1, 0, "ok", 0},
        {"no data", R"({"errcode":"0"})", 1, 0, "", 0},
        {"data not an object", R"({"errcode":0,"data":[1,2]})", 1, 0, "", 0},
        {"list is an object", R"({"errcode":0,"data":{"sdwan_list":{"a":1}}})", 1, 0, "", 0},
        {"wrong field types",
         R"({"errcode":0,"data":{"sdwan_list":[{"sdwan_id":[],"sdwan_name":{},"port":true}]}})", 1, 0, "", 1},
        {"missing errcode", R"({"data":{"sdwan_list":[{}]}})", 0, -2, proto, 0},
        {"errcode not a number", R"({"errcode":"ok"})", 0, -2, proto, 0},
        {"not JSON", "<html>502 Bad Gateway</html>", 0, -2, proto, 0},
        {"root is an array", "[0]", 0, -2, proto, 0},
        {"text after the object (GET)", R"({"errcode":0} trailing)", 0, -2, proto, 0},
        {"deep nesting", std::string(200000, '['), 0, -2, proto, 0},
        {"server error", R"({"errcode":50012,"errmsg":"登录信息无效"})", 0, 50012,
         QStringLiteral("登录信息无效"), 0},
        {"non-UTF-8 errmsg", "{\"errcode\":7,\"errmsg\":\"\xff\xfe\"}", 0, 7, QString(2, QChar(0xFFFD)), 0},
        {"huge name", R"({"errcode":0,"data":{"sdwan_list":[{"sdwan_name":")" + huge_name + "\"}]}}", 1, 0,
         "", 1},
        {"reply too large", R"({"errcode":0,"x":")" + std::string(9 << 20, 'x') + "\"}", 0, kHttpErrFailed,
         QStringLiteral("网络错误(-102)"), 0},
    };
    for (auto &c : cases) {
        s.Set(c.body);
        // The token is set before every case because GetSdwanList sends nothing without one.
        api.SetToken("0123456789abcdef0123");
        // The list is cleared so the count reflects only this reply.
        api.SdwanList().Clear();
        EXPECT_EQ(api.GetSdwanList(), c.ok) << c.name;
        EXPECT_EQ(api.ResultCode(), c.code) << c.name;
        EXPECT_EQ(api.ErrorText(), c.error) << c.name << ": " << api.ErrorText().toStdString();
        EXPECT_EQ(api.SdwanList().Count(), c.nets) << c.name;
    }
    // Repeated outside the table to check the name arrives at its full length, not cut.
    s.Set(R"({"errcode":0,"data":{"sdwan_list":[{"sdwan_name":")" + huge_name + "\"}]}}");
    ASSERT_EQ(api.GetSdwanList(), 1);
    ASSERT_EQ(api.SdwanList().Count(), 1);
    EXPECT_EQ(api.SdwanList().At(0)->sdwan_name.size(), static_cast<qsizetype>(huge_name.size()));

    // POST replies are cut after their last brace.
    s.Set(R"({"errcode":0,"errmsg":"ok"}<!-- 12ms -->)");
    EXPECT_EQ(api.RequestTelCode("13800000001"), 1);
    // A sign-in "success" without a token is not a session.
    s.Set(R"({"errcode":0,"data":{"expire_time":"soon"}})");
    EXPECT_EQ(api.LoginByTel("13800000001", "123456"), 0);
    // A success reply without a token counts as a protocol error (-2).
    EXPECT_EQ(api.ResultCode(), -2);
    EXPECT_EQ(api.Token().size(), 12);  // the nonce of the failed request stays
    // Group list with broken parts: what can be read is read.
    api.SetToken("0123456789abcdef0123");
    s.Set(R"({"errcode":0,"data":{"sdwan_list":[{"sdwan_id":"1"}]}})");
    ASSERT_EQ(api.GetSdwanList(), 1);
    // group_list is text, port is not a number and client_info is an array. The call still
    // succeeds, leaving no groups, port 0 and an empty remark.
    s.Set(R"({"errcode":0,"data":{"group_list":"none","port":"x","client_info":[1]}})");
    EXPECT_EQ(api.GetGroupList(0), 1);
    EXPECT_EQ(api.GroupList().Count(), 0);
    EXPECT_EQ(api.SdwanList().At(0)->port, 0);
    EXPECT_TRUE(api.Remark().isEmpty());
}

TEST(WebApiCanned, CheckTokenTimeoutCountsAsValid) {
    CannedServer s;
    CWebApi api;
    api.SetHost(s.Url());
    api.SetCaFile(ZV_LAB_CERT);
    api.SetLogger([](const std::string &) {});
    api.SetToken("0123456789abcdef0123");
    s.Set(R"({"errcode":50011})", 4000);  // longer than connect (2000) + receive (1200) ms
    // A transport time-out is reported as kHttpErrTimeout, but CheckToken still returns 1. The
    // same 50011 reply without the delay returns 0.
    EXPECT_EQ(api.CheckToken(), 1);
    EXPECT_EQ(api.ResultCode(), kHttpErrTimeout);
    s.Set(R"({"errcode":50011})");
    EXPECT_EQ(api.CheckToken(), 0);
}

// A download whose server stops sending ends with a time-out once nothing arrived for the stall
// limit, and the partial file is the caller's to delete (the update code does): the update's wait
// window never hangs on a stalled location.
TEST(HttpDownload, StalledServerTimesOut) {
    // Raw socket in place of an HTTP server, so the reply can stop part-way. Port 0 in the zeroed
    // address lets the kernel pick a free port, which getsockname then reads back.
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al), 0);
    // Lets the server thread stop waiting as soon as Download has returned.
    std::atomic<bool> done{false};
    std::thread server([&] {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) return;
        char buf[2048];
        // The request is read and ignored; only its arrival matters.
        ssize_t n = recv(c, buf, sizeof buf, 0);
        (void)n;
        // Promises 100000 bytes but sends only a few, so the client keeps waiting for the rest.
        const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes";
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
        n = send(c, head, sizeof head - 1, MSG_NOSIGNAL);
        // Then nothing, until the client gave up (bounded: 25 s).
        for (int i = 0; i < 250 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(c);
    });
    char path[] = "/tmp/zvstall-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    CHttpClient http;
    // A one-second stall limit keeps the test short.
    http.SetDownloadStallSeconds(1);
    long status = 0;
    const auto start = std::chrono::steady_clock::now();
    const int rc = http.Download("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/p.deb", {}, path,
                                 nullptr, &status);
    const auto took = std::chrono::steady_clock::now() - start;
    // Set before join so the server thread leaves its wait loop and closes the connection.
    done = true;
    server.join();
    close(ls);
    unlink(path);
    EXPECT_EQ(rc, kHttpErrTimeout);
    // libcurl judges the speed over its last few seconds: a few seconds beyond the limit.
    EXPECT_LT(took, std::chrono::seconds(20));
}
