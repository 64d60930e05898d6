#pragma once
// A look at what holds the main thread (the window and the server share it): with
// NOOKBOX_LOG_LOOP_STEPS=MS in the environment, every turn of the main event loop that works for
// longer than MS milliseconds without going back to wait is logged with its length, and at exit
// the longest one. Off (and free) without the variable.

namespace nookbox {

// Call once on the main thread after the application object exists.
void installLoopStepLog();

}  // namespace nookbox
