# ostrel_module(<name> DEPS <targets...> [TEST_DEPS <targets...>])
#
# One library per source folder: every *.cpp of the folder except *_test.cpp. The *_test.cpp
# files of the folder become one GoogleTest executable registered with CTest. Sub-folders are
# modules of their own.
function(ostrel_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(OSTREL_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ostrel_testsupport ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "OSTREL_AGENT_BIN=$<TARGET_FILE:ostrel-agent>;OSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
