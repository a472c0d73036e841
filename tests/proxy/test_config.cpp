// Proxy configuration: the JSON document (valid, partial, malformed and hostile), the
// domain table and the watched domain files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <climits>
#include <fstream>
#include <string>

#include "proxy_test_util.h"

extern "C" {
#include "zv_proxy_domain.h"
#include "zv_tcp_config.h"
}

namespace {

// Holds a configuration holder created without a loop and frees it at the end of the scope; Parse
// hands the whole string, with its length, to the parser.
struct Holder {
    Holder() : h(zv_tcp_config_create(nullptr)) {}
    ~Holder() { zv_tcp_config_free(h); }
    bool Parse(const std::string &s) { return zv_tcp_server_cfg_parser(h, false, s.data(), s.size()); }
    zv_tcp_config_t *h;
};

// Member names use mixed case on purpose, and each route is tied to a device through its uid.
const char *kFull = R"({
  "LISTEN_ADDR": "10.8.0.2", "listen_port": 24100,
  "up_read_timeout": 1000, "down_read_timeout": 2000,
  "up_buffer_default": 4096, "down_buffer_default": 8192, "up_buffer": 65536, "down_buffer": 131072,
  "type": 0, "mark": 9,
  "devices": [{"uid": 5, "addr": "10.8.0.5", "port": 3128}, {"uid": 6, "addr": "10.8.0.6", "port": 8080}],
  "routes": [{"uid": 6, "dms": ["b.example", "c.example"], "type": 1},
             {"uid": 5, "dms": ["a.example"], "type": 1}]
})";

TEST(ProxyConfig, FullDocument) {
    zvtest::LogCapture log;
    Holder h;
    ASSERT_TRUE(h.Parse(kFull));
    ASSERT_NE(h.h->config, nullptr);
    EXPECT_STREQ(h.h->listen_addr, "10.8.0.2");  // member names ignore case
    EXPECT_EQ(h.h->listen_port, 24100);
    const zv_proxy_config_t *c = h.h->config;
    EXPECT_EQ(c->up_read_timeout, 1000);
    EXPECT_EQ(c->down_read_timeout, 2000);
    EXPECT_EQ(c->up_buffer_default, 4096);
    EXPECT_EQ(c->down_buffer, 131072);
    EXPECT_EQ(c->mark, 9);
    EXPECT_EQ(c->domains->count, 3u);
    zv_domain_entry_t *e = zv_proxy_domain_find(c->domains, "a.example", 9);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uid, 5u);
    EXPECT_EQ(e->route_type, ZV_ROUTE_VIA_DEVICE);
    EXPECT_EQ(ntohs(e->endpoint.device.sin_port), 3128);
    EXPECT_EQ(e->endpoint.device.sin_addr.s_addr, inet_addr("10.8.0.5"));
    e = zv_proxy_domain_find(c->domains, "c.example", 9);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ntohs(e->endpoint.device.sin_port), 8080);
    EXPECT_FALSE(log.Contains("read json error"));
}

// With an empty object, each missing member logs a warning; numbers read as 0, listen_addr stays
// null and type reads as INT32_MIN.
TEST(ProxyConfig, MissingMembersWarnAndReadAsZero) {
    zvtest::LogCapture log;
    Holder h;
    ASSERT_TRUE(h.Parse("{}"));
    ASSERT_NE(h.h->config, nullptr);
    EXPECT_EQ(h.h->listen_addr, nullptr);
    EXPECT_EQ(h.h->config->up_buffer, 0);
    EXPECT_EQ(h.h->config->type, INT32_MIN);  // neither 0 nor 1: every request is refused
    EXPECT_EQ(h.h->config->domains->count, 0u);
    // The trailing line feed anchors each name, so json_up_buffer does not falsely match the
    // warning for json_up_buffer_default.
    for (const char *w :
         {"json_listen_addr", "json_listen_port", "json_up_read_timeout", "json_down_read_timeout",
          "json_up_buffer_default", "json_down_buffer_default", "json_up_buffer", "json_down_buffer",
          "json_type", "json_mark", "json_devices", "json_routes"})
        EXPECT_TRUE(log.Contains(std::string("read json error: ") + w + "\n")) << w;
}

