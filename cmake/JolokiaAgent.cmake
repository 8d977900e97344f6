# One Jolokia agent for the whole test run (tests/jolokia/agent.sh): a CTest fixture compiles
# and starts it before the first test that needs it and stops it after the last. Those tests
# take turns on it (a resource lock), so that each can count the requests it sent, and one of
# them can stop it and start it again.
set(OSTREL_JOLOKIA_DIR ${PROJECT_BINARY_DIR}/jolokia)
set(OSTREL_JOLOKIA_SCRIPT ${PROJECT_SOURCE_DIR}/tests/jolokia/agent.sh)
add_test(NAME jolokia_start COMMAND ${OSTREL_JOLOKIA_SCRIPT} start ${OSTREL_JOLOKIA_DIR})
add_test(NAME jolokia_stop COMMAND ${OSTREL_JOLOKIA_SCRIPT} stop ${OSTREL_JOLOKIA_DIR})
set_tests_properties(jolokia_start PROPERTIES FIXTURES_SETUP jolokia TIMEOUT 120)
set_tests_properties(jolokia_stop PROPERTIES FIXTURES_CLEANUP jolokia TIMEOUT 60)

# ostrel_uses_jolokia(<test>): the test runs against the agent; it finds it through
# OSTREL_JOLOKIA_DIR (the "port", "user" and "password" files) and can stop and start it with
# OSTREL_JOLOKIA_SCRIPT.
function(ostrel_uses_jolokia test)
  if(NOT TEST ${test})
    return()
  endif()
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED jolokia)
  set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK jolokia)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "OSTREL_JOLOKIA_DIR=${OSTREL_JOLOKIA_DIR}" "OSTREL_JOLOKIA_SCRIPT=${OSTREL_JOLOKIA_SCRIPT}")
endfunction()
