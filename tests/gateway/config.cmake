# The configuration file and the token file.
find_package(GTest REQUIRED)
add_executable(virede_gateway_config_tests ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp)
target_link_libraries(virede_gateway_config_tests PRIVATE virede_gateway_core GTest::gtest_main)
gtest_discover_tests(virede_gateway_config_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
virede_gateway_e2e(command_line test_command_line.py 120)
virede_gateway_e2e(start test_start.py 180)
