// An nftables session for a table the process owns (`flags owner`): the kernel removes such
// a table when the netlink socket that created it closes, so that socket must be known and
// must not leak into programs the process starts. libnftables opens its socket inside
// nft_ctx_new without close-on-exec and ends the whole process when it cannot open one;
// zv_nft_session_open therefore tries a socket first, then finds the new one among the
// process's descriptors and sets the flag. Header only: the core library and the divert
// library (which cannot reach the core's hidden symbols) both use it.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

// Descriptors of this process that are netfilter netlink sockets.
inline std::vector<int> zv_nft_netlink_sockets() {
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return fds;
    while (dirent *de = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(de->d_name, &end, 10);
        if (!end || *end || fd < 0 || fd == dirfd(d)) continue;
        int domain = 0, proto = 0;
        socklen_t l1 = sizeof domain, l2 = sizeof proto;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &l1) == 0 &&
            domain == AF_NETLINK &&
            getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &proto, &l2) == 0 &&
            proto == NETLINK_NETFILTER)
            fds.push_back(static_cast<int>(fd));
    }
    closedir(d);
    return fds;
}

// A new context with its output and errors kept in buffers, or null with the reason in err
// (errno-style code in *code when given). *sock gets the context's netlink socket, or -1 when
// it could not be told apart from others opened at the same time.
inline nft_ctx *zv_nft_session_open(int *sock, std::string *err, int *code = nullptr) {
    *sock = -1;
    int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (probe < 0) {
        if (code) *code = -errno;
        *err = std::string("cannot open an nftables session: ") + strerror(errno);
        return nullptr;
    }
    close(probe);
    const std::vector<int> before = zv_nft_netlink_sockets();
    nft_ctx *nft = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!nft) {
        if (code) *code = -ENOMEM;
        *err = "cannot open an nftables session";
        return nullptr;
    }
    int found = 0, last = -1;
    for (int fd : zv_nft_netlink_sockets()) {
        bool old = false;
        for (int b : before) old = old || b == fd;
        if (old) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        last = fd;
        found++;
    }
    if (found == 1) *sock = last;
    if (nft_ctx_buffer_output(nft) != 0 || nft_ctx_buffer_error(nft) != 0) {
        nft_ctx_free(nft);
        if (code) *code = -ENOMEM;
        *err = "cannot buffer the nftables output";
        return nullptr;
    }
    return nft;
}
