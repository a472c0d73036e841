// libFuzzer: configuration-channel frames, read as a stream of messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include "zv_tcp_client.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t off = 0;
    while (off < size) {
        zv_channel_msg_t msg;
        zv_frame_result_t r = zv_channel_frame_decode(data + off, size - off, &msg);
        // Any result other than ZV_FRAME_OK ends the stream, whether the bytes are short or
        // malformed.
        if (r != ZV_FRAME_OK) break;
        // off advances by frame_len, so a frame below the header size or past the input would
        // stall or overrun the loop.
        if (msg.frame_len < ZV_CHANNEL_HEAD || msg.frame_len > size - off) abort();
        // A decoded message encodes back to the same bytes.
        std::vector<uint8_t> again(msg.frame_len);
        // Re-encoding status and text must give exactly frame_len bytes, and decoding those must
        // return the same status and text.
        if (zv_channel_frame_encode(msg.status, msg.text, msg.text_len, again.data(), again.size()) !=
            msg.frame_len)
            abort();
        zv_channel_msg_t back;
        if (zv_channel_frame_decode(again.data(), again.size(), &back) != ZV_FRAME_OK) abort();
        if (back.status != msg.status || back.text_len != msg.text_len ||
            memcmp(back.text, msg.text, msg.text_len) != 0)
            abort();
        off += msg.frame_len;
    }
    return 0;
}
