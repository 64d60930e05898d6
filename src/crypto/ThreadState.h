#pragma once
// What the crypto library keeps per thread (its random generators, its error queue) is freed
// when a thread ends. A thread of a shared pool may outlive the program's last use of it, and
// even the program: such work releases the state itself when it is done.

namespace nookbox::crypto {

// Frees the calling thread's crypto state; the next use on this thread sets it up again.
void releaseThreadState();

}  // namespace nookbox::crypto
