# The link workers, the operations table, leases and the record decoder,
# against the real simulator over UDP and a pseudo-terminal.
add_executable(virede_gateway_links_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/test_links.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_links_operations.cpp)
target_include_directories(virede_gateway_links_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(virede_gateway_links_tests PRIVATE
  virede_gateway_core virede_sim_process GTest::gtest_main Threads::Threads)
add_dependencies(virede_gateway_links_tests virede-sim)
gtest_discover_tests(virede_gateway_links_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
virede_gateway_e2e(exactly_once test_exactly_once.py 240)
