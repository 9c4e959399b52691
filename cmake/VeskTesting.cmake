# Test programs, registered with CTest. Labels: "unit" for a GoogleTest program
# that tests modules in-process, "e2e" for one that starts the built programs
# and talks to them (give it LABELS e2e), "gui" for a program that shows
# windows (Qt Test on the offscreen platform, or a virtual X display).

# vesk_register_test(<name> <timeout-or-empty> <labels> <environment>)
# Adds <name> (an executable target) as one CTest test, built into
# <build>/tests, with a time-out (300 s unless given) so a hang fails.
function(vesk_register_test name timeout labels environment)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           VESK_TEST ON)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT timeout)
    set(timeout 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}"
    ENVIRONMENT "${environment}")
endfunction()

# vesk_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [DEPENDS targets...] [TIMEOUT s])
# A GoogleTest program registered with CTest as one test, labelled "unit"
# unless its LABELS name it "e2e". DEPENDS names the programs a test starts, so
# they are built first.
function(vesk_add_gtest name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        vesk_build_flags)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set(labels ${ARG_LABELS})
  if(NOT "e2e" IN_LIST labels)
    list(PREPEND labels unit)
  endif()
  vesk_register_test(${name} "${ARG_TIMEOUT}" "${labels}" "VESK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# vesk_add_qttest(<name> SOURCES ... LIBS ... [TIMEOUT s])
# A Qt Test program for windows, run on the offscreen platform.
function(vesk_add_qttest name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test Qt6::Widgets vesk_build_flags)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  vesk_register_test(${name} "${ARG_TIMEOUT}" "gui"
    "QT_QPA_PLATFORM=offscreen;VESK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
