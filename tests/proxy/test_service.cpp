// Service pieces: command line, logger, log folder cleanup, crash handler, settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proxy_test_util.h"

extern "C" {
#include "zv_minidump.h"
}

namespace {

// No log file from the tests: lines go to the capture sinks only.
const int kQuiet = (zv_log_set_outputs(0, 0), 0);

TEST(Options, FirstOptionDecides) {
    struct Case {
        std::vector<const char *> args;
        zv_run_mode_t mode;
        const char *path;
    } cases[] = {
        {{"zarvohttp"}, ZV_MODE_NORMAL, nullptr},
        {{"zarvohttp", "-d"}, ZV_MODE_DEBUG, "./config.json"},
        {{"zarvohttp", "-D"}, ZV_MODE_DEBUG, "./config.json"},
        {{"zarvohttp", "-c", "/x/y.json"}, ZV_MODE_DEBUG, "/x/y.json"},
        {{"zarvohttp", "-C/x/z.json"}, ZV_MODE_DEBUG, "/x/z.json"},
        {{"zarvohttp", "-h"}, ZV_MODE_HELP, nullptr},
        {{"zarvohttp", "-H", "-d"}, ZV_MODE_HELP, nullptr},
        {{"zarvohttp", "-d", "-h"}, ZV_MODE_DEBUG, "./config.json"},  // only the first option counts
        {{"zarvohttp", "-x"}, ZV_MODE_NORMAL, nullptr},
        {{"zarvohttp", "-c"}, ZV_MODE_NORMAL, nullptr},  // -c without its path
        {{"zarvohttp", "plain"}, ZV_MODE_NORMAL, nullptr},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        zv_options_t o;
        zv_options_parse((int)c.args.size(), argv.data(), &o);
        std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
        EXPECT_EQ(o.mode, c.mode) << what;
        if (c.path)
            EXPECT_STREQ(o.config_path, c.path) << what;
        else
            EXPECT_EQ(o.config_path, nullptr) << what;
    }
}

TEST(Options, HelpPrintsUsageAndExitsWithOne) {
    testing::internal::CaptureStdout();
    char prog[] = "zarvohttp", opt[] = "-h";
    char *argv[] = {prog, opt, nullptr};
    EXPECT_EQ(zv_http_proxy_run(2, argv), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Usage:\n  -d,                         debug mode\n"
              "  -c file path                debug mode specify the path to the json configuration file\n"
              "  -h                          help\n");
}

TEST(Settings, EnvironmentOverridesAndRejectsMalformedValues) {
    zv_settings_reset();
    setenv("ZV_HTTP_CHANNEL_PORT", "31000", 1);
    setenv("ZV_HTTP_DOMAIN_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(zv_settings_load_env(), 0);
    EXPECT_EQ(g_zv_settings.channel_port, 31000);
    EXPECT_STREQ(g_zv_settings.domain_dir, "/tmp/elsewhere");
    setenv("ZV_HTTP_CHANNEL_PORT", "99999", 1);
    EXPECT_EQ(zv_settings_load_env(), -1);
    EXPECT_EQ(g_zv_settings.channel_port, 31000);
    unsetenv("ZV_HTTP_CHANNEL_PORT");
    unsetenv("ZV_HTTP_DOMAIN_DIR");
    zv_settings_reset();
    EXPECT_EQ(g_zv_settings.channel_port, 24101);
    EXPECT_STREQ(g_zv_settings.domain_dir, "/tmp/zvtmp");
    EXPECT_STREQ(g_zv_settings.resolv_conf, "/etc/resolv.conf");
}

TEST(Log, LineLayoutAndLimits) {
    struct tm when {};
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 13;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 7;
    char line[4096];
    size_t n = zv_log_format_line(line, sizeof(line), ZV_LOG_WARN, "/src/proxy/zv_tcp_session.c", 42,
                                  "hello\n", &when);
    EXPECT_EQ(std::string(line, n), "2026-12-13 09:05:07 \t---warns--- \tzv_tcp_session.c" +
                                        std::string(14, ' ') + "\t   42\thello\n");
    const char *tags[] = {"---*****---", "---debug---", "---infos---",
                          "---warns---", "---error---", "---*****---"};
    for (int level = 1; level <= 5; ++level) {
        zv_log_format_line(line, sizeof(line), level, "f.c", 1, "m", &when);
        EXPECT_NE(std::string(line).find(tags[level]), std::string::npos) << level;
    }
    std::string huge(5000, 'x');
    n = zv_log_format_line(line, sizeof(line), ZV_LOG_INFO, "f.c", 1, huge.c_str(), &when);
    EXPECT_EQ(n, (size_t)ZV_LOG_LINE_MAX);

    zvtest::LogCapture log;
    zv_log(ZV_LOG_INFO, "%s", huge.c_str());
    zv_log(0, "level zero is never written");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size() - lines[0].rfind('\t') - 1, (size_t)ZV_LOG_MESSAGE_MAX);
}

TEST(Log, CleanupKeepsSevenDays) {
    zvtest::LogCapture log;
    zvtest::TempDir dir;
    const time_t now = 2000000000;
    struct Case {
        const char *name;
        long age;
        bool kept;
    } cases[] = {
        {"fresh.log", 0, true},
        {"exactly.log", ZV_LOG_KEEP_SECONDS, true},
        {"older.log", ZV_LOG_KEEP_SECONDS + 1, false},
        {"ancient.log", 100 * 86400, false},
    };
    for (const auto &c : cases) {
        std::ofstream(dir.file(c.name)) << "x";
        struct utimbuf t {
            now - c.age, now - c.age
        };
        utime(dir.file(c.name).c_str(), &t);
    }
    std::filesystem::create_directory(dir.file("old-folder"));
    struct utimbuf t {
        now - 365 * 86400, now - 365 * 86400
    };
    utime(dir.file("old-folder").c_str(), &t);
    EXPECT_EQ(zv_log_clean_folder_at(dir.path().c_str(), now), 2);
    for (const auto &c : cases) EXPECT_EQ(std::filesystem::exists(dir.file(c.name)), c.kept) << c.name;
    EXPECT_TRUE(std::filesystem::exists(dir.file("old-folder")));  // only regular files go
    EXPECT_TRUE(log.Contains("current log file count: 5"));
    EXPECT_EQ(zv_log_clean_folder_at(dir.file("missing").c_str(), now), -1);
}

TEST(Log, FolderPathCreatedComponentByComponent) {
    zvtest::TempDir dir;
    std::string deep = dir.file("log/sdwan-http-service");
    EXPECT_EQ(zv_fs_mkdir_p(deep.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(zv_fs_mkdir_p(deep.c_str()), 0);  // existing is fine
}

TEST(CrashHandler, WritesBacktraceNextToTheProgramAndKeepsTheSignal) {
    zvtest::TempDir dir;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (zv_minidump_install(dir.path().c_str()) != 0) _exit(3);
        raise(SIGSEGV);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string found;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".crash") found = e.path();
    ASSERT_FALSE(found.empty());
    std::ifstream f(found);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("signal 11 (SIGSEGV)"), std::string::npos);
    EXPECT_NE(text.find("backtrace:"), std::string::npos);
    EXPECT_NE(text.find("fault address: 0x"), std::string::npos);
}

}  // namespace
