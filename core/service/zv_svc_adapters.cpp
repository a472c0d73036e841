// The kernel's view of the adapters: sysfs for the TUN devices, SIOCGIFFLAGS for what is
// running, rtnetlink for the default routes and the removal of a link, /proc for the
// descriptors that hold a TUN device.
#include "zv_svc_adapters.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "zv_ctl.h"
#include "os/linux/zv_uplink.h"

namespace {

constexpr uint32_t kMetricMax = 1000;  // a default route above this is never the main adapter

// A small sysfs value of an interface, read as a number (base 0: "0x1003" or "1").
bool sysfs_number(const std::string &ifname, const char *what, unsigned long *out) {
    std::string path = "/sys/class/net/" + ifname + "/" + what;
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return false;
    bool ok = fscanf(f, "%li", reinterpret_cast<long *>(out)) == 1;
    fclose(f);
    return ok;
}

std::string sysfs_text(const std::string &ifname, const char *what) {
    std::string path = "/sys/class/net/" + ifname + "/" + what;
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return {};
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    fclose(f);
    std::string t = buf;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// The interface flags as the kernel reports them to programs (with IFF_RUNNING, which the
// sysfs "flags" value does not carry). 0 when the interface cannot be asked.
unsigned if_flags(const char *name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    unsigned flags = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 ? static_cast<unsigned short>(ifr.ifr_flags) : 0;
    close(fd);
    return flags;
}

// Whether a descriptor of a process this service may look at holds the TUN device: the
// kernel names the device in the descriptor's fdinfo ("iff:\t<name>"). Only descriptors that
// lead to /dev/net/tun are read.
bool tun_held_by_descriptor(const std::string &name) {
    DIR *proc = opendir("/proc");
    if (!proc) return false;
    bool held = false;
    const std::string want = "iff:\t" + name + "\n";
    while (dirent *p = readdir(proc)) {
        if (held) break;
        if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
        const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (!fds) continue;  // gone, or another user's process
        while (dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char target[32];
            ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (strcmp(target, "/dev/net/tun") != 0) continue;
            const std::string info = std::string("/proc/") + p->d_name + "/fdinfo/" + f->d_name;
            FILE *in = fopen(info.c_str(), "re");
            if (!in) continue;
            char line[128];
            while (fgets(line, sizeof line, in))
                if (want == line) held = true;
            fclose(in);
            if (held) break;
        }
        closedir(fds);
    }
    closedir(proc);
    return held;
}

// One request on a fresh NETLINK_ROUTE socket; every answer message goes to fn (a dump until
// NLMSG_DONE, else until the acknowledgement). 0, or a negative errno value.
template <typename Fn>
int nl_talk(nlmsghdr *req, Fn fn) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -errno;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    req->nlmsg_seq = 1;
    if (sendto(fd, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        int e = -errno;
        close(fd);
        return e;
    }
    const bool dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::vector<char> buf(32768);
    int result = -ETIMEDOUT;
    // Bounded: at most 2 s of silence and 10000 reads.
    for (int reads = 0; reads < 10000; ++reads) {
        pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 2000) <= 0) break;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = n < 0 ? -errno : -EIO;
            break;
        }
        bool done = false;
        int len = static_cast<int>(n);
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf.data());
             len > 0 && NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != 1) continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                result = 0;
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) {
                    result = -EIO;
                } else {
                    result = e->error;  // 0: the acknowledgement
                }
                done = true;
                break;
            }
            fn(h);
        }
        if (done || (!dump && result != -ETIMEDOUT)) break;
    }
    close(fd);
    return result;
}

}  // namespace

int zvsvc_oper_state(const char *operstate, unsigned flags) {
    if (!operstate) return -1;
    if (strcmp(operstate, "up") == 0) return 5;
    if (strcmp(operstate, "dormant") == 0) return 3;
    if (strcmp(operstate, "down") == 0 || strcmp(operstate, "lowerlayerdown") == 0) return 2;
    if (strcmp(operstate, "notpresent") == 0) return 0;
    if (strcmp(operstate, "unknown") == 0) return (flags & IFF_UP) && (flags & IFF_RUNNING) ? 5 : 2;
    return -1;
}

