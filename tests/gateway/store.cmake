# The store's tests: both engines against a real SQLite file and a real
# PostgreSQL server (started by pgtest.py as an unprivileged user; those
# tests are skipped, saying why, only when the server binaries are absent).
file(GLOB VIREDE_STORE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_store*.cpp)
add_executable(virede_gateway_store_tests ${VIREDE_STORE_TESTS})
target_include_directories(virede_gateway_store_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(virede_gateway_store_tests PRIVATE
  VIREDE_TEST_PYTHON="${Python3_EXECUTABLE}"
  VIREDE_TEST_PGTEST="${CMAKE_CURRENT_SOURCE_DIR}/pgtest.py")
target_link_libraries(virede_gateway_store_tests PRIVATE virede_gateway_store GTest::gtest_main)
gtest_discover_tests(virede_gateway_store_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
virede_gateway_e2e(store_files test_store_files.py 300)
# Two gateways on one PostgreSQL hear each other's commits (LISTEN/NOTIFY).
virede_gateway_e2e(store_notify test_store_notify.py 300)
