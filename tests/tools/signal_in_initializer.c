/* Preloaded into the runner: sends the process the signal numbered
 * TAVREL_RAISE_SIGNAL from a library initializer, before main, as a kill
 * from outside would (to the process, not to one thread). */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void signal_in_initializer(void) {
  const char* number = getenv("TAVREL_RAISE_SIGNAL");
  if (number != NULL) kill(getpid(), atoi(number));
}
