# The independent receivers of the trace exporters' tests (tests/tracing): Node.js programs on
# npm packages, pinned by tests/tracing/package-lock.json, that a CTest fixture installs into the
# build tree before the first test that needs them (once: a tree already installed is kept). The
# script bounds the installation itself, below the fixture's own time-out.
set(OSTREL_TRACING_PEERS ${PROJECT_BINARY_DIR}/tracing-peers)
add_test(NAME tracing_peers_install
         COMMAND ${PROJECT_SOURCE_DIR}/tests/tracing/peers.sh ${OSTREL_TRACING_PEERS})
set_tests_properties(tracing_peers_install PROPERTIES FIXTURES_SETUP tracing_peers TIMEOUT 600)

# ostrel_uses_tracing_peers(<test>): the test finds the packages through OSTREL_TRACING_PEERS
# (its node_modules) and the receivers' scripts under tests/tracing of OSTREL_SOURCE_DIR.
function(ostrel_uses_tracing_peers test)
  if(NOT TEST ${test})
    return()
  endif()
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED tracing_peers)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "OSTREL_TRACING_PEERS=${OSTREL_TRACING_PEERS}")
endfunction()
