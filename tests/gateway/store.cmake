# The store's tests: both engines against a real SQLite file and a real
# PostgreSQL server (started by pgtest.py as an unprivileged user; those
# tests are skipped, saying why, only when the server binaries are absent).
# The store's sources are compiled in directly, so that these tests do not
# wait for the rest of the gateway.
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VIREDE_STORE_PQXX REQUIRED IMPORTED_TARGET libpqxx libpq)
pkg_check_modules(VIREDE_STORE_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_package(OpenSSL REQUIRED)
file(GLOB VIREDE_STORE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/gateway/store/*.cpp
  ${PROJECT_SOURCE_DIR}/gateway/access/*.cpp ${PROJECT_SOURCE_DIR}/gateway/common/Password.cpp)
file(GLOB VIREDE_STORE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_store*.cpp)
add_executable(virede_gateway_store_tests ${VIREDE_STORE_TESTS} ${VIREDE_STORE_SOURCES})
target_include_directories(virede_gateway_store_tests PRIVATE
  ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(virede_gateway_store_tests PRIVATE
  VIREDE_TEST_PYTHON="${Python3_EXECUTABLE}"
  VIREDE_TEST_PGTEST="${CMAKE_CURRENT_SOURCE_DIR}/pgtest.py")
target_link_libraries(virede_gateway_store_tests PRIVATE virede_records virede_common
  SQLite::SQLite3 PkgConfig::VIREDE_STORE_PQXX PkgConfig::VIREDE_STORE_ARGON2 OpenSSL::Crypto
  Threads::Threads GTest::gtest_main)
gtest_discover_tests(virede_gateway_store_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
virede_gateway_e2e(store_files test_store_files.py 300)
