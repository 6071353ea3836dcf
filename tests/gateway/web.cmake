# The web page in a real browser (headless Chromium through Selenium),
# against a real gateway and simulators.  Needs python3-selenium, chromium
# and chromium-driver (scripts/install-deps); skipped with a note when one
# is missing.  The interpreter is the first that can import selenium: a
# Python of its own on PATH (pyenv, venv) may not see Debian's package.
set(_web_python "")
foreach(_candidate ${Python3_EXECUTABLE} /usr/bin/python3)
  if(NOT _web_python)
    execute_process(COMMAND ${_candidate} -c "import selenium" RESULT_VARIABLE _rc
                    OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(_web_python ${_candidate})
    endif()
  endif()
endforeach()
if(NOT _web_python OR NOT EXISTS /usr/bin/chromium OR NOT EXISTS /usr/bin/chromedriver)
  message(STATUS "gateway.web: skipped (needs python3-selenium, chromium and chromium-driver)")
  return()
endif()
add_test(NAME gateway.web
  COMMAND ${_web_python} ${CMAKE_CURRENT_SOURCE_DIR}/test_web.py -v)
set_tests_properties(gateway.web PROPERTIES
  ENVIRONMENT "${VIREDE_GATEWAY_TEST_ENV}" TIMEOUT 240)
add_test(NAME gateway.web_audit
  COMMAND ${_web_python} ${CMAKE_CURRENT_SOURCE_DIR}/test_web_audit.py -v)
set_tests_properties(gateway.web_audit PROPERTIES
  ENVIRONMENT "${VIREDE_GATEWAY_TEST_ENV}" TIMEOUT 240)
# The sign-in with a user name and password, in the same browser setup.
add_test(NAME gateway.web_signin
  COMMAND ${_web_python} ${CMAKE_CURRENT_SOURCE_DIR}/test_web_signin.py -v)
set_tests_properties(gateway.web_signin PROPERTIES
  ENVIRONMENT "${VIREDE_GATEWAY_TEST_ENV}" TIMEOUT 240)

# The People, Groups, Sync and Alarms views and the lockdown banner; the
# alarms' class is skipped while the gateway has no alarms route.
add_test(NAME gateway.web_access
  COMMAND ${_web_python} ${CMAKE_CURRENT_SOURCE_DIR}/test_web_access.py -v)
set_tests_properties(gateway.web_access PROPERTIES
  ENVIRONMENT "${VIREDE_GATEWAY_TEST_ENV}" TIMEOUT 240)

# The Attendance view.
add_test(NAME gateway.web_attendance
  COMMAND ${_web_python} ${CMAKE_CURRENT_SOURCE_DIR}/test_web_attendance.py -v)
set_tests_properties(gateway.web_attendance PROPERTIES
  ENVIRONMENT "${VIREDE_GATEWAY_TEST_ENV}" TIMEOUT 240)
