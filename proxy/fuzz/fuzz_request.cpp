// libFuzzer: HTTP request heads, fed in two reads split where the first byte says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "zv_http_parser.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t cut = data[0] % size;
    const uint8_t *body = data + 1;
    size_t len = size - 1;
    if (cut > len) cut = len;
    zv_http_request_t r;
    zv_http_request_init(&r);
    int res = zv_http_request_parse(&r, body, cut);
    if (res == ZV_HTTP_PARSE_MORE) res = zv_http_request_parse(&r, body + cut, len - cut);
    if (res == ZV_HTTP_PARSE_DONE && r.head_len > len) abort();
    zv_http_request_clear(&r);
    return 0;
}
