// Crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT writes a backtrace file next to the
// program, named <program folder>/<program name><seconds>.dmp, and ends the process with status 0
// (the keeper then starts the client again). The handler runs on its own alternate stack so a stack
// overflow can still be reported, and only uses async-signal-safe calls.
#pragma once

// Installs the handler; exe_path is the program's full path (the file goes beside it).
bool ZvInstallCrashHandler(const char *exe_path);
// Name the handler would use for a crash at time t (for tests and messages).
void ZvCrashFileName(char *out, unsigned size, long t);
