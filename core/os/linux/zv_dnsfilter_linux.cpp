// The DNS leak filter on nftables. One table of ours, "inet zarvo_dns", holds one output
// chain: outbound port 53 (UDP and TCP, IPv4 and IPv6) is accepted from sockets carrying
// the core's DNS mark, through the adapter and on loopback (a local stub resolver must keep
// working; its own upstream queries leave on other links and are dropped there), and
// dropped everywhere else. The table is created with the "owner" flag in one transaction
// on the netlink socket of an nftables context that stays open while the filter is
// installed: the kernel deletes an owned table when that socket closes, so the rules go
// with the process however it ends. Nothing here changes the adapter's metric: routing
// picks the adapter by its routes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/zv_dns.h"
#include "os/linux/zv_nft_session.h"
#include "os/zv_dns_os.h"

namespace {

constexpr char k_table[] = "inet zarvo_dns";

nft_ctx *g_nft;      // the session that owns the installed table; null when not installed
uint32_t g_ifindex;  // the adapter the installed rules let through

void report(zv_dnsfilter_report_fn fn, int code, const std::string &text) {
    if (fn) fn(code, text.c_str());
}

// One command run: libnftables' result and what it wrote (the library hands each buffer
// out once and empties it, so both are taken right after the run).
struct Result {
    int rc;
    std::string out;
    std::string err;

