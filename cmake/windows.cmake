# Windows form of the library: the .def file (undecorated names, fixed
# ordinals), the version resource and a statically linked MinGW runtime, so
# that virede.dll imports only Windows system DLLs.
enable_language(RC)

# library/virede.def holds the exports with fixed ordinals; the handle forms
# follow them, by name, in the order of the table of operations, so that
# every row of the table is exported and nothing else.
include(${CMAKE_CURRENT_LIST_DIR}/operations.cmake)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/library/virede.def VIREDE_DEF_TEXT)
string(REGEX MATCHALL "@[0-9]+" VIREDE_FIXED_ORDINALS "${VIREDE_DEF_TEXT}")
list(LENGTH VIREDE_FIXED_ORDINALS VIREDE_ORDINAL)
virede_handle_form_names(VIREDE_HANDLE_NAMES)
set(VIREDE_GENERATED_DEF "${VIREDE_DEF_TEXT}")
foreach(_name ${VIREDE_HANDLE_NAMES} virede_version)
  math(EXPR VIREDE_ORDINAL "${VIREDE_ORDINAL} + 1")
  string(APPEND VIREDE_GENERATED_DEF "    ${_name} @${VIREDE_ORDINAL}\n")
endforeach()
set(VIREDE_DEF_FILE ${CMAKE_CURRENT_BINARY_DIR}/virede.def)
file(GENERATE OUTPUT ${VIREDE_DEF_FILE} CONTENT "${VIREDE_GENERATED_DEF}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/library/virede.def)

target_sources(virede PRIVATE
  ${VIREDE_DEF_FILE}
  ${CMAKE_CURRENT_SOURCE_DIR}/library/virede.rc)

# virede.dll, not libvirede.dll; the import library stays libvirede.dll.a.
set_target_properties(virede PROPERTIES PREFIX "" OUTPUT_NAME virede)

# libgcc and libstdc++ go into the DLL itself (with Win32 threads there is no
# winpthread to link).
target_link_options(virede PRIVATE -static -static-libgcc -static-libstdc++)

# The PE header states the Windows version that the imports need
# (GetTickCount64 and WSAPoll: Windows Vista, 6.0).
target_link_options(virede PRIVATE
  -Wl,--major-os-version,6 -Wl,--minor-os-version,0
  -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The .def file names the stdcall functions without their @n suffix;
  # bind those names to the decorated symbols without a warning each.
  target_link_options(virede PRIVATE -Wl,--enable-stdcall-fixup)

  # Callers that link against the import library refer to the decorated
  # stdcall names (About@0); rebuild it so that they bind to the
  # undecorated exports.
  find_program(VIREDE_NM NAMES ${CMAKE_NM} ${VIREDE_MINGW_TRIPLE}-nm REQUIRED)
  find_program(VIREDE_DLLTOOL NAMES ${CMAKE_DLLTOOL} ${VIREDE_MINGW_TRIPLE}-dlltool REQUIRED)
  add_custom_command(TARGET virede POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DDEF=${VIREDE_DEF_FILE}
      "-DOBJECTS=$<TARGET_OBJECTS:virede>"
      -DNM=${VIREDE_NM} -DDLLTOOL=${VIREDE_DLLTOOL}
      -DDLL_NAME=$<TARGET_FILE_NAME:virede>
      -DWORK_DEF=${CMAKE_CURRENT_BINARY_DIR}/virede-stdcall.def
      -DIMPLIB=$<TARGET_LINKER_FILE:virede>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/stdcall-import-library.cmake
    VERBATIM)
endif()
