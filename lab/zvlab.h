// zvlab: our own implementations of the vendor-side servers (center, forwarding
// servers, rendezvous, web API, ...). One process runs the services named in a lab
// file; each service registers itself with ZVLAB_SERVICE and runs on its own threads.
//
// Lab file: INI-like text. Each section starts a service instance: "[<service>]" or
// "[<service> <instance-name>]", followed by "key = value" lines; '#' or ';' starts a
// comment line. Example:
//     [center]
//     port = 8001
//     dir  = lab/devices
#pragma once

#include <cstdarg>
#include <map>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace zvlab {

// One section of the lab file.
struct Section {
    std::string service;   // service type, e.g. "center"
    std::string instance;  // optional instance name ("" when absent)
    int line = 0;          // line of the section header, for messages
    std::map<std::string, std::string> values;

    // Typed accessors; a present but malformed value throws BadValue naming key and value.
    std::string str(const std::string &key, const std::string &def = "") const;
    long num(const std::string &key, long def, long min, long max) const;
    bool flag(const std::string &key, bool def) const;
    // A ','-separated list of user ids (1 .. 2^32-1); false with *err naming the bad item.
    bool uids(const std::string &key, std::vector<uint32_t> *out, std::string *err) const;
    bool has(const std::string &key) const { return values.count(key) != 0; }
    std::string label() const { return instance.empty() ? service : service + " " + instance; }
};

struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a lab file text. Returns false with a message naming the line on malformed input.
bool parse_lab_text(const std::string &text, std::vector<Section> *out, std::string *err);

class Service {
public:
    virtual ~Service() = default;
    // Starts the service from its section; false with *err set when it cannot start.
    virtual bool start(const Section &cfg, std::string *err) = 0;
    // Stops the service and joins its threads; called once, in reverse start order.
    virtual void stop() = 0;
    // Called on SIGUSR1: print a status dump (tests read it). Optional.
    virtual void dump() {}
};

using Factory = std::unique_ptr<Service> (*)();

struct ServiceInfo {
    const char *name;
    Factory factory;
    const char *help;
};

// The registry of service types; filled by static registrars before main runs.
std::vector<ServiceInfo> &registry();

struct Registrar {
    Registrar(const char *name, Factory f, const char *help) { registry().push_back({name, f, help}); }
};

#define ZVLAB_SERVICE(name, cls, help)               \
    static ::zvlab::Registrar zvlab_registrar_##cls( \
        name, []() -> std::unique_ptr<::zvlab::Service> { return std::make_unique<cls>(); }, help)

// "a.b.c.d:port" of an address and port (address in network order, port in host order).
std::string addr_text(uint32_t addr_be, uint16_t port);
// A UDP socket bound to ip:port (extra_type: e.g. SOCK_NONBLOCK; buf_bytes: send and receive
// buffers, 0 for the system's); -1 with *err set when it cannot be made.
int udp_bind(const std::string &ip, uint16_t port, int extra_type, int buf_bytes, std::string *err);

// A TCP listener on 127.0.0.1:port (a service's control port); -1 with *err set.
int control_listen(long port, std::string *err);
// Accepts one connection on a control listener, reads one command line (at most 256
// characters, within one second, so a silent connection cannot hold up the service),
// answers it with what command returns and closes the connection.
void control_answer_one(int listen_fd, const std::function<std::string(const std::string &)> &command);

// Thread-safe log line to standard error: "zvlab <label>: message".
void log(const std::string &label, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zvlab
