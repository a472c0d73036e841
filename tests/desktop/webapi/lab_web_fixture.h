// Starts zvlab with a web section on a free loopback port for one test, and stops it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

class LabWeb {
public:
    // extra: more "key = value" lines of the web section; env: "NAME=value" for zvlab or "".
    bool Start(const std::string &extra = "", const std::string &env = "") {
        char tmpl[] = "/tmp/zvweb-test-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        log = dir + "/lab.log";
        std::ofstream(dir + "/lab.ini") << "[web]\naddress = 127.0.0.1\nport = 0\ncert = " ZV_LAB_CERT
                                           "\nkey = " ZV_LAB_KEY "\ndata = " ZV_LAB_DATA "\n"
                                        << extra << "\n";
        pid = fork();
        if (pid == 0) {
            if (!env.empty()) putenv(strdup(env.c_str()));
            FILE *f = freopen(log.c_str(), "w", stderr);
            (void)f;
            FILE *o = freopen("/dev/null", "w", stdout);
            (void)o;
            execl(ZVLAB_EXE, "zvlab", (dir + "/lab.ini").c_str(), (char *)nullptr);
            _exit(127);
        }
        // Poll the log for the bound port (bounded: 10 s).
        std::regex re("listening on 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 200; ++i) {
            std::smatch m;
            std::string text = Log();
            if (std::regex_search(text, m, re)) {
                port = std::stoi(m[1]);
                return true;
            }
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~LabWeb() { Stop(); }
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
            pid = -1;
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str())) {
            }
            dir.clear();
        }
    }
    std::string Log() const {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The last text-message code the lab logged for a phone number (polls up to 5 s).
    std::string SmsCode(const std::string &tel) const {
        std::regex re("SMS code for " + tel + ": ([0-9]{6})");
        for (int i = 0; i < 100; ++i) {
            std::string text = Log();
            std::string last;
            for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) last = (*it)[1];
            if (!last.empty()) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port); }

    pid_t pid = -1;
    int port = 0;
    std::string dir, log;
};
