# What tests need from outside the build: a service of the test run's own (a database server, a
# JVM) or packages installed once per build tree. Each is a CTest fixture driven by a script of
# its own under tests/:
#   <script> start <dir>   before the first test that needs it: make it ready in <dir>
#   <script> stop <dir>    after the last one (SERVICE fixtures): stop it and remove <dir>
# <dir> is <build>/<name>; a script may take more actions for the tests themselves (restart...).
#
# ostrel_test_fixture(<name> <script> [SERVICE] [EXCLUSIVE] [TIMEOUT <seconds>])
#   EXCLUSIVE: the tests that use it take turns (a resource lock), so that each can count the
#   service's requests or connections as its own, and one may stop and start it.
# ostrel_uses_fixture(<test> <name>...): the test (a module's test entry, skipped when it does not
#   exist) runs with the fixtures ready; it finds each through OSTREL_<NAME>_DIR and
#   OSTREL_<NAME>_SCRIPT (upper case), read by tests/support's TestFixture.
function(ostrel_test_fixture name script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "SERVICE;EXCLUSIVE" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(dir ${PROJECT_BINARY_DIR}/${name})
  add_test(NAME ${name}_start COMMAND ${script} start ${dir})
  set_tests_properties(${name}_start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT ${arg_TIMEOUT})
  if(arg_SERVICE)
    add_test(NAME ${name}_stop COMMAND ${script} stop ${dir})
    set_tests_properties(${name}_stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 60)
  endif()
  string(TOUPPER ${name} var)
  set_property(GLOBAL PROPERTY OSTREL_FIXTURE_ENV_${name}
    "OSTREL_${var}_DIR=${dir}" "OSTREL_${var}_SCRIPT=${script}")
  set_property(GLOBAL PROPERTY OSTREL_FIXTURE_EXCLUSIVE_${name} ${arg_EXCLUSIVE})
endfunction()

function(ostrel_uses_fixture test)
  if(NOT TEST ${test})
    return()
  endif()
  foreach(name IN LISTS ARGN)
    get_property(env GLOBAL PROPERTY OSTREL_FIXTURE_ENV_${name})
    if(NOT env)
      message(FATAL_ERROR "ostrel_uses_fixture(${test}): no test fixture named ${name}")
    endif()
    get_property(exclusive GLOBAL PROPERTY OSTREL_FIXTURE_EXCLUSIVE_${name})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${name})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
    if(exclusive)
      set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK ${name})
    endif()
  endforeach()
endfunction()

# One MariaDB server (root over its socket, TLS from an authority of its own) and one Jolokia
# agent on the JDK; the tests count their statements and requests, and restart them.
ostrel_test_fixture(mariadb ${PROJECT_SOURCE_DIR}/tests/mariadb/server.sh SERVICE EXCLUSIVE TIMEOUT 120)
ostrel_test_fixture(jolokia ${PROJECT_SOURCE_DIR}/tests/jolokia/agent.sh SERVICE EXCLUSIVE TIMEOUT 120)
# The pinned Node packages that build and read the update repositories of the self-updater's
# tests (an independent implementation of the update framework).
ostrel_test_fixture(tuf_node ${PROJECT_SOURCE_DIR}/tests/tuf/setup.sh TIMEOUT 600)
# The pinned Node packages of the independent trace receivers (OTLP over gRPC, Jaeger Thrift)
# that the exporters' tests send to.
ostrel_test_fixture(tracing_peers ${PROJECT_SOURCE_DIR}/tests/tracing/peers.sh TIMEOUT 600)
