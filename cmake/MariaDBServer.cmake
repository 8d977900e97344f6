# One MariaDB server for the whole test run (tests/mariadb/server.sh): a CTest fixture starts it
# before the first test that needs it and stops it after the last. Those tests take turns on it
# (a resource lock), so that each can count the server's statements and connections as its own,
# and one of them can restart it.
set(OSTREL_MARIADB_DIR ${PROJECT_BINARY_DIR}/mariadb)
set(OSTREL_MARIADB_SCRIPT ${PROJECT_SOURCE_DIR}/tests/mariadb/server.sh)
add_test(NAME mariadb_start COMMAND ${OSTREL_MARIADB_SCRIPT} start ${OSTREL_MARIADB_DIR})
add_test(NAME mariadb_stop COMMAND ${OSTREL_MARIADB_SCRIPT} stop ${OSTREL_MARIADB_DIR})
set_tests_properties(mariadb_start PROPERTIES FIXTURES_SETUP mariadb TIMEOUT 120)
set_tests_properties(mariadb_stop PROPERTIES FIXTURES_CLEANUP mariadb TIMEOUT 60)

# ostrel_uses_mariadb(<test>): the test runs against the server; it finds it through
# OSTREL_MARIADB_DIR (the "port", "socket" and "ca.pem" files) and can restart it with
# OSTREL_MARIADB_SCRIPT.
function(ostrel_uses_mariadb test)
  if(NOT TEST ${test})
    return()
  endif()
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED mariadb)
  set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK mariadb)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "OSTREL_MARIADB_DIR=${OSTREL_MARIADB_DIR}" "OSTREL_MARIADB_SCRIPT=${OSTREL_MARIADB_SCRIPT}")
endfunction()
