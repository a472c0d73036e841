// The control protocol without a service: framing of a byte stream, the checks of every
// request, and the client against a peer played by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "zv_ctl.h"

namespace {

// Forty characters: eight leading characters, then 32 hexadecimal digits. kKey + 8 points at the
// hexadecimal part, which the tests search for in error texts, where it must never appear.
const char kKey[] = "ABCDEFGH0123456789abcdef0123456789ABCDEF";

// Encodes n as four bytes, most significant first. This is the length word that starts each frame;
// be32(10) gives the bytes 00 00 00 0A.
std::string be32(uint32_t n) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(n >> 24);
    s[1] = static_cast<char>(n >> 16);
    s[2] = static_cast<char>(n >> 8);
    s[3] = static_cast<char>(n);
    return s;
}
// Wraps body into one frame: its big-endian byte count, then the body itself. For example,
// frame("{}") gives 00 00 00 02 followed by the two braces.
std::string frame(const std::string &body) {
    return be32(static_cast<uint32_t>(body.size())) + body;
}

// ---- framing ----

struct FrameCase {
    const char *name;
    std::string bytes;
    // 1 means an object was taken, 0 means more bytes are needed, and -1 means the stream is
    // refused, with a reason in the error text.
    int result;  // of the first zvctl_frame_take
    // Text the error must contain; it is searched only when the result is -1.
    const char *err_part;
};

TEST(CtlFrame, TakeTable) {
    // The "oversized" row carries only the length word, yet expects -1, so a length above
    // ZVCTL_FRAME_MAX is refused without waiting for the body. Trailing blanks after the object
    // pass, but a second value does not. The "NUL inside" body is built with an explicit length of
    // 11 so that the zero byte stays in it instead of ending the literal.
    const FrameCase cases[] = {
        {"good", frame(R"({"a":1})"), 1, ""},
        {"good with trailing blanks", frame("{\"a\":1} \n"), 1, ""},
        {"length word only partly", std::string("\0\0", 2), 0, ""},
        {"body not complete yet", be32(10) + "{\"a\"", 0, ""},
        {"zero length", be32(0), -1, "empty"},
        {"oversized, refused before its body", be32(ZVCTL_FRAME_MAX + 1), -1, "longer"},
        {"huge length", be32(0xffffffffu) + "{}", -1, "longer"},
        {"array", frame("[1,2]"), -1, "not a JSON object"},
        {"number", frame("42"), -1, "not a JSON object"},
        {"string", frame("\"x\""), -1, "not a JSON object"},
        {"garbage", frame("\x01\x02garbage"), -1, "not"},
        {"two values", frame("{}{}"), -1, "not valid JSON"},
        {"unterminated object", frame("{\"a\":"), -1, "not valid JSON"},
        {"NUL inside", frame(std::string("{\"a\":\"x\0y\"}", 11)), -1, "UTF-8"},
        {"bad UTF-8", frame("{\"a\":\"\xc3\x28\"}"), -1, "UTF-8"},
        {"overlong UTF-8", frame("{\"a\":\"\xc0\xaf\"}"), -1, "UTF-8"},
        {"good UTF-8", frame("{\"a\":\"\xe7\xba\xbf\"}"), 1, ""},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy is needed because zvctl_frame_take removes what it consumes from the buffer it is
        // given.
        std::string buf = c.bytes;
        cJSON *obj = nullptr;
        std::string err;
        int r = zvctl_frame_take(&buf, &obj, &err);
        EXPECT_EQ(r, c.result);
        // A taken frame is removed from the buffer, and each good row holds exactly one frame, so
        // nothing may remain.
        if (r == 1) {
            EXPECT_TRUE(cJSON_IsObject(obj));
            EXPECT_TRUE(buf.empty());
        }
        if (r == -1) {
            EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
        }
        // cJSON_Delete accepts a null pointer, so rows that produced no object need no separate
        // branch.
        cJSON_Delete(obj);
    }
}

