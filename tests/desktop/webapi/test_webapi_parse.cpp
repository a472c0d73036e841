// Reply parsing, signing and helper tables of the web API client (no network).
#include "CHttpClient.h"
#include "CWebApi.h"
#include "web_parse.h"
#include "zv_web_keys.h"

#include <QCryptographicHash>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace zvweb;

// The text before the first blank is split on dots and packed as major*1000000 + minor*1000 +
// build. For example, "3.6" gives 3006000. A component of 1000 or more, an overflow, or an empty
// leading part gives 0.
TEST(WebParse, RouterVersionTable) {
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"3.6.12 build-2207", 3006012},  // 1
        {"3.6.12", 3006012},             // 2
        {"", 0},                         // 3
        {"3.6", 3006000},                // 4: missing build number
        {"abc", 0},                      // 5
        {"99999999999.1.1", 0},          // 6: would overflow
        {"1.2.3000", 0},                 // 7: component out of range
        {" 3.6.12", 0},                  // 8: text up to the first blank is empty
        {"0.0.1", 1},                    // 9
    };
    for (auto &c : cases) EXPECT_EQ(RouterVersionNumber(c.text), c.want) << c.text;
}

// errcode may be a number or decimal text, and a negative number is accepted. Non-numeric text, a
// missing key, an array, or a value beyond int make ReadErrcode fail.
TEST(WebParse, ErrcodeTextOrNumber) {
    struct {
        const char *reply;
        bool ok;
        int code;
    } cases[] = {
        {R"({"errcode":0})", true, 0},           {R"({"errcode":"0"})", true, 0},
        {R"({"errcode":"50011"})", true, 50011}, {R"({"errcode":40003})", true, 40003},
        {R"({"errcode":"abc"})", false, 0},      {R"({"errmsg":"x"})", false, 0},
        {R"({"errcode":[0]})", false, 0},        {R"({"errcode":99999999999})", false, 0},
        {R"({"errcode":-3})", true, -3},
    };
    for (auto &c : cases) {
        Json::Value v;
        std::string err;
        ASSERT_TRUE(ParseReplyText(c.reply, false, &v, &err)) << c.reply;
        // Seeded so a successful read is seen to overwrite it.
        int code = 12345;
        EXPECT_EQ(ReadErrcode(v, &code), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(code, c.code) << c.reply;
        }
    }
}

TEST(WebParse, ReplyTextCutOnlyForPost) {
    Json::Value v;
    std::string err;
    const std::string text = R"({"errcode":0}<!-- cache 12 -->)";
    // With the second argument true (POST), text after the last closing brace is dropped; with
    // false (GET) the same text fails.
    EXPECT_TRUE(ParseReplyText(text, true, &v, &err));
    EXPECT_FALSE(ParseReplyText(text, false, &v, &err));
    EXPECT_FALSE(ParseReplyText("", false, &v, &err));
    EXPECT_FALSE(ParseReplyText("not json", true, &v, &err));
    // A leading UTF-8 byte-order mark and a trailing comma are both accepted.
    EXPECT_TRUE(ParseReplyText("\xEF\xBB\xBF{\"errcode\":0,}", false, &v, &err));  // BOM, trailing comma
    EXPECT_FALSE(ParseReplyText(std::string(100000, '['), false, &v, &err));       // nesting limit
}

// Entries keep their list position even when unreadable. For example, 7 and null still count,
// giving four networks. Numbers become text ids and digit text becomes a port; wrong types become
// empty text or 0.
TEST(WebParse, ListsReadTextOrNumbersAndSurviveWrongTypes) {
    Json::Value root;
    std::string err;
    ASSERT_TRUE(ParseReplyText(R"({"sdwan_list":[
        {"sdwan_id":1001,"sdwan_name":"总部","port":"8001","create_time":"2026"},
        {"sdwan_id":{"x":1},"sdwan_name":[1,2],"port":"80x1"},
        7, null],
      "os_list":[{"os_id":"5","os_name":"x"},{"os_id":"6","os_name":"香港"},{"os_name":""}]})",
                               false, &root, &err));
    InfoList<SdwanEntry> nets;
    ASSERT_TRUE(ParseSdwanList(root["sdwan_list"], &nets));
    ASSERT_EQ(nets.Count(), 4);
    EXPECT_EQ(nets.At(0)->sdwan_id, "1001");
    EXPECT_EQ(nets.At(0)->sdwan_name, QStringLiteral("总部"));
    EXPECT_EQ(nets.At(0)->port, 8001);
    EXPECT_EQ(nets.At(1)->sdwan_id, "");
    EXPECT_TRUE(nets.At(1)->sdwan_name.isEmpty());
    EXPECT_EQ(nets.At(1)->port, 0);
    // pos holds the entry's index in the list, and parsing leaves nothing selected.
    EXPECT_EQ(nets.At(3)->pos, 3);
    EXPECT_EQ(nets.Sel(), -1);

    InfoList<OsEntry> lines;
    ASSERT_TRUE(ParseOsList(root["os_list"], &lines));
    ASSERT_EQ(lines.Count(), 3);
    // An empty or one-character os_name becomes the same fixed default name, while a two-character
    // name is kept.
    EXPECT_EQ(lines.At(0)->os_name, QStringLiteral("加速测试"));
    EXPECT_EQ(lines.At(0)->bandwidth, QStringLiteral("--"));
    EXPECT_EQ(lines.At(1)->os_name, QStringLiteral("香港"));
    EXPECT_EQ(lines.At(2)->os_name, QStringLiteral("加速测试"));

    // Not an array: the list is cleared and parsing reports failure.
    nets.Select(1);
    EXPECT_FALSE(ParseSdwanList(Json::Value("x"), &nets));
    EXPECT_EQ(nets.Count(), 0);
    EXPECT_EQ(nets.Sel(), -1);
}

