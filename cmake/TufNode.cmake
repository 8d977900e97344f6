# The Node packages that build and read the update repositories of the tests (tests/tuf): a
# CTest fixture installs the pinned versions under the build tree before the first test that
# needs them.
set(OSTREL_TUF_NODE_DIR ${PROJECT_BINARY_DIR}/tuf-node)
add_test(NAME tuf_node_setup
         COMMAND ${PROJECT_SOURCE_DIR}/tests/tuf/setup.sh ${OSTREL_TUF_NODE_DIR})
set_tests_properties(tuf_node_setup PROPERTIES FIXTURES_SETUP tuf_node TIMEOUT 300)

# ostrel_uses_tuf_node(<test>): the test runs node on the scripts in OSTREL_TUF_NODE_DIR.
function(ostrel_uses_tuf_node test)
  if(NOT TEST ${test})
    return()
  endif()
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED tuf_node)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "OSTREL_TUF_NODE_DIR=${OSTREL_TUF_NODE_DIR}")
endfunction()
