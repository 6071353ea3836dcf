# A new user's path: the README's gateway commands as written, the demo on
# the built programs, the example configuration, the references against
# the program.
virede_gateway_e2e(readme test_readme.py 240)
if(TEST gateway.readme)
  set_property(TEST gateway.readme APPEND PROPERTY ENVIRONMENT "VIREDE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
