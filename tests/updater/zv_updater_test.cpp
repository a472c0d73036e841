// Runs the real updater on a private installation folder with stand-ins for the
// desktop client and the setup program.
#include "zv_proc_fixture.h"

#include <algorithm>

namespace {

using zvt::child_t;

class UpdaterTest : public ::testing::Test {
protected:
    zvt::temp_dir dir;
    std::string inst, runs, setup, program, program_path;

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        inst = dir.path + "/inst";
        runs = dir.path + "/runs.txt";
        setup = inst + "/Update/zvsetup";
        // Unique among the machine's processes, and short enough to be shown whole
        // in the kernel's process name.
        static int serial = 0;
        program = "zw" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        program_path = inst + "/" + program;
        ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((inst + "/Update").c_str(), 0755), 0);
        ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, setup));
        ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, program_path));
    }
    void TearDown() override { zvt::kill_unfinished(runs); }

    // Runs the updater to its end (bounded); returns its exit status.
    int run_updater(const std::vector<std::string> &args, int wait_limit_s = -1, int timeout_ms = 20000) {
        std::vector<std::string> argv = {ZV_UPDATER_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"ZV_STANDIN_LOG=" + runs, "ZV_STANDIN_MS=0",
                                        "ZV_KEEPER_NO_ELEVATE=1"};
        if (wait_limit_s >= 0) env.push_back("ZV_UPDATER_WAIT_LIMIT_S=" + std::to_string(wait_limit_s));
        child_t u;
        if (!u.start(argv, dir.path, env)) return -1;
        if (!u.wait_exit(timeout_ms)) {
            ADD_FAILURE() << "updater still running after " << timeout_ms << " ms";
            return -1;
        }
        return u.status;
    }

    // The client the updater waits for, running for `ms` milliseconds.
    void start_program(child_t &c, int ms) {
        ASSERT_TRUE(c.start({program_path}, dir.path,
                            {"ZV_STANDIN_LOG=" + runs, "ZV_STANDIN_MS=" + std::to_string(ms)}));
        ASSERT_TRUE(zvt::wait_until([&] { return !zvt::starts_of(runs, program).empty(); }, 5000));
    }

    std::vector<std::string> ver_lines() const {
        return zvt::strip_prefixes(zvt::read_file(inst + "/ver.txt"));
    }

    std::size_t program_starts() const { return zvt::starts_of(runs, program).size(); }
};

// The updater waits for the running client, installs silently and starts it again.
TEST_F(UpdaterTest, WaitsForClientThenInstallsAndRestarts) {
    child_t client;
    start_program(client, 3000);
    const long client_pid = client.pid;
    ASSERT_EQ(run_updater({inst, "zvsetup", program, "1"}), 0);
    ASSERT_TRUE(client.wait_exit(1000));

    auto setups = zvt::starts_of(runs, "zvsetup");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].args, (std::vector<std::string>{"/S", "/D='" + inst + "'"}));
    long long client_end = 0;
    for (auto &r : zvt::read_runs(runs))
        if (!r.start && r.pid == client_pid) client_end = r.ms;
    ASSERT_GT(client_end, 0);
    EXPECT_GE(setups[0].ms, client_end) << "setup ran while the client still ran";

    std::vector<std::string> want = {
        "Update begin...",     setup + " exist",       "run setup as slient.",
        "setup run completed", "delete file " + setup, "update completed, start  " + program_path,
    };
    EXPECT_EQ(ver_lines(), want);
    EXPECT_FALSE(zvt::exists(setup));
    ASSERT_TRUE(zvt::wait_until([&] { return program_starts() == 2; }, 5000)) << "client not started again";
    EXPECT_TRUE(zvt::starts_of(runs, program)[1].args.empty());
}

// A client that never ends: the updater gives up after its limit, writing nothing.
// The name is longer than the kernel's 15-byte process name, as a real one may be.
TEST_F(UpdaterTest, GivesUpWhenClientNeverEnds) {
    program = "zarvowan-client-" + std::to_string(getpid());
    program_path = inst + "/" + program;
    ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, program_path));
    child_t client;
    start_program(client, 30000);
    long long t0 = zvt::mono_ms();
    ASSERT_EQ(run_updater({inst, "zvsetup", program, "1"}, 2), 0);
    EXPECT_GE(zvt::mono_ms() - t0, 1900);
    EXPECT_TRUE(client.running());
    EXPECT_FALSE(zvt::exists(inst + "/ver.txt"));
    EXPECT_TRUE(zvt::exists(setup));
    EXPECT_TRUE(zvt::starts_of(runs, "zvsetup").empty());
}

