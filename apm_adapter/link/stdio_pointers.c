/* The two members of the WebRTC archive that print (checks.cc.o and logging.cc.o) are rewritten
 * at build time to read these pointers instead of libc's `stdout` and `stderr`: the archive is
 * built as position-independent executable code, whose direct references to libc's data objects
 * cannot be resolved inside a shared object. They are set before any other constructor runs. */
#include <stdio.h>

__attribute__((visibility("hidden"))) FILE* lumo_apm_stdout = NULL;
__attribute__((visibility("hidden"))) FILE* lumo_apm_stderr = NULL;

__attribute__((constructor(101))) static void lumo_apm_set_stdio(void) {
  lumo_apm_stdout = stdout;
  lumo_apm_stderr = stderr;
}
