/* zarvohttp: HTTP/HTTPS forward proxy service driven by the tunnel core. */
#include "zv_http_proxy.h"

int main(int argc, char **argv) {
    return zv_http_proxy_run(argc, argv);
}
