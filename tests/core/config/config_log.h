// Captures the core's log lines (handed to the host as event code 4) for assertions.
#pragma once

#include <string>
#include <vector>

#include "base/zv_utils.h"
#include "zarvocore.h"

namespace zvtest {

inline std::vector<std::string> &log_lines() {
    static std::vector<std::string> lines;
    return lines;
}

inline void capture_cb(unsigned code, const char *text) {
    if (code == 4 && text) log_lines().push_back(text);
}

struct LogCapture {
    LogCapture() {
        log_lines().clear();
        zvsd_set_callback(capture_cb);
        zvsd_set_report(0);
    }
    ~LogCapture() { zvsd_set_callback(nullptr); }
    // Number of captured lines that contain text.
    int count(const std::string &text) const {
        int n = 0;
        for (auto &l : log_lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool has(const std::string &text) const { return count(text) > 0; }
    std::string all() const {
        std::string s;
        for (auto &l : log_lines()) s += l;
        return s;
    }
    void clear() { log_lines().clear(); }
};

}  // namespace zvtest
