// 32-bit Windows only: the lookup of the DLL's own unwind tables (see
// UnwindTables.cpp).
#pragma once

#if defined(_WIN32) && defined(__i386__) && !defined(__USING_SJLJ_EXCEPTIONS__) && !defined(__SEH__)
#define VIREDE_DWARF_UNWIND_TABLES 1
#endif

namespace virede::library {

// Frees the sorted table of the DLL's unwind entries (the DLL unloads).
void ReleaseUnwindTables();

}  // namespace virede::library
