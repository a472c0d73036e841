// Captures what the code under test writes to standard output.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() {
        restore();
        if (file_) fclose(file_);
    }
    // Restores standard output and returns everything written meanwhile.
    std::string text() {
        restore();
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_ = nullptr;
    int saved_ = -1;
};