// Feeds the stream one byte at a time. A partial length word or partial body must give 0, never
// -1, and three frames sent back to back must come out one by one.
TEST(CtlFrame, ByteByByteAndBackToBack) {
    std::string stream = frame(R"({"n":1})") + frame(R"({"n":2})") + frame(R"({"n":3})");
    std::string buf;
    std::string err;
    int seen = 0;
    for (char ch : stream) {
        buf += ch;
        cJSON *obj = nullptr;
        int r = zvctl_frame_take(&buf, &obj, &err);
        ASSERT_GE(r, 0) << err;
        if (r == 1) {
            ++seen;
            // The value of n equals the running count, so the frames must come out in the order
            // they were sent: 1, 2, 3.
            EXPECT_EQ(cJSON_GetObjectItem(obj, "n")->valueint, seen);
            cJSON_Delete(obj);
        }
    }
    EXPECT_EQ(seen, 3);
    // After the third frame the buffer is empty, so the stream may end here without error.
    EXPECT_EQ(zvctl_frame_eof(buf, &err), 0);
    // A stream that ends inside a frame is truncated.
    buf = frame(R"({"n":1})").substr(0, 7);
    cJSON *obj = nullptr;
    EXPECT_EQ(zvctl_frame_take(&buf, &obj, &err), 0);
    EXPECT_EQ(zvctl_frame_eof(buf, &err), -1);
    EXPECT_NE(err.find("inside a frame"), std::string::npos);
}

// An empty body and a body of ZVCTL_FRAME_MAX + 1 bytes are both refused and leave out unchanged.
// A body of exactly ZVCTL_FRAME_MAX bytes is still framed.
TEST(CtlFrame, PutLimits) {
    std::string out;
    EXPECT_EQ(zvctl_frame_put("", 0, &out), -1);
    std::string big(ZVCTL_FRAME_MAX + 1, ' ');
    EXPECT_EQ(zvctl_frame_put(big.data(), big.size(), &out), -1);
    EXPECT_TRUE(out.empty());
    big.resize(ZVCTL_FRAME_MAX);
    ASSERT_EQ(zvctl_frame_put(big.data(), big.size(), &out), 0);
    // The expected length word 00 01 00 00 pins ZVCTL_FRAME_MAX at 65536.
    EXPECT_EQ(out.substr(0, 4), std::string("\0\1\0\0", 4));
    EXPECT_EQ(out.size(), 4u + ZVCTL_FRAME_MAX);
}

// ---- requests ----

struct ReqCase {
    const char *name;
    std::string json;
    bool ok;
    const char *err_part;  // in the error text
};

// Builds a start request with version 1 and id 7. The fields follow a comma, so an empty argument
// would make invalid JSON and stop the loop at its parse assertion.
std::string start_json(const std::string &fields) {
    return std::string(R"({"v":1,"id":7,"op":"start",)") + fields + "}";
}

