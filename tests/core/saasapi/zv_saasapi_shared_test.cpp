// The shared acceleration library as a host sees it: only zarvosaas.h, no internals.
// Answers before any configuration, the address sets, and init with a key of the wrong
// length (the library carries on without a key instead of ending the process).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zarvosaas.h"

namespace {

std::vector<std::string> g_lines;
void on_event(unsigned code, const char *text) {
    if (code == 4 && text) g_lines.push_back(text);
}

TEST(SaasShared, AnswersBeforeConfiguration) {
    char buf[8] = "keep";
    unsigned from = 1, to = 1;
    const unsigned char pkt[64] = {0x45};
    EXPECT_EQ(saas_get_login(), 0);
    EXPECT_EQ(saas_get_address(), 0u);
    EXPECT_EQ(saas_get_subset(), 0u);
    EXPECT_EQ(saas_get_server_address(), 0u);
    EXPECT_EQ(saas_get_list("dest", buf, sizeof buf, '\n'), 0);
    EXPECT_EQ(saas_get_list("dest", nullptr, 0, '\n'), 0);
    EXPECT_EQ(saas_write_direct(pkt, sizeof pkt), 0);
    EXPECT_EQ(saas_GetIfEntry(&from, &to), 1);
    EXPECT_EQ(saas_set_report(2), 2);
    EXPECT_EQ(saas_set_report(0), 0);
    EXPECT_EQ(saas_set_serverback(nullptr, nullptr), nullptr);
}

TEST(SaasShared, AddressSets) {
    saas_ipset_t *set = saas_ipset_init(10);
    ASSERT_NE(set, nullptr);
    ASSERT_NE(saas_ipset_add(set, inet_addr("10.0.0.0"), 8), nullptr);
    EXPECT_EQ(saas_ipset_find(set, inet_addr("10.200.1.1")), 1);
    EXPECT_EQ(saas_ipset_find(set, inet_addr("11.0.0.1")), 0);
    EXPECT_EQ(saas_ipset_destory(set), 1);
}

TEST(SaasShared, InitWithA39CharacterKeyRunsWithoutKey) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        saas_set_callback(on_event);
        int r = saas_clt_init("ABCDEFGH00112233445566778899aabbccddeef", nullptr, 0);
        bool started = !g_lines.empty() && g_lines[0] == "INFO saas server start";
        for (auto &l : g_lines)
            if (l.find("invalid key") != std::string::npos) started = false;
        saas_set_callback(nullptr);
        _exit(r == 1 && started ? 0 : 2);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
