#pragma once
// The desktop program's entry. Only the executable links it: it needs the real
// shell back-end and the embedded page.

namespace oxel {

// Builds the application context, the shell and the shared state, registers the
// command and window handlers, and runs the event loop with setup(). When the
// loop ends the process ends with its status; returns only when start-up fails,
// with the status to exit with, or with 0 when the copy of the program that
// runs already in the session took the start over.
int run();

// The executable's entry: run() and nothing else.
int app_main();

}  // namespace oxel