TEST(CtlRequest, ValidationTable) {
    // The key field as JSON text, reused by the start rows.
    const std::string key = std::string("\"key\":\"") + kKey + "\"";
    // The smallest accepted sdwan start; some rows append an adapter to it.
    const std::string good = R"("engine":"sdwan",)" + key + R"(,"center":"127.0.0.1","port":8001)";
    // Covers each op and each field's type and range. For example, id 4294967296 (2^32) is
    // refused, while uid 4294967295 (2^32 - 1) passes. A center of up to four characters,
    // including an empty one, passes, but a saas start may not name an adapter.
    const ReqCase cases[] = {
        {"hello", R"({"v":1,"id":1,"op":"hello"})", true, ""},
        {"state", R"({"v":1,"id":1,"op":"state"})", true, ""},
        {"adapters", R"({"v":1,"id":1,"op":"adapters"})", true, ""},
        {"subscribe", R"({"v":1,"id":1,"op":"subscribe"})", true, ""},
        {"id missing", R"({"v":1,"op":"hello"})", false, "\"id\""},
        {"id a string", R"({"v":1,"id":"1","op":"hello"})", false, "\"id\""},
        {"id negative", R"({"v":1,"id":-1,"op":"hello"})", false, "\"id\""},
        {"id fraction", R"({"v":1,"id":1.5,"op":"hello"})", false, "\"id\""},
        {"id above u32", R"({"v":1,"id":4294967296,"op":"hello"})", false, "\"id\""},
        {"v missing", R"({"id":1,"op":"hello"})", false, "\"v\""},
        {"v 2", R"({"v":2,"id":1,"op":"hello"})", false, "version 2"},
        {"op missing", R"({"v":1,"id":1})", false, "\"op\""},
        {"op a number", R"({"v":1,"id":1,"op":3})", false, "\"op\""},
        {"op unknown", R"({"v":1,"id":1,"op":"reboot"})", false, "unknown op \"reboot\""},
        {"start good", start_json(good), true, ""},
        {"start good saas",
         start_json(R"("engine":"saas",)" + key + R"(,"center":"center.example","port":0)"), true, ""},
        {"start good adapter", start_json(good + R"(,"adapter":"zvtun0")"), true, ""},
        {"start engine missing", start_json(key + R"(,"center":"127.0.0.1","port":1)"), false, "\"engine\""},
        {"start engine bad", start_json(R"("engine":"wan",)" + key + R"(,"center":"127.0.0.1","port":1)"),
         false, "\"sdwan\" or \"saas\""},
        {"start engine number", start_json(R"("engine":1,)" + key + R"(,"center":"127.0.0.1","port":1)"),
         false, "\"engine\""},
        {"start key missing", start_json(R"("engine":"sdwan","center":"127.0.0.1","port":1)"), false,
         "\"key\""},
        {"start key number", start_json(R"("engine":"sdwan","key":5,"center":"127.0.0.1","port":1)"), false,
         "\"key\""},
        {"start center missing", start_json(R"("engine":"sdwan",)" + key + R"(,"port":1)"), false,
         "\"center\""},
        // 4 characters or fewer: the engine's built-in center (the desktop passes "12")
        {"start center short", start_json(R"("engine":"sdwan",)" + key + R"(,"center":"12","port":1)"), true,
         ""},
        {"start center empty", start_json(R"("engine":"saas",)" + key + R"(,"center":"","port":0)"), true,
         ""},
        {"start center odd chars",
         start_json(R"("engine":"sdwan",)" + key + R"(,"center":"a b;c/d","port":1)"), false, "\"center\""},
        {"start port missing", start_json(R"("engine":"sdwan",)" + key + R"(,"center":"127.0.0.1")"), false,
         "\"port\""},
        {"start port too big",
         start_json(R"("engine":"sdwan",)" + key + R"(,"center":"127.0.0.1","port":65536)"), false,
         "\"port\""},
        {"start port a string",
         start_json(R"("engine":"sdwan",)" + key + R"(,"center":"127.0.0.1","port":"80")"), false,
         "\"port\""},
        {"start adapter too long", start_json(good + R"(,"adapter":"abcdefghijklmnop")"), false,
         "\"adapter\""},
        {"start adapter slash", start_json(good + R"(,"adapter":"a/b")"), false, "\"adapter\""},
        {"start adapter number", start_json(good + R"(,"adapter":3)"), false, "\"adapter\""},
        {"start adapter for saas",
         start_json(R"("engine":"saas",)" + key + R"(,"center":"127.0.0.1","port":1,"adapter":"tun9")"),
         false, "sdwan engine only"},
        {"stop good", R"({"v":1,"id":1,"op":"stop","engine":"saas"})", true, ""},
        {"stop engine missing", R"({"v":1,"id":1,"op":"stop"})", false, "\"engine\""},
        {"stop engine bad", R"({"v":1,"id":1,"op":"stop","engine":"SDWAN"})", false, "\"engine\""},
        {"node good", R"({"v":1,"id":1,"op":"node","uid":4294967295})", true, ""},
        {"node uid missing", R"({"v":1,"id":1,"op":"node"})", false, "\"uid\""},
        {"node uid string", R"({"v":1,"id":1,"op":"node","uid":"5"})", false, "\"uid\""},
        {"node uid negative", R"({"v":1,"id":1,"op":"node","uid":-5})", false, "\"uid\""},
    };
    for (const ReqCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row must be valid JSON; only the request checks are under test.
        cJSON *obj = cJSON_Parse(c.json.c_str());
        ASSERT_NE(obj, nullptr) << c.json;
        zvctl_request_t req;
        std::string err;
        int r = zvctl_request_parse(obj, &req, &err);
        EXPECT_EQ(r, c.ok ? 0 : -1) << err;
        if (!c.ok) {
            EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
            // Whatever field a refusal names, the 32 hexadecimal digits of kKey may not appear in
            // its text.
            EXPECT_EQ(err.find(kKey + 8), std::string::npos) << err;
        }
        cJSON_Delete(obj);
    }
}

