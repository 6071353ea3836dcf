/* The baseline of the fresh-process load figure: a trivial shared library
 * in C, which needs nothing beyond the C library. */
#include <stdlib.h>

__attribute__((visibility("default"))) void *baseline_c_create(void) { return malloc(1); }
