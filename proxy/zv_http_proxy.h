/* The zarvohttp service as a whole: start-up, the loop and tear-down, driven by main(). */
#ifndef ZV_HTTP_PROXY_H
#define ZV_HTTP_PROXY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the whole service with the program's command line; returns the exit code:
 * 0 after a normal end or the usage on request, 2 for a usage error. */
int zv_http_proxy_run(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
