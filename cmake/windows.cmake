# Windows form of the library: the .def file (undecorated names, fixed
# ordinals), the version resource and a statically linked MinGW runtime, so
# that virede.dll imports only Windows system DLLs.
enable_language(RC)

target_sources(virede PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/library/virede.def
  ${CMAKE_CURRENT_SOURCE_DIR}/library/virede.rc)

# virede.dll, not libvirede.dll; the import library stays libvirede.dll.a.
set_target_properties(virede PROPERTIES PREFIX "" OUTPUT_NAME virede)

# libgcc, libstdc++ and winpthread go into the DLL itself.
target_link_options(virede PRIVATE -static -static-libgcc -static-libstdc++)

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
      -DDEF=${CMAKE_CURRENT_SOURCE_DIR}/library/virede.def
      "-DOBJECTS=$<TARGET_OBJECTS:virede>"
      -DNM=${VIREDE_NM} -DDLLTOOL=${VIREDE_DLLTOOL}
      -DDLL_NAME=$<TARGET_FILE_NAME:virede>
      -DWORK_DEF=${CMAKE_CURRENT_BINARY_DIR}/virede-stdcall.def
      -DIMPLIB=$<TARGET_LINKER_FILE:virede>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/stdcall-import-library.cmake
    VERBATIM)
endif()
