// Helpers shared by the zarvohttp unit tests: log capture, temporary folders and a
// proxy server running on its own loop thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "zv_event_fs.h"
#include "zv_event_loop.h"
#include "zv_http_proxy.h"
#include "zv_settings.h"
#include "zv_tcp_config.h"
#include "zv_tcp_server.h"
}

namespace zvtest {

// Collects every log line while alive; quiet on stderr and without a log file.
class LogCapture {
public:
    // The sink is registered with this object as its user pointer, so the capture must outlive
    // every log call made while it is installed; the destructor clears the sink again.
    LogCapture() {
        zv_log_set_outputs(0, 0);
        zv_log_set_sink(&LogCapture::Sink, this);
    }
    ~LogCapture() { zv_log_set_sink(nullptr, nullptr); }
    bool Contains(const std::string &text) const {
        // The lock is needed because Sink can run on another thread, such as the loop thread of a
        // ProxyThread, while the test thread reads.
        std::lock_guard<std::mutex> g(mu_);
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts matching lines, not occurrences: a line that holds the text twice adds one.
    size_t Count(const std::string &text) const {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    // Returns a copy, so the caller can walk the lines without holding the lock while new lines
    // arrive.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }

private:
    // Copies the line into a std::string at once, so the caller's buffer may be reused as soon as
    // this returns.
    static void Sink(int, const char *line, void *user) {
        auto *self = static_cast<LogCapture *>(user);
        std::lock_guard<std::mutex> g(self->mu_);
        self->lines_.emplace_back(line);
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Creates a fresh folder under /tmp and deletes it, with everything written into it, when the
// object goes out of scope.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zvproxy-test-XXXXXX";
        // mkdtemp fills in the XXXXXX of the local template in place; path_ keeps its own copy of
        // the result.
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A proxy server on its own loop thread, configured from a JSON document.
class ProxyThread {
public:
    // Loop creation, parsing, server creation and listening all happen on the new thread; the
    // constructor spins until ready is set, so listening() and port() are readable once it
    // returns. ready lives on this stack frame, which is fine only because the constructor waits
    // for it.
    explicit ProxyThread(const std::string &json) {
        std::atomic<int> ready{0};
        thread_ = std::thread([this, json, &ready] {
            ev_ = zv_event_loop_create();
            zv_tcp_config_t *holder = zv_tcp_config_create(ev_);
            // The server is created even when parsing fails; ok only decides whether listening is
            // attempted and what listening() reports.
            bool ok = zv_tcp_server_cfg_parser(holder, false, json.c_str(), json.size());
            server_ = zv_tcp_server_create(ev_, holder, nullptr);
            struct sockaddr_in addr;
            ok = ok && holder->listen_addr &&
                 uv_ip4_addr(holder->listen_addr, holder->listen_port, &addr) == 0 &&
                 zv_tcp_server_listen(server_, AF_INET, &addr);
            // A configured port of 0 lets the kernel pick one, which is read back with
            // getsockname; for example a kernel choice of 41234 becomes port_ = 41234.
            if (ok && holder->listen_port == 0) {
                struct sockaddr_storage ss;
                int len = sizeof(ss);
                uv_tcp_getsockname(&server_->listener, reinterpret_cast<sockaddr *>(&ss), &len);
                port_ = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
            } else {
                port_ = holder->listen_port;
            }
            // Both fields are written before the atomic store to ready, so the constructor's
            // thread sees them once it sees ready.
            listening_ = ok;
            ready = 1;
            // Blocks until the loop runs out of work, which happens after Shutdown closes the
            // queue; the loop is then freed on its own thread.
            zv_event_loop_run(ev_);
            zv_event_loop_free(ev_);
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Shutdown is posted instead of called directly, because the server and the queue are used on
    // the loop thread; join waits until the loop has been freed.
    ~ProxyThread() {
        zv_event_queue_post(ev_->queue, &ProxyThread::Shutdown, this);
        thread_.join();
    }
    bool listening() const { return listening_; }
    uint16_t port() const { return port_; }
    // Runs fn on the loop thread and waits for it.
    void Run(std::function<void()> fn) {
        // done and call live on this stack frame; that holds only because Run waits below until
        // the loop thread has set done. The lambda captures nothing, so it converts to the plain
        // function pointer the queue takes.
        std::atomic<int> done{0};
        struct Call {
            std::function<void()> fn;
            std::atomic<int> *done;
        } call{std::move(fn), &done};
        zv_event_queue_post(
            ev_->queue,
            [](void *arg) {
                auto *c = static_cast<Call *>(arg);
                c->fn();
                *c->done = 1;
            },
            &call);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    zv_tcp_server_t *server() const { return server_; }
    // Stops the server on the loop thread; it frees itself after its last session.
    void Stop() {
        // Clearing server_ keeps Shutdown from releasing the server a second time after it has
        // already been stopped.
        Run([this] {
            zv_tcp_server_stop(server_);
            server_ = nullptr;
        });
    }

private:
    // Releases the server only if Stop has not already handed it off, then closes the queue so the
    // loop can run dry and the thread can end.
    static void Shutdown(void *arg) {
        auto *self = static_cast<ProxyThread *>(arg);
        if (self->server_) zv_tcp_server_release(self->server_);
        zv_event_queue_close(self->ev_->queue);
    }
    std::thread thread_;
    zv_event_loop_t *ev_ = nullptr;
    zv_tcp_server_t *server_ = nullptr;
    uint16_t port_ = 0;
    bool listening_ = false;
};

}  // namespace zvtest