TEST(CtlRequest, StartFieldsAndKeyNeverInErrors) {
    cJSON *obj = cJSON_Parse((std::string(R"({"v":1,"id":99,"op":"start","engine":"sdwan","key":")") + kKey +
                              R"(","center":"10.1.2.3:x","port":8001,"adapter":"zv0"})")
                                 .c_str());
    zvctl_request_t req;
    std::string err;
    ASSERT_EQ(zvctl_request_parse(obj, &req, &err), 0) << err;
    // The object is freed before the fields are read, so the request has to hold its own copies of
    // the strings.
    cJSON_Delete(obj);
    EXPECT_EQ(req.id, 99u);
    EXPECT_EQ(req.engine, ZVCTL_ENGINE_SDWAN);
    EXPECT_STREQ(req.key, kKey);
    // A center with a colon and letters passes, while "a b;c/d" in the table is refused.
    EXPECT_STREQ(req.center, "10.1.2.3:x");
    EXPECT_EQ(req.port, 8001);
    EXPECT_STREQ(req.adapter, "zv0");
    // Clears the stored key; afterwards its first byte reads zero.
    zvctl_request_wipe(&req);
    EXPECT_EQ(req.key[0], '\0');

    // Bad keys: the reason gives the length, never the text.
    const std::string hex = kKey + 8;
    // The keys of 39 and 41 characters test the length. A 'g' among the digits and a blank in the
    // leading eight test the characters. The empty key tests the lower end.
    const std::string bad_keys[] = {
        std::string(kKey).substr(0, 39),  // one digit short (the core would end the process)
        std::string(kKey) + "0",          // one too many
        std::string("ABCDEFGH") + "0123456789abcdef0123456789ABCDEg",  // not hexadecimal
        std::string("ABC EFGH") + hex,                                 // blank in the leading part
        "",
    };
    for (const std::string &k : bad_keys) {
        SCOPED_TRACE(k.size());
        // A fresh object is built for each key, with every other start field valid, so the key is
        // the only reason for refusal.
        obj = cJSON_Parse(R"({"v":1,"id":5,"op":"start","engine":"sdwan","center":"127.0.0.1","port":1})");
        cJSON_AddStringToObject(obj, "key", k.c_str());
        ASSERT_EQ(zvctl_request_parse(obj, &req, &err), -1);
        // The id is filled in even when the parse fails, so an error reply can carry it.
        EXPECT_EQ(req.id, 5u);
        EXPECT_NE(err.find("32 hexadecimal"), std::string::npos) << err;
        // substr throws std::out_of_range when its start lies past the end, and this guard keeps
        // the empty key away from it. For the longer keys, the 16 characters from position 8 must
        // not show.
        if (k.size() > 8) {
            EXPECT_EQ(err.find(k.substr(8, 16)), std::string::npos) << err;
        }
        // A refused key leaves nothing behind in the request.
        EXPECT_EQ(req.key[0], '\0');
        cJSON_Delete(obj);
    }
    // The mask keeps four characters from position 8 and the total length; for kKey that is "0123"
    // and 40.
    EXPECT_EQ(zvctl_key_masked(kKey), "0123... (40 characters)");
}