TEST(WebParse, NonUtf8NamesBecomeReplacementCharacters) {
    Json::Value root;
    std::string err;
    std::string text =
        "{\"data\":[{\"member_remark\":\"a\xff\xfe"
        "b\",\"router_version\":\"3.6.12\"}]}";
    ASSERT_TRUE(ParseReplyText(text, false, &root, &err));
    InfoList<MemberEntry> m;
    // Invalid UTF-8 bytes become U+FFFD instead of dropping the name, and the version text is
    // still packed.
    ASSERT_TRUE(ParseMemberList(root["data"], &m));
    ASSERT_EQ(m.Count(), 1);
    EXPECT_TRUE(m.At(0)->member_remark.startsWith('a'));
    EXPECT_TRUE(m.At(0)->member_remark.contains(QChar(0xFFFD)));
    EXPECT_EQ(m.At(0)->router_version, 3006012);
}

// Converts the HTTP date form to UTC seconds. An unknown month, missing time, empty text or an
// impossible day fails.
TEST(WebParse, HttpDateTable) {
    struct {
        const char *text;
        bool ok;
        int64_t utc;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Sun, 13 Dec 2026 19:53:58 GMT", true, 1797191638},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov", false, 0},
        {"", false, 0},
        {"Sun, 99 Nov 1994 08:49:37 GMT", false, 0},
    };
    for (auto &c : cases) {
        // Seeded so a success is seen to write the value.
        int64_t t = -1;
        EXPECT_EQ(ParseHttpDate(c.text, &t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.utc) << c.text;
        }
    }
}

// The signature is the lowercase hex MD5 of signing_text followed by the nonce rearranged by perm.
// With the reversed permutation, "abcdefgh0123" becomes "3210hgfedcba", which is appended to the
// text.
TEST(WebSigning, SignatureIsMd5OfTextAndRearrangedNonce) {
    SigningKeys k;
    k.signing_text = "ABCDEFGHIJKLMNOPQRSTU";
    k.perm = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    std::string nonce = "abcdefgh0123";
    QByteArray want =
        QCryptographicHash::hash("ABCDEFGHIJKLMNOPQRSTU3210hgfedcba", QCryptographicHash::Md5).toHex();
    EXPECT_EQ(sign_nonce(k, nonce), want.toStdString());
    // Same nonce, built-in keys: differs from the reversed permutation and is 32 lowercase hex digits.
    std::string s = sign_nonce(signing_keys(), nonce);
    EXPECT_EQ(s.size(), 32u);
    EXPECT_NE(s, want.toStdString());
    // An empty nonce, 11 or 13 characters, uppercase, 'y' or '-' each give an empty signature.
    for (const char *bad :
         {"", "abcdefgh012", "abcdefgh0123x", "abcdefgh012y", "ABCDEFGH0123", "abcdefgh01-3"})
        EXPECT_EQ(sign_nonce(k, bad), "") << bad;
}

// The document needs a web_api_signing section. A too-short signing_text, a repeated index, an
// index beyond 11, or a permutation that is not twelve entries is rejected, and err is filled on
// every failure.
TEST(WebSigning, KeysDocumentValidation) {
    struct {
        const char *doc;
        bool ok;
    } cases[] = {
        {R"({"web_api_signing":{"signing_text":"ABCDEFGHIJKLMNOPQRSTU","nonce_permutation":[0,1,2,3,4,5,6,7,8,9,10,11]}})",
         true},
        {R"({"web_api_signing":{"signing_text":"short","nonce_permutation":[0,1,2,3,4,5,6,7,8,9,10,11]}})",
         false},
        {R"({"web_api_signing":{"signing_text":"ABCDEFGHIJKLMNOPQRSTU","nonce_permutation":[0,0,2,3,4,5,6,7,8,9,10,11]}})",
         false},
        {R"({"web_api_signing":{"signing_text":"ABCDEFGHIJKLMNOPQRSTU","nonce_permutation":[0,1,2,3,4,5,6,7,8,9,10,12]}})",
         false},
        {R"({"web_api_signing":{"signing_text":"ABCDEFGHIJKLMNOPQRSTU","nonce_permutation":[0,1]}})", false},
        {R"({"other":1})", false},
        {"not json", false},
    };
    for (auto &c : cases) {
        SigningKeys k;
        std::string err;
        EXPECT_EQ(parse_signing_keys(c.doc, &k, &err), c.ok) << c.doc;
        if (!c.ok) {
            EXPECT_FALSE(err.empty());
        }
    }
    // The project's constants document itself parses to the built-in values.
    std::ifstream f(ZV_PROTOCOL_JSON);
    // Checked only when the project document is present; otherwise the comparison is skipped.
    if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        SigningKeys k;
        std::string err;
        ASSERT_TRUE(parse_signing_keys(ss.str(), &k, &err)) << err;
        EXPECT_EQ(k.signing_text, signing_keys().signing_text);
        EXPECT_EQ(k.perm, signing_keys().perm);
    }
}

