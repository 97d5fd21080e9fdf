# Every target of ours is built with warnings on. They are errors in our own
# configurations (scripts/test turns LUMAQ_WERROR on), not in a user's build,
# where another compiler's false positives must not stop it.
option(LUMAQ_WERROR "treat warnings as errors" OFF)

function(lumaq_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  if(LUMAQ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 at -O3 warns of overlapping copies inside std::string's own
  # inlined code (GCC bug 105329), which no source change here can answer.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
endfunction()

# lumaq_library(name SOURCES... [LINUX_SOURCES...] DEPS...): one static library per source folder.
# LINUX_SOURCES are left out of the Windows build: Linux's own desktop code, and what is not yet
# ported to the platform seams.
function(lumaq_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LINUX_SOURCES;DEPS" ${ARGN})
  if(NOT WIN32)
    list(APPEND L_SOURCES ${L_LINUX_SOURCES})
  endif()
  add_library(lumaq_${name} STATIC ${L_SOURCES})
  target_include_directories(lumaq_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lumaq_${name} PUBLIC ${L_DEPS})
  lumaq_warnings(lumaq_${name})
endfunction()

# lumaq_test(name [LINUX_ONLY] [ONE_PROCESS] SOURCES... [LINUX_SOURCES...] DEPS...): a GoogleTest binary
# registered with CTest. A LINUX_ONLY test, and the LINUX_SOURCES of one, are not built for Windows (the build
# leaves them out, so no test skips itself there). ONE_PROCESS: see lumaq_test_process.
function(lumaq_test name)
  cmake_parse_arguments(T "LINUX_ONLY;ONE_PROCESS" "TIMEOUT" "SOURCES;LINUX_SOURCES;DEPS;LABELS" ${ARGN})
  if(WIN32 AND T_LINUX_ONLY)
    return()
  endif()
  if(NOT WIN32)
    list(APPEND T_SOURCES ${T_LINUX_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest lumaq_gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  lumaq_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_ONE_PROCESS)
    lumaq_test_process(${name} ${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    return()
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# lumaq_test_process(name target [ARGS...] [PROPERTIES...]): the GoogleTest program as one CTest test, for
# suites that set up something dear once per suite (a mock panel, an enrolment, a display), which
# gtest_discover_tests would set up again in a process per test. The output names every failing case; a
# run in which a case skipped itself and none failed counts as skipped (tests/support/gtest_main.cpp).
function(lumaq_test_process name target)
  cmake_parse_arguments(P "" "" "ARGS;PROPERTIES" ${ARGN})
  add_test(NAME ${name} COMMAND ${target} ${P_ARGS} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${LUMAQ_SKIP_EXIT} ${P_PROPERTIES})
endfunction()
