# People, cards and access groups: end to end on both stores.
virede_gateway_e2e(access test_access.py 300)
# What a controller must hold, computed (gateway/access).
find_package(GTest REQUIRED)
add_executable(virede_gateway_access_tests ${CMAKE_CURRENT_LIST_DIR}/test_access_model.cpp
  ${PROJECT_SOURCE_DIR}/gateway/access/AccessModel.cpp)
target_include_directories(virede_gateway_access_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(virede_gateway_access_tests PRIVATE virede_common GTest::gtest_main)
gtest_discover_tests(virede_gateway_access_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
# The card sync: the controllers' sorted lists kept in step (the simulator).
virede_gateway_e2e(sync test_sync.py 600)
# The card sync of two gateways on one PostgreSQL store.
virede_gateway_e2e(sync_shared test_sync_shared.py 300)
