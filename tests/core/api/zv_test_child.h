// Runs a piece of the test in a child process (the library state is process-wide and
// some paths end the process) and collects its exit status and standard output.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct ChildResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
};

inline ChildResult run_child(const std::function<int()> &body) {
    int p[2];
    if (pipe(p) != 0) return {};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        dup2(p[1], 2);
        int rc = body();
        fflush(stdout);
        _exit(rc);
    }
    close(p[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    return r;
}