// Each rejected document must return false and leave both the configuration pointer and
// listen_addr from kFull in place.
TEST(ProxyConfig, MalformedDocumentsKeepThePreviousConfiguration) {
    zvtest::LogCapture log;
    Holder h;
    ASSERT_TRUE(h.Parse(kFull));
    zv_proxy_config_t *before = h.h->config;
    const std::string bad[] = {
        "",
        "{",
        "{\"listen_addr\": \"1.2.3.4\",",
        "[1,2,3]",
        "\"just a string\"",
        "nul",
        std::string(2000, '[') + std::string(2000, ']'),  // nesting beyond the parser's limit
        std::string("{\"a\":\"\xff\xfe\""),
    };
    for (const auto &doc : bad) {
        EXPECT_FALSE(h.Parse(doc)) << doc.substr(0, 40);
        // Pointer equality shows the old configuration object was neither replaced nor rebuilt.
        EXPECT_EQ(h.h->config, before);
    }
    EXPECT_TRUE(log.Contains("read json error: json_root"));
    EXPECT_STREQ(h.h->listen_addr, "10.8.0.2");
}

// Every case still parses, returning true; only the port-valid flag and the number of inserted
// domains differ.
TEST(ProxyConfig, HostileValues) {
    zvtest::LogCapture log;
    struct Case {
        const char *doc;
        bool port_valid;
        size_t domains;
    } cases[] = {
        // out-of-range and wrongly typed numbers
        {R"({"listen_addr":"127.0.0.1","listen_port":70000,"up_buffer":1e300,"type":0,"routes":[]})", false,
         0},
        {R"({"listen_addr":"127.0.0.1","listen_port":-1,"up_buffer":"big","type":0,"routes":[]})", false, 0},
        {R"({"listen_addr":5,"listen_port":"80","type":"0"})", false, 0},
        // routes that are not objects end the route list
        {R"({"listen_port":1,"type":0,"routes":[1,{"uid":1,"dms":["x.y"],"type":0}]})", true, 0},
        // a route without dms / type ends the list; the earlier route stays
        {R"({"listen_port":1,"type":0,"routes":[{"uid":1,"dms":["x.y"],"type":0},{"uid":2,"type":0}]})", true,
         1},
        // domains that are not strings are skipped, the others go in
        {R"({"listen_port":1,"type":0,"routes":[{"uid":1,"dms":[1,null,"a.b",{}],"type":0}]})", true, 1},
        // a device route whose device is unknown or broken inserts nothing
        {R"({"listen_port":1,"type":0,"devices":[{"uid":2,"addr":"1.2.3.4","port":1}],
             "routes":[{"uid":1,"dms":["a.b"],"type":1}]})",
         true, 0},
        {R"({"listen_port":1,"type":0,"devices":[{"uid":1,"addr":"300.1.1.1","port":1}],
             "routes":[{"uid":1,"dms":["a.b"],"type":1}]})",
         true, 0},
        {R"({"listen_port":1,"type":0,"devices":[{"uid":1,"addr":"1.1.1.1","port":99999}],
             "routes":[{"uid":1,"dms":["a.b"],"type":1}]})",
         true, 0},
    };
    // A fresh Holder for each case keeps one case's configuration from affecting the next.
    for (const auto &c : cases) {
        Holder h;
        ASSERT_TRUE(h.Parse(c.doc)) << c.doc;
        EXPECT_EQ(h.h->listen_port_valid != 0, c.port_valid) << c.doc;
        EXPECT_EQ(h.h->config->domains->count, c.domains) << c.doc;
        // Buffer sizes always end up within the session bounds.
        size_t up = zv_config_buffer_size(h.h->config->up_buffer);
        EXPECT_GE(up, (size_t)ZV_BUFFER_MIN);
        EXPECT_LE(up, (size_t)ZV_BUFFER_MAX);
    }
}

// Route uid 2 has no device, so two.test must be left out rather than reusing the device found for
// route uid 1.
TEST(ProxyConfig, RouteWithUnknownDeviceDoesNotInheritThePreviousDevice) {
    zvtest::LogCapture log;
    Holder h;
    ASSERT_TRUE(h.Parse(R"({"type":0,"devices":[{"uid":1,"addr":"10.0.0.1","port":3128}],
        "routes":[{"uid":1,"dms":["one.test"],"type":1},{"uid":2,"dms":["two.test"],"type":1}]})"));
    EXPECT_NE(zv_proxy_domain_find(h.h->config->domains, "one.test", 8), nullptr);
    EXPECT_EQ(zv_proxy_domain_find(h.h->config->domains, "two.test", 8), nullptr);
    EXPECT_TRUE(log.Contains("route uid: 2 names no usable device"));
}