unsigned zvsvc_pick_main(const std::vector<ZvsvcDefaultRoute> &routes, unsigned exclude_ifindex) {
    unsigned best_if = 0;
    uint32_t best = kMetricMax;
    for (const ZvsvcDefaultRoute &r : routes) {
        if (r.ifindex == 0 || r.ifindex == exclude_ifindex) continue;
        if (r.metric <= best) {
            best = r.metric;
            best_if = r.ifindex;
        }
    }
    return best_if;
}

bool zvsvc_default_routes(std::vector<ZvsvcDefaultRoute> *out) {
    struct {
        nlmsghdr h;
        rtmsg r;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.rtm_family = AF_INET;
    int r = nl_talk(&req.h, [out](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const rtmsg *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
        if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
        uint32_t table = rt->rtm_table, metric = 0;
        unsigned oif = 0;
        int len = static_cast<int>(RTM_PAYLOAD(h));
        for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            const size_t plen = RTA_PAYLOAD(a);
            if (a->rta_type == RTA_TABLE && plen >= 4) {
                memcpy(&table, RTA_DATA(a), 4);
            } else if (a->rta_type == RTA_PRIORITY && plen >= 4) {
                memcpy(&metric, RTA_DATA(a), 4);
            } else if (a->rta_type == RTA_OIF && plen >= 4) {
                memcpy(&oif, RTA_DATA(a), 4);
            } else if (a->rta_type == RTA_MULTIPATH && !oif && plen >= sizeof(rtnexthop)) {
                const rtnexthop *nh = static_cast<const rtnexthop *>(RTA_DATA(a));
                if (nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= plen)
                    oif = static_cast<unsigned>(nh->rtnh_ifindex);  // the first hop
            }
        }
        if (table != RT_TABLE_MAIN || !oif) return;
        out->push_back({oif, metric});
    });
    return r == 0;
}

void zvsvc_adapters_reply(cJSON *reply, unsigned engine_tun) {
    cJSON_AddBoolToObject(reply, "tun_driver", access("/dev/net/tun", F_OK) == 0);
    cJSON *tun = cJSON_AddArrayToObject(reply, "tun");
    if (DIR *d = opendir("/sys/class/net")) {
        while (dirent *de = readdir(d)) {
            if (de->d_name[0] == '.') continue;
            std::string name = de->d_name;
            unsigned long tun_flags = 0;
            // A TUN/TAP device has tun_flags; the TUN mode is bit IFF_TUN.
            if (!sysfs_number(name, "tun_flags", &tun_flags) || !(tun_flags & IFF_TUN)) continue;
            const unsigned ifindex = if_nametoindex(name.c_str());
            const unsigned flags = if_flags(name.c_str());
            const bool persistent = (tun_flags & IFF_PERSIST) != 0;
            // A device that is not persistent exists only while a descriptor holds it; one that
            // is up and running has a descriptor attached (the carrier follows it).
            bool in_use = !persistent || (ifindex && ifindex == engine_tun) ||
                          ((flags & IFF_UP) && (flags & IFF_RUNNING));
            if (!in_use) in_use = tun_held_by_descriptor(name);
            cJSON *t = cJSON_CreateObject();
            cJSON_AddStringToObject(t, "name", name.c_str());
            cJSON_AddNumberToObject(t, "ifindex", ifindex);
            cJSON_AddBoolToObject(t, "up", (flags & IFF_UP) != 0);
            cJSON_AddBoolToObject(t, "persistent", persistent);
            cJSON_AddBoolToObject(t, "in_use", in_use);
            cJSON_AddNumberToObject(t, "oper_state",
                                    zvsvc_oper_state(sysfs_text(name, "operstate").c_str(), flags));
            cJSON_AddItemToArray(tun, t);
        }
        closedir(d);
    }
    std::vector<ZvsvcDefaultRoute> routes;
    char main_if[IF_NAMESIZE] = "";
    const unsigned main_index = zvsvc_default_routes(&routes) ? zvsvc_pick_main(routes, engine_tun) : 0;
    if (main_index && if_indextoname(main_index, main_if)) {
        cJSON *m = cJSON_AddObjectToObject(reply, "main");
        cJSON_AddNumberToObject(m, "ifindex", main_index);
        cJSON_AddStringToObject(m, "name", main_if);
        uint32_t addr = interface_ipv4(main_if);
        if (addr)
            cJSON_AddStringToObject(m, "address", zvctl_ipv4_text(addr).c_str());
        else
            cJSON_AddNullToObject(m, "address");
    } else {
        cJSON_AddNullToObject(reply, "main");
    }
}

