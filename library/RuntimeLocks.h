// Windows only: the release of the runtime's thread-local storage (see
// RuntimeLocks.cpp).
#pragma once

namespace virede::library {

// Frees the calling thread's storage (a thread that ends), or every
// thread's storage and the TLS index (the DLL that unloads).
void ReleaseThreadStorage(bool AllThreads);

}  // namespace virede::library
