# Run by CTest: installs the build into WORK_DIR/prefix and builds two
# consumers of the installed files.
file(REMOVE_RECURSE ${WORK_DIR})
set(_prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "failed (${_rc}): ${ARGN}\n${_out}")
  endif()
  set(LAST_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix} --component Unspecified)
foreach(_file include/virede.h include/virede_variant.h include/virede/Controller.h)
  if(NOT EXISTS ${_prefix}/${_file})
    message(FATAL_ERROR "${_file} was not installed")
  endif()
endforeach()

# find_package(virede)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_C_COMPILER=${COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
if(NOT LAST_OUTPUT MATCHES "controller 1 COM1")
  message(FATAL_ERROR "the CMake consumer printed: ${LAST_OUTPUT}")
endif()

# find_package(virede COMPONENTS core): a C++ host of TController, which
# sets no language level itself.
run(${CMAKE_COMMAND} -S ${CPP_CONSUMER_DIR} -B ${WORK_DIR}/cpp-consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cpp-consumer)
# Nothing answers on the discard port: the exchange ends in "no reply" (-1)
# within its time-out.
run(${WORK_DIR}/cpp-consumer/cpp_consumer 9)
if(NOT LAST_OUTPUT MATCHES "component 127.0.0.1:9 reset=-1 span=0")
  message(FATAL_ERROR "the C++ consumer printed: ${LAST_OUTPUT}")
endif()
# The example of docs/REFERENCE.md section 5, as written, built against the
# installed headers and run (on the discard port, where nothing answers: the
# clock reads as the value for no reply).
file(READ ${REFERENCE} _reference)
string(FIND "${_reference}" "## 5. The C++ component" _at)
string(SUBSTRING "${_reference}" ${_at} -1 _reference)
string(FIND "${_reference}" "```cpp\n" _begin)
math(EXPR _begin "${_begin} + 7")
string(SUBSTRING "${_reference}" ${_begin} -1 _reference)
string(FIND "${_reference}" "\n```" _end)
string(SUBSTRING "${_reference}" 0 ${_end} _example)
if(NOT _example MATCHES "SetHostPort\\(4001\\)")
  message(FATAL_ERROR "the reference's example has changed its port:\n${_example}")
endif()
string(REPLACE "SetHostPort(4001)" "SetHostPort(9)" _example "${_example}")
file(WRITE ${WORK_DIR}/reference_example.cpp "${_example}\n")
run(${CMAKE_COMMAND} -S ${CPP_CONSUMER_DIR} -B ${WORK_DIR}/reference-example -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DREFERENCE_EXAMPLE=${WORK_DIR}/reference_example.cpp)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/reference-example --target reference_example)
run(${WORK_DIR}/reference-example/reference_example)
if(NOT LAST_OUTPUT MATCHES "^controller clock 2001-01-01 00:00")
  message(FATAL_ERROR "the reference's example printed: ${LAST_OUTPUT}")
endif()

# pkg-config
if(PKG_CONFIG)
  file(GLOB_RECURSE _pc ${_prefix}/*/virede.pc)
  list(GET _pc 0 _pc)
  get_filename_component(_pcdir ${_pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${_pcdir})
  # The file finds its prefix from where it lies: the flags name the
  # scratch prefix, never the configured one.
  file(READ ${_pc} _pc_text)
  if(NOT _pc_text MATCHES "prefix=\\\${pcfiledir}/")
    message(FATAL_ERROR "virede.pc is not relocatable:\n${_pc_text}")
  endif()
  run(${PKG_CONFIG} --dont-define-prefix --cflags --libs virede)
  string(STRIP "${LAST_OUTPUT}" _flags)
  if(NOT _flags MATCHES "-I${_prefix}/" OR _flags MATCHES "/usr/local")
    message(FATAL_ERROR "pkg-config gave ${_flags} for an install in ${_prefix}")
  endif()
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  get_filename_component(_libdir ${_pcdir} DIRECTORY)
  run(${COMPILER} ${CONSUMER_DIR}/consumer.c ${_flags} -Wl,-rpath,${_libdir} -o ${WORK_DIR}/pkg-consumer)
  run(${WORK_DIR}/pkg-consumer)
  if(NOT LAST_OUTPUT MATCHES "controller 1 COM1")
    message(FATAL_ERROR "the pkg-config consumer printed: ${LAST_OUTPUT}")
  endif()
endif()