TEST(ProxyConfig, DuplicateDomainAcrossRoutes) {
    zvtest::LogCapture log;
    Holder h;
    ASSERT_TRUE(h.Parse(
        R"({"type":0,"devices":[{"uid":1,"addr":"10.0.0.1","port":1},{"uid":2,"addr":"10.0.0.2","port":2}],
        "routes":[{"uid":1,"dms":["same.test"],"type":1},{"uid":2,"dms":["SAME.test","other.test"],"type":1}]})"));
    zv_domain_entry_t *e = zv_proxy_domain_find(h.h->config->domains, "same.test", 9);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uid, 1u);  // the first insert wins
    EXPECT_EQ(h.h->config->domains->count, 2u);
    EXPECT_TRUE(log.Contains("insert elem has exist"));
    EXPECT_TRUE(log.Contains("proxy add domain error"));
}

// ---- domain table ----

TEST(DomainTable, CaseInsensitiveSuffixLookup) {
    // Three entries overlap by suffix: example.com, Deep.Example.com under it, and com, which
    // covers both.
    zvtest::LogCapture log;
    zv_proxy_domain_t *t = zv_proxy_domain_create();
    zv_domain_endpoint_t ep{};
    // The lengths passed must match the names exactly: 11, 16 and 3.
    ASSERT_EQ(zv_proxy_domain_insert(t, 1, "example.com", 11, 1, &ep), 0);
    ASSERT_EQ(zv_proxy_domain_insert(t, 2, "Deep.Example.com", 16, 1, &ep), 0);
    ASSERT_EQ(zv_proxy_domain_insert(t, 3, "com", 3, 0, &ep), 0);
    struct Case {
        const char *host;
        int uid;  // 0: none
    } cases[] = {
        {"example.com", 1},      {"EXAMPLE.COM", 1},        {"www.example.com", 1}, {"a.b.example.com", 1},
        {"deep.example.com", 2}, {"x.DEEP.example.com", 2}, {"other.com", 3},       {"com", 3},
        {"example.org", 0},      {"notexample.org", 0},     {".example.com", 1},    {"", 0},
        {"xample.com.evil", 0},
    };
    // Lookup matches whole labels from the right, and the longest matching entry wins:
    // x.DEEP.example.com gives 2, not 1 or 3; notexample.org and xample.com.evil give nothing.
    for (const auto &c : cases) {
        zv_domain_entry_t *e = zv_proxy_domain_lookup_host(t, c.host, strlen(c.host));
        EXPECT_EQ(e ? (int)e->uid : 0, c.uid) << c.host;
    }
    // A name that only differs in case is a duplicate.
    EXPECT_EQ(zv_proxy_domain_insert(t, 4, "EXAMPLE.com", 11, 1, &ep), -1);
    // A null name is rejected like the duplicate above, so the count stays at 3.
    EXPECT_EQ(zv_proxy_domain_insert(t, 4, nullptr, 0, 1, &ep), -1);
    EXPECT_EQ(t->count, 3u);
    zv_proxy_domain_free(t);
}

TEST(DomainTable, FileLinesWithSeveralDomains) {
    // Each line holds an address, a mark and comma-separated domains; spaces, tabs and commas all
    // separate fields.
    zvtest::LogCapture log;
    zvtest::TempDir dir;
    std::string path = dir.file("domains");
    {
        std::ofstream f(path);
        f << "10.1.1.1,\t5,\ta.test,b.test\n"  // comma after address and mark
          << "#only-two tokens\n"
          << "short line\n"
          << "10.2.2.2 7 c.test,,d.test extra tokens\n"
          << "1.2.3.4567890123456789 1 long.test\n"
          << "10.3.3.3 x " << std::string(5000, 'z') << ".test\n"
          << "10.4.4.4 8 a.test\n"    // duplicate of the first line
          << "10.5.5.5 9 last.test";  // no final line feed
    }
    zv_proxy_domain_t *t = zv_proxy_domain_create();
    // Per the expectations, the two lines with only two tokens are logged as invalid, and the
    // empty item between the commas on the c.test line and the extra tokens after it are skipped.
    ASSERT_EQ(zv_proxy_domain_load_file(t, path.c_str()), 0);
    struct Case {
        const char *name;
        const char *addr;
        int mark;
    } cases[] = {
        {"a.test", "10.1.1.1", 5}, {"b.test", "10.1.1.1", 5},           {"c.test", "10.2.2.2", 7},
        {"d.test", "10.2.2.2", 7}, {"long.test", "1.2.3.456789012", 1}, {"last.test", "10.5.5.5", 9},
    };
    for (const auto &c : cases) {
        zv_domain_entry_t *e = zv_proxy_domain_find(t, c.name, strlen(c.name));
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_STREQ(e->endpoint.file.addr, c.addr) << c.name;
        EXPECT_EQ(e->endpoint.file.mark, c.mark) << c.name;
        EXPECT_EQ(e->route_type, 0);
    }
    // The line whose mark is x is still loaded, and its 5005-character domain can be found.
    EXPECT_NE(zv_proxy_domain_find(t, (std::string(5000, 'z') + ".test").c_str(), 5005), nullptr);
    // Seven names go in: a, b, c, d, long, the long z name and last; the second a.test is a
    // duplicate and is rejected.
    EXPECT_EQ(t->count, 7u);
    EXPECT_EQ(log.Count("invalid domain cache line."), 2u);
    EXPECT_EQ(zv_proxy_domain_load_file(t, dir.file("missing").c_str()), -1);
    EXPECT_TRUE(log.Contains("fopen "));
    zv_proxy_domain_free(t);
}

