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
endfunction()

# lumaq_library(name SOURCES... DEPS...): one static library per source folder.
function(lumaq_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(lumaq_${name} STATIC ${L_SOURCES})
  target_include_directories(lumaq_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lumaq_${name} PUBLIC ${L_DEPS})
  lumaq_warnings(lumaq_${name})
endfunction()

# lumaq_test(name SOURCES... DEPS...): a GoogleTest binary registered with CTest.
function(lumaq_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  lumaq_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