// The ops beyond the engines: every field of adapter_delete, saas_list and divert is bounded,
// and what passes lands in the request as the service uses it.
TEST(CtlRequest, DutyOpsTable) {
    struct DutyCase {
        const char *name;
        std::string fields;    // after "op"
        // When it is null the request must be accepted. Otherwise parsing must fail with this text
        // in the error.
        const char *err_part;  // null: accepted
    };
    // adapter_delete names stop at 15 characters and refuse empty, ".", "..", slash, blank, colon
    // and non-ASCII. sep must be a single ASCII character. ifindex accepts 1 through 2147483647
    // (2^31 - 1). Addresses must be dotted IPv4 other than 0.0.0.0. A ping timeout of 0 or 10001
    // is refused.
    const DutyCase cases[] = {
        {"delete good", R"("op":"adapter_delete","name":"zv_tun-0.1")", nullptr},
        {"delete 15 characters", R"("op":"adapter_delete","name":"abcdefghijklmno")", nullptr},
        {"delete name missing", R"("op":"adapter_delete")", "missing field \"name\""},
        {"delete name 16 characters", R"("op":"adapter_delete","name":"abcdefghijklmnop")", "\"name\""},
        {"delete name empty", R"("op":"adapter_delete","name":"")", "\"name\""},
        {"delete name dot", R"("op":"adapter_delete","name":".")", "\"name\""},
        {"delete name dotdot", R"("op":"adapter_delete","name":"..")", "\"name\""},
        {"delete name slash", R"("op":"adapter_delete","name":"../x")", "\"name\""},
        {"delete name blank", R"("op":"adapter_delete","name":"tun 0")", "\"name\""},
        {"delete name colon", R"("op":"adapter_delete","name":"eth0:1")", "\"name\""},
        {"delete name non-ASCII", R"("op":"adapter_delete","name":"tün0")", "\"name\""},
        {"delete name a number", R"("op":"adapter_delete","name":0)", "\"name\""},
        {"list dest", R"("op":"saas_list","name":"dest","sep":"\n")", nullptr},
        {"list domain", R"("op":"saas_list","name":"domain","sep":",")", nullptr},
        {"list black", R"("op":"saas_list","name":"black","sep":"\n")", nullptr},
        {"list name missing", R"("op":"saas_list","sep":",")", "missing field \"name\""},
        {"list name unknown", R"("op":"saas_list","name":"other","sep":",")", "\"name\" must be"},
        {"list name case", R"("op":"saas_list","name":"DEST","sep":",")", "\"name\" must be"},
        {"list sep missing", R"("op":"saas_list","name":"dest")", "missing field \"sep\""},
        {"list sep two", R"("op":"saas_list","name":"dest","sep":",,")", "\"sep\""},
        {"list sep empty", R"("op":"saas_list","name":"dest","sep":"")", "\"sep\""},
        {"list sep non-ASCII", R"("op":"saas_list","name":"dest","sep":"é")", "\"sep\""},
        {"list sep a number", R"("op":"saas_list","name":"dest","sep":44)", "\"sep\""},
        {"divert start", R"("op":"divert","action":"start","ifindex":2,"addr":"192.168.1.10")", nullptr},
        {"divert start top index", R"("op":"divert","action":"start","ifindex":2147483647,"addr":"10.0.0.1")",
         nullptr},
        {"divert load", R"("op":"divert","action":"load","custom":true)", nullptr},
        {"divert active", R"("op":"divert","action":"active","active":false)", nullptr},
        {"divert stop", R"("op":"divert","action":"stop")", nullptr},
        {"divert action missing", R"("op":"divert")", "missing field \"action\""},
        {"divert action unknown", R"("op":"divert","action":"pause")", "\"action\" must be"},
        {"divert start index 0", R"("op":"divert","action":"start","ifindex":0,"addr":"10.0.0.1")",
         "\"ifindex\""},
        {"divert start index negative", R"("op":"divert","action":"start","ifindex":-3,"addr":"10.0.0.1")",
         "\"ifindex\""},
        {"divert start index too big",
         R"("op":"divert","action":"start","ifindex":2147483648,"addr":"10.0.0.1")", "\"ifindex\""},
        {"divert start index missing", R"("op":"divert","action":"start","addr":"10.0.0.1")",
         "missing field \"ifindex\""},
        {"divert start addr missing", R"("op":"divert","action":"start","ifindex":2)",
         "missing field \"addr\""},
        {"divert start addr zero", R"("op":"divert","action":"start","ifindex":2,"addr":"0.0.0.0")",
         "\"addr\""},
        {"ping", R"("op":"ping","addr":"10.1.2.3","timeout":4000)", nullptr},
        {"ping longest wait", R"("op":"ping","addr":"10.1.2.3","timeout":10000)", nullptr},
        {"ping addr missing", R"("op":"ping","timeout":4000)", "missing field \"addr\""},
        {"ping addr a name", R"("op":"ping","addr":"host.example","timeout":4000)", "\"addr\""},
        {"ping addr zero", R"("op":"ping","addr":"0.0.0.0","timeout":4000)", "\"addr\""},
        {"ping timeout missing", R"("op":"ping","addr":"10.1.2.3")", "missing field \"timeout\""},
        {"ping timeout 0", R"("op":"ping","addr":"10.1.2.3","timeout":0)", "\"timeout\""},
        {"ping timeout too long", R"("op":"ping","addr":"10.1.2.3","timeout":10001)", "\"timeout\""},
        {"ifstats", R"("op":"ifstats","ifindex":1)", nullptr},
        {"ifstats index 0", R"("op":"ifstats","ifindex":0)", "\"ifindex\""},
        {"ifstats index missing", R"("op":"ifstats")", "missing field \"ifindex\""},
        {"saas counters", R"("op":"saas_counters")", nullptr},
        {"divert start addr bad", R"("op":"divert","action":"start","ifindex":2,"addr":"10.0.0.256")",
         "\"addr\""},
        {"divert start addr IPv6", R"("op":"divert","action":"start","ifindex":2,"addr":"::1")", "\"addr\""},
        {"divert start addr a number", R"("op":"divert","action":"start","ifindex":2,"addr":167772161)",
         "\"addr\""},
        {"divert load custom missing", R"("op":"divert","action":"load")", "missing field \"custom\""},
        {"divert load custom a number", R"("op":"divert","action":"load","custom":1)", "\"custom\""},
        {"divert active missing", R"("op":"divert","action":"active")", "missing field \"active\""},
        {"divert active a string", R"("op":"divert","action":"active","active":"true")", "\"active\""},
    };
    for (const DutyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row becomes a full request with version 1 and id 3.
        const std::string json = R"({"v":1,"id":3,)" + c.fields + "}";
        cJSON *obj = cJSON_Parse(json.c_str());
        ASSERT_NE(obj, nullptr) << json;
        zvctl_request_t req;
        std::string err;
        int r = zvctl_request_parse(obj, &req, &err);
        // The object is freed at once; the checks below read only r, err and req.id.
        cJSON_Delete(obj);
        if (!c.err_part) {
            EXPECT_EQ(r, 0) << err;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(req.id, 3u);  // the error reply can name the request
            EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
        }
    }

    // What the service acts on.
    struct Parsed {
        const char *json;
        // The request as the service should see it.
        zvctl_request_t want;
    };
    // These start value-initialised, so every field is zero. The loop compares all of name, sep,
    // action, ifindex, addr, custom and active, so parsing must leave the fields an op does not
    // use at those same zero values.
    zvctl_request_t del{}, list{}, start{}, load{}, active{};
    del.op = ZVCTL_OP_ADAPTER_DELETE;
    snprintf(del.name, sizeof del.name, "%s", "zvtun0");
    list.op = ZVCTL_OP_SAAS_LIST;
    snprintf(list.name, sizeof list.name, "%s", "domainex");
    list.sep = ',';
    start.op = ZVCTL_OP_DIVERT;
    start.action = ZVCTL_DIVERT_START;
    start.ifindex = 7;
    start.addr = htonl(0xc0a8010a);
    load.op = ZVCTL_OP_DIVERT;
    load.action = ZVCTL_DIVERT_LOAD;
    load.custom = true;
    active.op = ZVCTL_OP_DIVERT;
    active.action = ZVCTL_DIVERT_ACTIVE;
    active.active = true;
    const Parsed parsed[] = {
        {R"({"v":1,"id":0,"op":"adapter_delete","name":"zvtun0"})", del},
        {R"({"v":1,"id":0,"op":"saas_list","name":"domainex","sep":","})", list},
        {R"({"v":1,"id":0,"op":"divert","action":"start","ifindex":7,"addr":"192.168.1.10"})", start},
        {R"({"v":1,"id":0,"op":"divert","action":"load","custom":true})", load},
        {R"({"v":1,"id":0,"op":"divert","action":"active","active":true})", active},
    };
    for (const Parsed &p : parsed) {
        SCOPED_TRACE(p.json);
        cJSON *obj = cJSON_Parse(p.json);
        zvctl_request_t req;
        std::string err;
        ASSERT_EQ(zvctl_request_parse(obj, &req, &err), 0) << err;
        cJSON_Delete(obj);
        EXPECT_EQ(req.op, p.want.op);
        EXPECT_STREQ(req.name, p.want.name);
        EXPECT_EQ(req.sep, p.want.sep);
        EXPECT_EQ(req.action, p.want.action);
        EXPECT_EQ(req.ifindex, p.want.ifindex);
        EXPECT_EQ(req.addr, p.want.addr);
        EXPECT_EQ(req.custom, p.want.custom);
        EXPECT_EQ(req.active, p.want.active);
    }
}

