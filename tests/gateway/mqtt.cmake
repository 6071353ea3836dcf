# The MQTT outlet and several gateways on one store: the topics and
# payloads as a unit, then real mosquitto (and PostgreSQL), the simulator
# and gateway processes end to end.
find_package(GTest REQUIRED)
add_executable(virede_gateway_mqtt_tests ${CMAKE_CURRENT_LIST_DIR}/test_mqtt_topics.cpp)
target_link_libraries(virede_gateway_mqtt_tests PRIVATE virede_gateway_core GTest::gtest_main)
gtest_discover_tests(virede_gateway_mqtt_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
virede_gateway_e2e(mqtt test_mqtt.py 240)
virede_gateway_e2e(distribution test_distribution.py 240)
