// Values a peer must echo back for a reply to be accepted (the center session value, the
// seeds of requests whose answers are matched) come from the kernel's random source, so an
// outsider who knows when the process started cannot predict them. Values the protocol only
// needs to vary (data seeds, flow bytes) keep using the fast generator zv_rand32.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 32 bits from the kernel's random source. Reads are buffered; when the source fails (it
// never does on a running Linux kernel) the process ends with status 1 after an ERR line
// rather than falling back to a predictable value.
uint32_t zv_secure_rand32(void);
// The same for a 16-bit value that must not be 0 (message seeds used as echo values).
uint16_t zv_secure_seed16(void);

#ifdef __cplusplus
}
#endif
