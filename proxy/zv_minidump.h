/* Crash handler: on SIGSEGV, SIGABRT, SIGBUS or SIGFPE writes a backtrace file
 * "<program>-<YYYY-mm-dd-HHMMSS>.crash" next to the program (or into a chosen folder),
 * then lets the signal end the process as it would have. */
#ifndef ZV_MINIDUMP_H
#define ZV_MINIDUMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* folder: where the file goes; null for the program's own folder. 0 or -1. */
int zv_minidump_install(const char *folder);

#ifdef __cplusplus
}
#endif

#endif
