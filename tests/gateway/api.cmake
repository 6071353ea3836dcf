# The HTTP outlet: unit tests of its text rules, and end-to-end tests of
# every route against the real gateway process and simulators.
find_package(GTest REQUIRED)
add_executable(virede_gateway_api_tests ${CMAKE_CURRENT_LIST_DIR}/test_api_units.cpp)
target_include_directories(virede_gateway_api_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(virede_gateway_api_tests PRIVATE virede_gateway_core GTest::gtest_main)
gtest_discover_tests(virede_gateway_api_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
virede_gateway_e2e(api test_api.py 240)
virede_gateway_e2e(http test_http.py 240)
virede_gateway_e2e(http_attacks test_http_attacks.py 900)