// The id is stable for the same machine id and is 36 lowercase hex characters. It does not contain
// the raw machine id and changes when the machine id changes.
TEST(WebDeviceId, DerivedFromMachineIdNotSentRaw) {
    char path[] = "/tmp/zvweb-mid-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "4c4c4544003957108052b4c04f384d32\n";
    std::string a = CWebApi::MakeDeviceIdFrom(path);
    std::string b = CWebApi::MakeDeviceIdFrom(path);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a.find("4c4c4544"), std::string::npos);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Opening again truncates the file, so only the new id is read.
    std::ofstream(path) << "0000000000000000000000000000000a\n";
    EXPECT_NE(CWebApi::MakeDeviceIdFrom(path), a);
    unlink(path);
    // A missing file gives a fixed 32-character fallback.
    EXPECT_EQ(CWebApi::MakeDeviceIdFrom("/nonexistent/machine-id"), "0000000102030405060708090a0b0c0d");
    EXPECT_EQ(CWebApi::MakeDeviceId().size(), 36u);
}

TEST(WebLog, MaskedAndLogSafe) {
    // An 11-digit number keeps its first three and last two digits; a five-character one is fully
    // starred.
    EXPECT_EQ(Masked("13800000001"), "138******01");
    EXPECT_EQ(Masked("12345"), "*****");
    // Control and non-ASCII bytes are written as \x escapes. Past the limit, text is cut and the
    // full byte count appended.
    EXPECT_EQ(LogSafe("a\nb\xff"), "a\\x0ab\\xff");
    EXPECT_EQ(LogSafe(std::string(600, 'x'), 10), "xxxxxxxxxx...(600 bytes)");
}

// Malformed or unsupported URLs map to kHttpErrBadUrl; resolve, connect and receive failures map
// to kHttpErrNoServer. A time-out maps to kHttpErrTimeout, and TLS failures map to kHttpErrFailed.
TEST(WebTransport, CurlErrorMapping) {
    struct {
        int curl;
        int want;
    } cases[] = {
        {CURLE_OK, 0},
        {CURLE_URL_MALFORMAT, kHttpErrBadUrl},
        {CURLE_UNSUPPORTED_PROTOCOL, kHttpErrBadUrl},
        {CURLE_COULDNT_RESOLVE_HOST, kHttpErrNoServer},
        {CURLE_COULDNT_CONNECT, kHttpErrNoServer},
        {CURLE_RECV_ERROR, kHttpErrNoServer},
        {CURLE_OPERATION_TIMEDOUT, kHttpErrTimeout},
        {CURLE_PEER_FAILED_VERIFICATION, kHttpErrFailed},
        {CURLE_SSL_CONNECT_ERROR, kHttpErrFailed},
    };
    for (auto &c : cases) EXPECT_EQ(CHttpClient::MapCurlError(c.curl), c.want) << c.curl;
}

// Without a token, or with an index into an empty list, each call returns 0 without contacting the
// host and leaves ResultCode at 0.
TEST(WebApiPreconditions, NoRequestWithoutTokenOrValidIndex) {
    CWebApi api;
    api.SetHost("https://127.0.0.1:9");  // nothing is sent in these cases
    api.SetLogger([](const std::string &) {});
    EXPECT_EQ(api.CheckToken(), 0);
    EXPECT_EQ(api.ResultCode(), 0);
    EXPECT_EQ(api.GetSdwanList(), 0);
    EXPECT_EQ(api.RefreshToken(), 0);
    EXPECT_EQ(api.GetGroupList(0), 0);
    EXPECT_EQ(api.GetOsInfo(0), 0);
    EXPECT_EQ(api.GetGroupInfo(0), 0);
    api.SetToken("abcdefghijklmnop");
    // A five-character number is refused before sending, and the token stays as set.
    EXPECT_EQ(api.LoginRestore("12345", true), 0);  // five characters: nothing sent
    EXPECT_EQ(api.Token(), QStringLiteral("abcdefghijklmnop"));
    EXPECT_EQ(api.ResultCode(), 0);
}
