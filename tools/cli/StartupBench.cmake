# The start-up benchmark, bench/bench_cli_startup.cpp: the tool side by side
# with a C++ hello world (and the same UDP exchanges in plain sockets).
# Included by bench/CMakeLists.txt.
if(NOT TARGET virede_cli)
  return()
endif()
find_package(Threads REQUIRED)
set(_virede_startup_source ${PROJECT_SOURCE_DIR}/bench/bench_cli_startup.cpp)
add_executable(virede_bench_cli_baseline ${_virede_startup_source})
target_compile_definitions(virede_bench_cli_baseline PRIVATE VIREDE_BENCH_BASELINE)
# The same hello world with the C++ runtime linked in as the tool links it:
# the tool's own start-up against the same loader work.
add_executable(virede_bench_cli_baseline_static ${_virede_startup_source})
target_compile_definitions(virede_bench_cli_baseline_static PRIVATE VIREDE_BENCH_BASELINE)
get_target_property(_virede_cli_link_options virede_cli LINK_OPTIONS)
if(_virede_cli_link_options)
  target_link_options(virede_bench_cli_baseline_static PRIVATE ${_virede_cli_link_options})
endif()
add_executable(virede_bench_cli_startup ${_virede_startup_source})
target_link_libraries(virede_bench_cli_startup PRIVATE Threads::Threads)
target_compile_definitions(virede_bench_cli_startup PRIVATE
  VIREDE_CLI_PATH="$<TARGET_FILE:virede_cli>"
  VIREDE_BENCH_BASELINE_PATH="$<TARGET_FILE:virede_bench_cli_baseline>"
  VIREDE_BENCH_BASELINE_STATIC_PATH="$<TARGET_FILE:virede_bench_cli_baseline_static>")
add_dependencies(virede_bench_cli_startup
  virede_cli virede_bench_cli_baseline virede_bench_cli_baseline_static)
if(VIREDE_BUILD_TESTS)
  # The short mode, so that it cannot rot; timings are not judged.
  add_test(NAME virede_bench_cli_startup_smoke COMMAND virede_bench_cli_startup --smoke)
  set_tests_properties(virede_bench_cli_startup_smoke PROPERTIES TIMEOUT 120)
endif()
