// A process that keeps one processor busy until it is killed, or until the
// process that started it ends, however it ends (so none outlives scripts/gates).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main() {
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 1;
  if (getppid() != parent) return 0;  // the parent ended before the line above
  volatile unsigned long turns = 0;
  for (;;) turns = turns + 1;
}
