# The gateway's manual page and the bash completions of the gateway and the
# simulator, against the programs' --help and the installed tree.
virede_gateway_e2e(manual test_manual.py 120)
if(TEST gateway.manual)
  set_property(TEST gateway.manual APPEND PROPERTY ENVIRONMENT "VIREDE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