// ---- client ----

// The client against a peer on a socket pair: events that arrive before the reply are kept
// in order, a stale reply is skipped, and a peer that hangs up mid-frame is an error.
TEST(CtlClient, RequestKeepsEventsAndSkipsStaleReplies) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The client is built by hand around one end of a socket pair rather than through
    // zvctl_connect, with request ids starting at 1, and is handed to zvctl_close at the end.
    zvctl_client_t *c = new zvctl_client_t;
    c->fd = sv[0];
    c->next_id = 1;
    std::thread peer([fd = sv[1]] {
        std::string buf;
        char chunk[4096];
        cJSON *req = nullptr;
        std::string err;
        // Reads until take reports a whole frame. A read of 0 or an error ends the thread without
        // answering.
        while (zvctl_frame_take(&buf, &req, &err) == 0) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
        }
        int id = cJSON_GetObjectItem(req, "id")->valueint;
        // The client was given only "op". The reply is ok only if the client added "v":1 itself,
        // and echoing the id checks that the client numbered the request.
        bool v1 = cJSON_GetObjectItem(req, "v")->valueint == 1;
        cJSON_Delete(req);
        // The peer sends, in order: an event, a reply with an id the client never used, a second
        // event, the real reply, an event with code 101, and a length word claiming 100 bytes
        // followed by only 3. Then it closes the socket.
        std::string out =
            frame(R"({"ev":4,"engine":"sdwan","text":"one"})") + frame(R"({"id":12345,"ok":true})") +
            frame(R"({"ev":4,"engine":"sdwan","text":"two"})") +
            frame("{\"id\":" + std::to_string(id) + ",\"ok\":" + (v1 ? "true" : "false") + "}") +
            frame(R"({"ev":101,"engine":"sdwan"})") + be32(100) + "{\"tr";
        // The pair is local and the data is small, so a single write is expected to take it all.
        ssize_t w = write(fd, out.data(), out.size());
        (void)w;
        close(fd);
    });
    cJSON *req = cJSON_CreateObject();
    cJSON_AddStringToObject(req, "op", "hello");
    cJSON *reply = nullptr;
    std::string err;
    // Returns 0 only on the reply whose id matches. The stale reply must be dropped, and the
    // events on either side of it kept for later reads.
    ASSERT_EQ(zvctl_request(c, req, &reply, 5000, &err), 0) << err;
    cJSON_Delete(req);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(reply, "ok")));
    cJSON_Delete(reply);
    // The two texts come first, then a null that stands for the event with code 101, which has no
    // text field.
    const char *expect[] = {"one", "two", nullptr};
    for (const char *text : expect) {
        cJSON *ev = nullptr;
        ASSERT_EQ(zvctl_read_event(c, &ev, 5000, &err), 1) << err;
        if (text)
            EXPECT_STREQ(cJSON_GetObjectItem(ev, "text")->valuestring, text);
        else
            EXPECT_EQ(cJSON_GetObjectItem(ev, "ev")->valueint, 101);
        cJSON_Delete(ev);
    }
    cJSON *ev = nullptr;
    // Only the cut frame remains and the peer has closed, so the read ends in an error rather than
    // a timeout.
    EXPECT_EQ(zvctl_read_event(c, &ev, 5000, &err), -1);
    // The thread must be joined before it is destroyed, or std::thread ends the program.
    peer.join();
    zvctl_close(c);
}

// A path that cannot exist makes zvctl_connect return null with "cannot connect". A peer that
// stays open but silent makes a request fail after 100 ms, and an event read return 0 after 50 ms.
TEST(CtlClient, TimeoutAndMissingSocket) {
    std::string err;
    EXPECT_EQ(zvctl_connect("/nonexistent/zarvod.sock", &err), nullptr);
    EXPECT_NE(err.find("cannot connect"), std::string::npos);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    zvctl_client_t *c = new zvctl_client_t;
    c->fd = sv[0];
    c->next_id = 1;
    cJSON *req = cJSON_CreateObject();
    cJSON_AddStringToObject(req, "op", "hello");
    cJSON *reply = nullptr;
    // sv[1] is still open, so the client sees no end of stream and must give up by its timeout.
    EXPECT_EQ(zvctl_request(c, req, &reply, 100, &err), -1);
    EXPECT_NE(err.find("no reply"), std::string::npos);
    cJSON *ev = nullptr;
    EXPECT_EQ(zvctl_read_event(c, &ev, 50, &err), 0);
    cJSON_Delete(req);
    // The far end is closed only after both timeouts have been checked.
    close(sv[1]);
    zvctl_close(c);
}

}  // namespace
