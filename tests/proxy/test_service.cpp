// Service pieces: command line, logger, log folder cleanup, crash handler, settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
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

// Builds a null-terminated argv from the literals, shaped as main receives it, and parses it into
// o in the constructor. The const_cast matches the char ** parameter of zv_options_parse.
struct ParsedOptions {
    zv_options_t o;
    explicit ParsedOptions(std::vector<const char *> args) {
        std::vector<char *> argv;
        for (const char *a : args) argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        zv_options_parse((int)args.size(), argv.data(), &o);
    }
};

// Each row gives the arguments and the mode, config path, log folder and session limit the parser
// must yield. -d and -D both select debug mode with "./config.json". -c takes a path from the next
// argument and -C from the attached text. Case 6 expects a -c after -d to leave the -d path in
// place. Help wins over -d in either order. --max-sessions accepts 1 through 1048576.
TEST(Options, Table) {
    struct Case {
        std::vector<const char *> args;
        zv_run_mode_t mode;
        const char *path;
        const char *log_dir;
        unsigned max_sessions;
    } cases[] = {
        /* 1 */ {{"zarvohttp"}, ZV_MODE_NORMAL, nullptr, nullptr, 0},
        /* 2 */ {{"zarvohttp", "-d"}, ZV_MODE_DEBUG, "./config.json", nullptr, 0},
        /* 3 */ {{"zarvohttp", "-D"}, ZV_MODE_DEBUG, "./config.json", nullptr, 0},
        /* 4 */ {{"zarvohttp", "-c", "/x/y.json"}, ZV_MODE_DEBUG, "/x/y.json", nullptr, 0},
        /* 5 */ {{"zarvohttp", "-C/x/z.json"}, ZV_MODE_DEBUG, "/x/z.json", nullptr, 0},
        /* 6 */ {{"zarvohttp", "-d", "-c", "/x/y.json"}, ZV_MODE_DEBUG, "./config.json", nullptr, 0},
        /* 7 */ {{"zarvohttp", "-h"}, ZV_MODE_HELP, nullptr, nullptr, 0},
        /* 8 */ {{"zarvohttp", "-H", "-d"}, ZV_MODE_HELP, nullptr, nullptr, 0},
        /* 9 */ {{"zarvohttp", "-d", "--help"}, ZV_MODE_HELP, nullptr, nullptr, 0},
        /* 10 */
        {{"zarvohttp", "--log-dir", "/var/log/zv", "-d"}, ZV_MODE_DEBUG, "./config.json", "/var/log/zv", 0},
        /* 11 */ {{"zarvohttp", "--log-dir=/l"}, ZV_MODE_NORMAL, nullptr, "/l", 0},
        /* 12 */ {{"zarvohttp", "--max-sessions", "16"}, ZV_MODE_NORMAL, nullptr, nullptr, 16},
        /* 13 */ {{"zarvohttp", "--max-sessions=1048576"}, ZV_MODE_NORMAL, nullptr, nullptr, 1048576},
        // usage errors
        /* 14 */ {{"zarvohttp", "-x"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 15 */ {{"zarvohttp", "--bogus"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 16 */ {{"zarvohttp", "-c"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 17 */ {{"zarvohttp", "--log-dir"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 18 */ {{"zarvohttp", "--log-dir="}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 19 */ {{"zarvohttp", "--max-sessions", "0"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 20 */ {{"zarvohttp", "--max-sessions", "12abc"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 21 */ {{"zarvohttp", "--max-sessions", "-5"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 22 */ {{"zarvohttp", "--max-sessions", "1048577"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 23 */ {{"zarvohttp", "plain"}, ZV_MODE_USAGE_ERROR, nullptr, nullptr, 0},
        /* 24 */ {{"zarvohttp", "-d", "-x"}, ZV_MODE_USAGE_ERROR, "./config.json", nullptr, 0},
    };
    int number = 0;
    for (const auto &c : cases) {
        ++number;
        ParsedOptions p(c.args);
        EXPECT_EQ(p.o.mode, c.mode) << "case " << number;
        // For usage errors only the mode and a non-empty error text are compared, so the path
        // column of case 24 is never checked.
        if (c.mode == ZV_MODE_USAGE_ERROR) {
            EXPECT_NE(p.o.error[0], '\0') << "case " << number;
            continue;
        }
        // A null expected value means the field must stay a null pointer, not an empty string.
        if (c.path)
            EXPECT_STREQ(p.o.config_path, c.path) << "case " << number;
        else
            EXPECT_EQ(p.o.config_path, nullptr) << "case " << number;
        if (c.log_dir)
            EXPECT_STREQ(p.o.log_dir, c.log_dir) << "case " << number;
        else
            EXPECT_EQ(p.o.log_dir, nullptr) << "case " << number;
        // An expected 0 stands for a run without --max-sessions.
        EXPECT_EQ(p.o.max_sessions, c.max_sessions) << "case " << number;
    }
    // The error names what was wrong.
    EXPECT_STREQ(ParsedOptions({"zarvohttp", "-x"}).o.error, "unknown option `-x`");
    EXPECT_STREQ(ParsedOptions({"zarvohttp", "--bogus"}).o.error, "unknown option `--bogus`");
    // A -c that is the last argument has no value to take, as in case 16.
    EXPECT_STREQ(ParsedOptions({"zarvohttp", "-c"}).o.error, "missing value of option `-c`");
    EXPECT_STREQ(ParsedOptions({"zarvohttp", "plain"}).o.error, "unexpected argument `plain`");
}

// Resolves the /proc/self/exe link, so the result is the test program's folder whatever the
// current directory is.
std::string ProgramFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Runs the whole service entry point with a built argv and returns its exit code. It is called
// only with help or mistaken arguments, which must return without starting anything.
int RunService(std::vector<const char *> args) {
    std::vector<char *> argv;
    for (const char *a : args) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    return zv_http_proxy_run((int)args.size(), argv.data());
}

// The usage, asked for or after a mistake, starts nothing: no log folder appears.
TEST(Options, UsageOnRequestAndOnMistakes) {
    // The closing check can only show that a run created the log folder if the folder was absent
    // beforehand.
    const std::string log_root = ProgramFolder() + "/log";
    const bool log_root_before = std::filesystem::exists(log_root);
    for (const char *help : {"-h", "-H", "--help"}) {
        // Both streams are captured so the test can show that help goes entirely to stdout, with
        // exit code 0 and nothing on stderr.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunService({"zarvohttp", help}), 0) << help;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), zv_usage_text) << help;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << help;
    }
    // Every option has its line.
    const std::string usage = zv_usage_text;
    // Each option line starts with a newline and two spaces. The total of 6 newlines fails if a
    // line is added or removed without this list being updated.
    for (const char *opt : {"\n  -d,", "\n  -c file path", "\n  -h, --help", "\n  --log-dir folder",
                            "\n  --max-sessions count"})
        EXPECT_NE(usage.find(opt), std::string::npos) << opt;
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 6);

    struct Case {
        std::vector<const char *> args;
        const char *first_line;
    } mistakes[] = {
        {{"zarvohttp", "-x"}, "zarvohttp: unknown option `-x`\n"},
        {{"zarvohttp", "--max-sessions", "none"},
         "zarvohttp: --max-sessions: not a count from 1 to 1048576: `none`\n"},
        {{"zarvohttp", "extra"}, "zarvohttp: unexpected argument `extra`\n"},
    };
    for (const auto &m : mistakes) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A mistake exits with 2, writes nothing to stdout, and writes one "program: message" line
        // to stderr followed by the full usage text.
        EXPECT_EQ(RunService(m.args), 2) << m.first_line;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << m.first_line;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(m.first_line) + zv_usage_text);
    }
    if (!log_root_before) {
        EXPECT_FALSE(std::filesystem::exists(log_root));
    }
}

// Resetting first clears settings left by earlier tests. zv_settings_load_env then applies the
// environment on top of the defaults.
TEST(Settings, EnvironmentOverridesAndRejectsMalformedValues) {
    zv_settings_reset();
    setenv("ZV_HTTP_CHANNEL_PORT", "31000", 1);
    setenv("ZV_HTTP_DOMAIN_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(zv_settings_load_env(), 0);
    EXPECT_EQ(g_zv_settings.channel_port, 31000);
    EXPECT_STREQ(g_zv_settings.domain_dir, "/tmp/elsewhere");
    // 99999 is above the largest TCP port, so loading returns -1 and channel_port keeps the 31000
    // from the previous load.
    setenv("ZV_HTTP_CHANNEL_PORT", "99999", 1);
    EXPECT_EQ(zv_settings_load_env(), -1);
    EXPECT_EQ(g_zv_settings.channel_port, 31000);
    // The variables are removed before the reset so that the values checked afterwards are the
    // built-in defaults.
    unsetenv("ZV_HTTP_CHANNEL_PORT");
    unsetenv("ZV_HTTP_DOMAIN_DIR");
    zv_settings_reset();
    EXPECT_EQ(g_zv_settings.channel_port, 24101);
    EXPECT_STREQ(g_zv_settings.domain_dir, "/tmp/zvtmp");
    EXPECT_STREQ(g_zv_settings.resolv_conf, "/etc/resolv.conf");
    EXPECT_EQ(g_zv_settings.max_sessions, 4096u);
}

// The log folder is next to the program whatever the current directory is; --log-dir
// (applied after the environment) moves it.
TEST(Settings, LogFolderBesideTheProgramOrGiven) {
    zv_settings_reset();
    zvtest::TempDir elsewhere;
    const auto cwd = std::filesystem::current_path();
    // The default log folder must come out beside the program even when the current directory is a
    // temporary folder.
    std::filesystem::current_path(elsewhere.path());
    ASSERT_NE(zv_settings_log_dir(), nullptr);
    EXPECT_EQ(std::string(zv_settings_log_dir()), ProgramFolder() + "/log/sdwan-http-service");
    std::filesystem::current_path(cwd);

    // The environment sets the log folder first; zv_settings_apply_options, called after it, then
    // replaces it with the --log-dir value.
    setenv("ZV_HTTP_LOG_DIR", "/tmp/from-env", 1);
    ASSERT_EQ(zv_settings_load_env(), 0);
    EXPECT_STREQ(zv_settings_log_dir(), "/tmp/from-env");
    ParsedOptions p({"zarvohttp", "--log-dir", "/tmp/from-option", "--max-sessions", "12"});
    zv_settings_apply_options(&p.o);
    EXPECT_STREQ(zv_settings_log_dir(), "/tmp/from-option");
    // The same options call also replaces max_sessions with the --max-sessions count.
    EXPECT_EQ(g_zv_settings.max_sessions, 12u);
    unsetenv("ZV_HTTP_LOG_DIR");
    zv_settings_reset();
}

// A line holds the time, a tab, the level tag, a tab, and the file's base name padded to 30
// characters (16 for zv_tcp_session.c plus 14 spaces). Then come a tab, the line number
// right-aligned in 5 characters and a tab before the message.
TEST(Log, LineLayoutAndLimits) {
    struct tm when {};
    // As struct tm defines, tm_year counts years from 1900 and tm_mon counts months from 0.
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
    // The tags are indexed by level. Level 5 gets the starred tag, and index 0 is never looked up
    // by the loop.
    const char *tags[] = {"---*****---", "---debug---", "---infos---",
                          "---warns---", "---error---", "---*****---"};
    for (int level = 1; level <= 5; ++level) {
        zv_log_format_line(line, sizeof(line), level, "f.c", 1, "m", &when);
        EXPECT_NE(std::string(line).find(tags[level]), std::string::npos) << level;
    }
    // A 5000-byte message does not fit the line, so the length returned is exactly ZV_LOG_LINE_MAX
    // and the cut line still ends in a newline.
    std::string huge(5000, 'x');
    n = zv_log_format_line(line, sizeof(line), ZV_LOG_INFO, "f.c", 1, huge.c_str(), &when);
    EXPECT_EQ(n, (size_t)ZV_LOG_LINE_MAX);
    EXPECT_EQ(line[n - 1], '\n');  // a line cut at the limit still ends the line

    // Through zv_log the message part, taken after the last tab, is cut to ZV_LOG_MESSAGE_MAX
    // bytes, and that count includes the closing newline. A level-0 call writes nothing.
    zvtest::LogCapture log;
    zv_log(ZV_LOG_INFO, "%s", huge.c_str());
    zv_log(0, "level zero is never written");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size() - lines[0].rfind('\t') - 1, (size_t)ZV_LOG_MESSAGE_MAX);
}

// One log call is one line: whatever the message, the written line ends with exactly one
// newline and holds no other, so the next call starts a new line.
TEST(Log, EveryCallIsExactlyOneLine) {
    // Because the limit includes the newline, at most max - 1 message bytes survive, which cases 3
    // to 6 check from both sides.
    const size_t max = ZV_LOG_MESSAGE_MAX;
    struct Case {
        std::string msg;
        std::string tail;  // how the message part of the line must end
    } cases[] = {
        /* 1 */ {"short\n", "\tshort\n"},
        /* 2 */ {"no newline", "\tno newline\n"},
        /* 3 */ {std::string(100 * 1024, 'r'), std::string(max - 1, 'r') + "\n"},
        /* 4 */ {std::string(100 * 1024, 'r') + "\n", std::string(max - 1, 'r') + "\n"},
        /* 5 */ {std::string(max - 1, 'e') + "\n", "\t" + std::string(max - 1, 'e') + "\n"},
        /* 6 */ {std::string(max, 'e'), "\t" + std::string(max - 1, 'e') + "\n"},
        /* 7 */ {"a\nforged line\r\nb\n", "\ta forged line  b\n"},
        /* 8 */ {"", "\t\n"},
    };
    int number = 0;
    for (const auto &c : cases) {
        ++number;
        zvtest::LogCapture log;
        zv_log(ZV_LOG_INFO, "%s", c.msg.c_str());
        // The second call's line must come out whole, which shows that the first call left no
        // partial line.
        zv_log(ZV_LOG_INFO, "next\n");
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u) << "case " << number;
        const std::string &l = lines[0];
        // Case 7 shows each \r or \n inside the message turning into a space while the final \n
        // becomes the line's own end, so "\r\n" yields two spaces. Case 8 shows an empty message
        // still giving a tab and a newline.
        EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << "case " << number;
        EXPECT_EQ(l.back(), '\n') << "case " << number;
        ASSERT_GE(l.size(), c.tail.size()) << "case " << number;
        EXPECT_EQ(l.substr(l.size() - c.tail.size()), c.tail) << "case " << number;
        EXPECT_LE(l.size(), (size_t)ZV_LOG_LINE_MAX) << "case " << number;
        EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "\tnext\n") << "case " << number;
    }
}

TEST(Log, CleanupKeepsSevenDays) {
    zvtest::LogCapture log;
    zvtest::TempDir dir;
    // A fixed clock is passed in, so file ages are exact seconds instead of depending on when the
    // test runs.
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
    // Files exactly ZV_LOG_KEEP_SECONDS old stay and one second older go, so the age limit is
    // inclusive. The return value 2 is the number removed.
    EXPECT_EQ(zv_log_clean_folder_at(dir.path().c_str(), now), 2);
    for (const auto &c : cases) EXPECT_EQ(std::filesystem::exists(dir.file(c.name)), c.kept) << c.name;
    EXPECT_TRUE(std::filesystem::exists(dir.file("old-folder")));  // only regular files go
    // The count of 5 includes the folder as well as the four files.
    EXPECT_TRUE(log.Contains("current log file count: 5"));
    // A folder that does not exist gives -1.
    EXPECT_EQ(zv_log_clean_folder_at(dir.file("missing").c_str(), now), -1);
}

TEST(Log, FolderPathCreatedComponentByComponent) {
    zvtest::TempDir dir;
    std::string deep = dir.file("log/sdwan-http-service");
    // zv_fs_mkdir_p creates the intermediate "log" folder itself, and on a second call, with
    // everything already present, it still returns 0.
    EXPECT_EQ(zv_fs_mkdir_p(deep.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(zv_fs_mkdir_p(deep.c_str()), 0);  // existing is fine
}

TEST(CrashHandler, WritesBacktraceNextToTheProgramAndKeepsTheSignal) {
    zvtest::TempDir dir;
    // The handler is installed in a child process so that the crash cannot take down the test run.
    // Exit code 3 marks a failed install, and 4 marks a signal that did not end the process.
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
    // Termination by SIGSEGV shows that the handler writes its report and then lets the signal
    // kill the process.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string found;
    // The report is the one file with a .crash extension in the given folder.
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
