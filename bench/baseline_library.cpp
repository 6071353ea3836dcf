// The baseline of the load-time benchmark: a trivial shared library with a
// create and a destroy function, built with the same compiler and flags as
// the driver library.  Loading it costs what any shared library costs.
#define BASELINE_EXPORT extern "C" __attribute__((visibility("default")))

BASELINE_EXPORT void *baseline_create() { return new int(1); }

BASELINE_EXPORT void baseline_destroy(void *Object) { delete static_cast<int *>(Object); }