int zvsvc_adapter_delete(const char *name, unsigned engine_tun, std::string *err) {
    if (!zvctl_ifname_valid(name)) {
        *err = "not an interface name";
        return -1;
    }
    const std::string n = name;
    const unsigned ifindex = if_nametoindex(name);
    if (!ifindex) {
        *err = "no device " + n;
        return -1;
    }
    unsigned long tun_flags = 0;
    if (!sysfs_number(n, "tun_flags", &tun_flags) || !(tun_flags & IFF_TUN)) {
        *err = n + " is not a TUN device";
        return -1;
    }
    if (!(tun_flags & IFF_PERSIST)) {
        *err = n + " is not persistent: it goes away with the program that holds it";
        return -1;
    }
    if (ifindex == engine_tun) {
        *err = n + " is the adapter of the running tunnel engine";
        return -1;
    }
    const unsigned flags = if_flags(name);
    if (((flags & IFF_UP) && (flags & IFF_RUNNING)) || tun_held_by_descriptor(n)) {
        *err = n + " is in use by another program";
        return -1;
    }
    // Attached to a descriptor of its own, the device stops being persistent and goes with the
    // descriptor. A device that another descriptor holds refuses the attachment (EBUSY).
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *err = std::string("cannot open /dev/net/tun: ") + strerror(errno);
        return -1;
    }
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    ifr.ifr_flags =
        static_cast<short>(tun_flags & (IFF_TUN | IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE | IFF_VNET_HDR));
    int rc = 0;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        const int e = errno;
        close(fd);
        fd = -1;
        if (e == EBUSY) {
            *err = n + " is in use by another program";
            return -1;
        }
        if (e != EINVAL) {
            *err = "cannot attach to " + n + ": " + strerror(e);
            return -1;
        }
        // Features the attachment does not accept: the link is removed instead, by the index
        // checked above, once more confirmed to be that persistent TUN device.
        unsigned long again = 0;
        if (if_nametoindex(name) != ifindex || !sysfs_number(n, "tun_flags", &again) || !(again & IFF_TUN) ||
            !(again & IFF_PERSIST)) {
            *err = n + " changed while it was being removed";
            return -1;
        }
        struct {
            nlmsghdr h;
            ifinfomsg i;
        } req{};
        req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        req.h.nlmsg_type = RTM_DELLINK;
        req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        req.i.ifi_family = AF_UNSPEC;
        req.i.ifi_index = static_cast<int>(ifindex);
        rc = nl_talk(&req.h, [](const nlmsghdr *) {});
        if (rc < 0) {
            *err = "cannot remove " + n + ": " + strerror(-rc);
            return -1;
        }
    } else {
        if (ioctl(fd, TUNSETPERSIST, 0) < 0) {
            const int e = errno;
            close(fd);
            *err = "cannot clear the persistence of " + n + ": " + strerror(e);
            return -1;
        }
        close(fd);
    }
    // The device goes with the last descriptor; bounded wait for the kernel to finish.
    for (int i = 0; i < 50 && if_nametoindex(name) == ifindex; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (if_nametoindex(name) == ifindex) {
        *err = n + " is still there after its removal";
        return -1;
    }
    return 0;
}
