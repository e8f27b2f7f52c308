# brenlow_module(NAME SOURCES ... DEPS ...): one folder = one static library brenlow_<NAME>.
function(brenlow_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    # A module that has only headers so far.
    add_library(brenlow_${name} INTERFACE)
    target_include_directories(brenlow_${name} INTERFACE ${BRENLOW_DAEMON_ROOT})
    target_link_libraries(brenlow_${name} INTERFACE ${M_DEPS} Threads::Threads)
    return()
  endif()
  add_library(brenlow_${name} STATIC ${M_SOURCES})
  target_include_directories(brenlow_${name} PUBLIC ${BRENLOW_DAEMON_ROOT})
  target_link_libraries(brenlow_${name} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# brenlow_test(NAME SOURCES ... DEPS ...): one GoogleTest executable, run by ctest as one test. Every
# test program links the tests' shared helpers (internal/testsupport).
function(brenlow_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} brenlow_testsupport GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    BRENLOW_TESTDATA="${BRENLOW_DAEMON_ROOT}/testdata"
    BRENLOW_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# brenlow_test_runs(TEST PROGRAM ...): the test runs these programs of the build, so building it
# builds them; only its link waits for them (add_dependencies would hold back its compilation too,
# behind everything the programs are built from).
function(brenlow_test_runs test)
  foreach(program ${ARGN})
    set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# brenlow_folder_module(NAME DEPS ... [TEST_DEPS ...]): the library is every *.cc of the folder but
# *_test.cc and *_fuzz.cc; the tests (*_test.cc) form one executable NAME_test.
function(brenlow_folder_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzz)
    list(REMOVE_ITEM srcs ${fuzz})
  endif()
  brenlow_module(${name} SOURCES ${srcs} DEPS ${M_DEPS})
  if(tests AND BUILD_TESTING)
    brenlow_test(${name}_test SOURCES ${tests} DEPS brenlow_${name} ${M_TEST_DEPS})
  endif()
endfunction()
