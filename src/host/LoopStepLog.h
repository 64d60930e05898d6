#pragma once
// A look at what holds the main thread (the window and the server share it): with
// NOOKBOX_LOG_LOOP_STEPS=MS in the environment, a probe timer due every 2 ms notes how late it
// comes; each time the loop was held for longer than MS milliseconds it is logged ("event loop
// held for N ms"), and at exit the longest hold. For measuring only: the probe wakes the process
// 500 times a second. Off (and free) without the variable.

namespace nookbox {

// Call once on the main thread after the application object exists.
void installLoopStepLog();

}  // namespace nookbox