    bool ok() const { return rc == 0; }
    // The first line of the error output ("Error: ...").
    std::string why() const {
        if (err.empty()) return "no error text";
        return err.substr(0, err.find('\n'));
    }
    // The kernel's answer as a negative errno value when the error text names one ("Error:
    // Could not process rule: <strerror text>"; the longest name found wins), else the
    // library's result code.
    int code() const {
        std::string w = why();
        int best = 0;
        size_t best_len = 0;
        for (int e = 1; e < 134; e++) {
            const char *name = strerrordesc_np(e);
            size_t n = name ? strlen(name) : 0;
            if (n > best_len && w.find(name) != std::string::npos) {
                best = e;
                best_len = n;
            }
        }
        if (best) return -best;
        return rc != 0 ? rc : -EIO;
    }
};

// A new nftables context (its netlink socket close-on-exec) with its output and errors kept
// in buffers.
nft_ctx *open_session(zv_dnsfilter_report_fn fn) {
    int sock = -1, code = 0;
    std::string why;
    nft_ctx *nft = zv_nft_session_open(&sock, &why, &code);
    if (!nft) report(fn, code, "nft_ctx_new: " + why);
    return nft;
}

Result run(nft_ctx *nft, const std::string &cmd) {
    Result r;
    r.rc = nft_run_cmd_from_buffer(nft, cmd.c_str());
    const char *out = nft_ctx_get_output_buffer(nft);
    const char *err = nft_ctx_get_error_buffer(nft);
    r.out = out ? out : "";
    r.err = err ? err : "";
    return r;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// One command of the install transaction: its text, and the report's text when it failed.
struct Step {
    std::string cmd;
    const char *failed;
};

// The rules in match order (the first match decides): the permits, then the drop.
std::vector<Step> rule_steps(uint32_t ifindex) {
    const std::string chain = std::string("add rule ") + k_table + " output ";
    const char *dns = "meta l4proto { tcp, udp } th dport 53";
    return {
        {chain + fmt("meta mark 0x%08x %s accept", zv_dns_mark(), dns),
         "Add rule to permit port 53 traffic from the core's own sockets failed"},
        {chain + fmt("oif %u %s accept", ifindex, dns), "Add rule to permit DNS traffic through TUN failed"},
        {chain + fmt("oif \"lo\" %s accept", dns), "Add rule to permit DNS traffic on loopback failed"},
        {chain + fmt("%s drop", dns), "Add rule to block DNS traffic failed"},
    };
}

// Runs the steps as one transaction. On failure the report names the step that the
// error output points at (libnftables quotes the failing command).
bool run_steps(nft_ctx *nft, const std::vector<Step> &steps, zv_dnsfilter_report_fn fn) {
    std::string batch;
    for (const Step &s : steps) batch += s.cmd + "\n";
    Result r = run(nft, batch);
    if (r.ok()) return true;
    const char *what = "Block_DNS: nftables transaction failed";
    for (const Step &s : steps) {
        if (r.err.find(s.cmd) != std::string::npos) {
            what = s.failed;
            break;
        }
    }
    report(fn, r.code(), std::string(what) + ": " + r.why());
    return false;
}

void report_rules(zv_dnsfilter_report_fn fn) {
    report(fn, 0, "Block_DNS: Added permit rules for the core's own sockets");
    report(fn, 0, "Block_DNS: Added block rules for all interfaces");
    report(fn, 0, "Block_DNS: Added permit rules for loopback");
    report(fn, 0, "Block_DNS: Added permit rules for TUN interface");
}

// True when a table listing has a "flags" line naming "owner" (flags are listed
// comma-separated).
bool table_owned(const std::string &listing) {
    for (size_t at = 0; at < listing.size();) {
        size_t nl = listing.find('\n', at);
        std::string line = listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        size_t b = line.find_first_not_of(" \t");
        if (b != std::string::npos && line.compare(b, 6, "flags ") == 0) {
            std::string flags = "," + line.substr(b + 6) + ",";
            for (char &c : flags)
                if (c == ' ' || c == '\t') c = ',';
            if (flags.find(",owner,") != std::string::npos) return true;
        }
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return false;
}

}  // namespace

bool zv_dnsfilter_install(uint32_t ifindex, zv_dnsfilter_report_fn fn) {
    char name[IF_NAMESIZE];
    if (ifindex == 0 || !if_indextoname(ifindex, name)) {
        report(fn, -ENODEV, fmt("Block_DNS: no interface with index %u", ifindex));
        return false;
    }
    if (g_nft) {
        if (ifindex == g_ifindex) {
            report(fn, 0, "Block_DNS: nftables filter already installed");
            return true;
        }
        // Another adapter: its rules replace the old ones in one transaction; on failure
        // the old rules stay.
        std::vector<Step> steps = rule_steps(ifindex);
        steps.insert(steps.begin(), {std::string("flush chain ") + k_table + " output",
                                     "Block_DNS: cannot replace the rules"});
        if (!run_steps(g_nft, steps, fn)) return false;
        g_ifindex = ifindex;
        report_rules(fn);
        return true;
    }
    nft_ctx *nft = open_session(fn);
    if (!nft) return false;
    report(fn, 0, "Block_DNS: nftables session opened");
    // "create" fails when a table of that name exists: one left over (see
    // zv_dnsfilter_clear_stale) or one another running core owns.
    std::vector<Step> steps = {
        {std::string("create table ") + k_table + " { flags owner; }",
         "Add table inet zarvo_dns failed (a table of that name exists or nftables refused it)"},
        {std::string("add chain ") + k_table +
             " output { type filter hook output priority filter; policy accept; }",
         "Add output chain failed"},
    };
    for (Step &s : rule_steps(ifindex)) steps.push_back(std::move(s));
    if (!run_steps(nft, steps, fn)) {
        nft_ctx_free(nft);
        return false;
    }
    report(fn, 0, "Block_DNS: Added table inet zarvo_dns owned by this process");
    g_nft = nft;
    g_ifindex = ifindex;
    report_rules(fn);
    return true;
}

void zv_dnsfilter_remove(zv_dnsfilter_report_fn fn) {
    if (!g_nft) return;
    report(fn, 0, "Uninitializing nftables filter");
    // Deleting first keeps remove independent of when the kernel reaps the socket; closing
    // the session would take the table with it anyway.
    Result r = run(g_nft, std::string("delete table ") + k_table);
    if (!r.ok()) report(fn, r.code(), "Block_DNS: delete table failed: " + r.why());
    nft_ctx_free(g_nft);
    g_nft = nullptr;
    g_ifindex = 0;
}

bool zv_dnsfilter_installed(void) {
    return g_nft != nullptr;
}

void zv_dnsfilter_clear_stale(zv_dnsfilter_report_fn fn) {
    if (g_nft) {
        report(fn, 0, "Block_DNS: table inet zarvo_dns belongs to this process; left in place");
        return;
    }
    nft_ctx *nft = open_session(fn);
    if (!nft) return;
    Result list = run(nft, std::string("list table ") + k_table);
    if (!list.ok()) {
        if (list.code() == -ENOENT)
            report(fn, 0, "Block_DNS: no stale table inet zarvo_dns");
        else
            report(fn, list.code(), "Block_DNS: cannot list table inet zarvo_dns: " + list.why());
        nft_ctx_free(nft);
        return;
    }
    // An owned table lives exactly as long as its owner's socket, so its owner runs. The
    // listing shows the flag as a "flags owner" line and the owner in a "# progname" note.
    const std::string &listing = list.out;
    bool owned = table_owned(listing);
    if (owned) {
        std::string who;
        size_t p = listing.find("progname ");
        if (p != std::string::npos) who = " (" + listing.substr(p, listing.find_first_of("\n}", p) - p) + ")";
        report(fn, -EBUSY,
               "Block_DNS: table inet zarvo_dns is owned by a running process" + who + "; left in place");
    } else if (Result del = run(nft, std::string("delete table ") + k_table); !del.ok()) {
        report(fn, del.code(), "Block_DNS: cannot delete stale table inet zarvo_dns: " + del.why());
    } else {
        report(fn, 0, "Block_DNS: Removed stale table inet zarvo_dns");
    }
    nft_ctx_free(nft);
}
