# Rebuilds the i686 import library of virede.dll so that stdcall callers
# link against it.  The DLL exports the undecorated names of virede.def;
# a caller compiled against virede.h refers to the decorated _Name@n, which
# the import library that the linker writes from virede.def does not hold.
# This script reads the decorated names from the library's objects, writes
# a .def that maps each to its undecorated export (same ordinals) and has
# dlltool make the import library from it.
#
# Run with -P and: DEF (virede.def), OBJECTS (;-list), NM, DLLTOOL, DLL_NAME,
# WORK_DEF (the .def to write), IMPLIB (the import library to write).
file(STRINGS ${DEF} _lines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]+@[0-9]+")
set(_decorated)
foreach(_obj ${OBJECTS})
  if(NOT _obj MATCHES "\\.(obj|o)$")
    continue()
  endif()
  execute_process(COMMAND ${NM} --defined-only --extern-only ${_obj}
    OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${_obj}")
  endif()
  string(REGEX MATCHALL " T _[A-Za-z0-9_]+@[0-9]+" _found "${_symbols}")
  foreach(_sym ${_found})
    string(REGEX REPLACE "^ T _" "" _sym "${_sym}")
    list(APPEND _decorated ${_sym})
  endforeach()
endforeach()

set(_out "LIBRARY ${DLL_NAME}\nEXPORTS\n")
foreach(_line ${_lines})
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)" _m "${_line}")
  set(_name ${CMAKE_MATCH_1})
  set(_ordinal ${CMAKE_MATCH_2})
  set(_match)
  foreach(_sym ${_decorated})
    if(_sym MATCHES "^${_name}@[0-9]+$")
      set(_match ${_sym})
    endif()
  endforeach()
  if(NOT _match)
    message(FATAL_ERROR "no stdcall definition of ${_name} in the objects of ${DLL_NAME}")
  endif()
  string(APPEND _out "    ${_match} @${_ordinal}\n")
endforeach()
file(WRITE ${WORK_DEF} "${_out}")

execute_process(COMMAND ${DLLTOOL} --def ${WORK_DEF} --dllname ${DLL_NAME} --kill-at
  --output-lib ${IMPLIB} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} failed")
endif()
