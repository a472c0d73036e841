/* Bob Jenkins' lookup3 hash (little-endian variant), used as the check value of the
 * configuration channel and as the bucket key of the domain table. */
#ifndef ZV_LOOKUP3_H
#define ZV_LOOKUP3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t hashlittle(const void *key, size_t length, uint32_t initval);

#ifdef __cplusplus
}
#endif

#endif