// With the client already gone: what is installed, logged and restarted for each
// silent flag and with or without a setup file.
TEST_F(UpdaterTest, InstallOutcomes) {
    struct {
        const char *name;
        std::vector<std::string> flag;  // empty: the fourth argument is missing
        bool setup_present;
        std::vector<std::string> setup_args;
        bool restart;
    } cases[] = {
        {"silent", {"1"}, true, {"/S", "/D='%'"}, true},
        {"interactive", {"0"}, true, {}, false},
        {"flag missing", {}, true, {}, false},
        {"no setup, silent", {"1"}, false, {}, true},
        {"no setup, interactive", {"0"}, false, {}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(runs.c_str());
        unlink((inst + "/ver.txt").c_str());
        if (c.setup_present)
            ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, setup));
        else
            unlink(setup.c_str());
        std::vector<std::string> args = {inst, "zvsetup", program};
        args.insert(args.end(), c.flag.begin(), c.flag.end());
        ASSERT_EQ(run_updater(args), 0);

        std::vector<std::string> want = {"Update begin..."};
        if (c.setup_present) {
            want.push_back(setup + " exist");
            if (c.restart) want.push_back("run setup as slient.");
            want.push_back("setup run completed");
            want.push_back("delete file " + setup);
        }
        want.push_back("update completed, start  " + program_path);
        EXPECT_EQ(ver_lines(), want);

        auto setups = zvt::starts_of(runs, "zvsetup");
        EXPECT_EQ(setups.size(), c.setup_present ? 1u : 0u);
        if (!setups.empty()) {
            auto expect_args = c.setup_args;
            for (auto &a : expect_args)
                if (a == "/D='%'") a = "/D='" + inst + "'";
            EXPECT_EQ(setups[0].args, expect_args);
        }
        EXPECT_FALSE(zvt::exists(setup));
        if (c.restart) {
            EXPECT_TRUE(zvt::wait_until([&] { return program_starts() == 1; }, 5000));
        } else {
            usleep(300 * 1000);  // a restart would have been started before the updater ended
            EXPECT_EQ(program_starts(), 0u);
        }
        zvt::kill_unfinished(runs);
    }
}

// Bad or missing arguments end the updater before it touches anything.
TEST_F(UpdaterTest, BadArgumentsTouchNothing) {
    const std::string rel = "inst";
    std::vector<std::vector<std::string>> cases = {
        {},
        {inst},
        {inst, "zvsetup"},
        {rel, "zvsetup", program, "1"},
        {inst + "/missing", "zvsetup", program, "1"},
        {setup, "zvsetup", program, "1"},
        {inst, "zvsetup", "", "1"},
        {inst, "zvsetup", "sub/" + program, "1"},
        {inst, "zvsetup", "..", "1"},
        {inst, "", program, "1"},
    };
    for (auto &args : cases) {
        std::string trace;
        for (auto &a : args) trace += "'" + a + "' ";
        SCOPED_TRACE(trace);
        ASSERT_EQ(run_updater(args, -1, 5000), 0);
        EXPECT_FALSE(zvt::exists(inst + "/ver.txt"));
        EXPECT_FALSE(zvt::exists(dir.path + "/ver.txt"));
        EXPECT_TRUE(zvt::exists(setup));
        EXPECT_TRUE(zvt::read_runs(runs).empty());
    }
}

// The setup program must lie inside the installation folder: names with ".."
// and links leading out are refused (and left alone); a link inside is followed.
TEST_F(UpdaterTest, SetupOutsideInstallationIsRefused) {
    const std::string outside = dir.path + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, outside + "/zvsetup"));
    ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, inst + "/zvsetup"));
    ASSERT_TRUE(zvt::copy_file(ZV_STANDIN_BIN, inst + "/Update/real"));
    struct {
        const char *name;
        std::string link_target;  // when set, Update/<name> is a link to it
        bool runs;
    } cases[] = {
        {"../../outside/zvsetup", "", false},     {"../zvsetup", "", false},
        {"outlink", outside + "/zvsetup", false}, {"outlink-rel", "../../outside/zvsetup", false},
        {"dirlink/zvsetup", outside, false},      {"inlink", inst + "/Update/real", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(runs.c_str());
        std::string path = inst + "/Update/" + c.name;
        if (!c.link_target.empty()) {
            std::string link_path = path.substr(0, path.find('/', inst.size() + 8));
            ASSERT_EQ(symlink(c.link_target.c_str(), link_path.c_str()), 0) << link_path;
        }
        ASSERT_EQ(run_updater({inst, c.name, program, "0"}), 0);
        auto lines = ver_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "Update begin...");
        EXPECT_EQ(lines.back(), "update completed, start  " + program_path);
        if (c.runs) {
            EXPECT_EQ(zvt::read_runs(runs).size(), 2u);  // start and end of the setup
            EXPECT_EQ(lines[1], path + " exist");
        } else {
            EXPECT_TRUE(zvt::read_runs(runs).empty()) << "a setup outside the installation ran";
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[1].rfind("refuse setup " + path, 0), 0u) << lines[1];
            EXPECT_TRUE(zvt::exists(outside + "/zvsetup"));
            EXPECT_TRUE(zvt::exists(inst + "/zvsetup"));
        }
    }
}

}  // namespace
