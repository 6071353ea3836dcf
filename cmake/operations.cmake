# The names of the handle forms, read from the table of operations
# (library/Operations.h): virede_create, virede_destroy, then virede_<Name>
# for every row, in the table's order.
function(virede_handle_form_names out)
  set(_table ${PROJECT_SOURCE_DIR}/library/Operations.h)
  file(READ ${_table} _text)
  string(REGEX MATCHALL "\n    X[(][a-z0-9_]+, [A-Za-z]+," _rows "${_text}")
  set(_names virede_create virede_destroy)
  foreach(_row ${_rows})
    string(REGEX REPLACE ".*X[(][a-z0-9_]+, ([A-Za-z]+),.*" "virede_\\1" _name "${_row}")
    list(APPEND _names ${_name})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_table})
  set(${out} ${_names} PARENT_SCOPE)
endfunction()