// Points the global domain folder at a fresh temporary folder for each test and puts the old value
// back afterwards; dir_ is built before SetUp runs.
class DomainFiles : public ::testing::Test {
protected:
    void SetUp() override {
        snprintf(saved_, sizeof(saved_), "%s", g_zv_settings.domain_dir);
        snprintf(g_zv_settings.domain_dir, sizeof(g_zv_settings.domain_dir), "%s", dir_.path().c_str());
    }
    void TearDown() override {
        snprintf(g_zv_settings.domain_dir, sizeof(g_zv_settings.domain_dir), "%s", saved_);
    }
    // Both the access and modification times are set to mtime seconds plus nsec, so tests control
    // exactly what the reload sees as a change.
    void Write(const char *name, const std::string &text, time_t mtime, long nsec) {
        std::ofstream(dir_.file(name)) << text;
        struct timespec ts[2] = {{mtime, nsec}, {mtime, nsec}};
        utimensat(AT_FDCWD, dir_.file(name).c_str(), ts, 0);
    }
    zvtest::LogCapture log_;
    zvtest::TempDir dir_;
    char saved_[256];
};

// Type 1 loads both domain files, one domain from each, and each load logs a success line.
TEST_F(DomainFiles, LoadAndReloadOnChange) {
    Write(ZV_STREAM_DOMAIN_FILE, "1.1.1.1 1 s.test\n", 1000000, 5);
    Write(ZV_GLOBAL_ACCEL_FILE, "2.2.2.2 2 g.test\n", 1000000, 5);
    Holder h;
    ASSERT_TRUE(h.Parse(R"({"type":1})"));
    EXPECT_EQ(h.h->config->domains->count, 2u);
    EXPECT_EQ(log_.Count("success"), 2u);

    // Times are unchanged, so the reload must read nothing.
    zv_tcp_config_reload(h.h);  // nothing changed
    EXPECT_FALSE(log_.Contains("loaded file successfully"));

    // Rewritten with the same sub-second part but another second: still a change.
    Write(ZV_GLOBAL_ACCEL_FILE, "3.3.3.3 3 g2.test\n", 1000007, 5);
    // After one file changed, the table holds g2.test and s.test but not g.test, and two load
    // lines are logged, so both files were read again.
    zv_tcp_config_reload(h.h);
    EXPECT_EQ(log_.Count("loaded file successfully"), 2u);
    EXPECT_EQ(h.h->config->domains->count, 2u);
    EXPECT_NE(zv_proxy_domain_find(h.h->config->domains, "g2.test", 7), nullptr);
    EXPECT_EQ(zv_proxy_domain_find(h.h->config->domains, "g.test", 6), nullptr);
    EXPECT_NE(zv_proxy_domain_find(h.h->config->domains, "s.test", 6), nullptr);
}

// With no folder there is nothing to load and no reload timer is created; the access error is
// logged with ENOENT.
TEST_F(DomainFiles, MissingFolderLoadsNothing) {
    snprintf(g_zv_settings.domain_dir, sizeof(g_zv_settings.domain_dir), "%s/none", dir_.path().c_str());
    Holder h;
    ASSERT_TRUE(h.Parse(R"({"type":1})"));
    EXPECT_EQ(h.h->config->domains->count, 0u);
    EXPECT_EQ(h.h->reload_timer, nullptr);
    EXPECT_TRUE(log_.Contains("uv_fs_access error name: ENOENT"));
}

}  // namespace
