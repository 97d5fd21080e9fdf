include_guard(GLOBAL)
# lumaq_wine_gui_test(name SIZE SOURCES... DEPS...): a GoogleTest program that
# needs real windows, run as one test in a Wine desktop of the given size
# (WIDTHxHEIGHT) on an Xvfb server of its own (wine_desktop.sh).
function(lumaq_wine_gui_test name size)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest lumaq_gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  lumaq_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(wine ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(NOT wine)
    set(wine wine)
  endif()
  list(GET wine 0 wine)
  add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/tests/wine_desktop.sh ${wine} ${size} ${LUMAQ_SKIP_EXIT}
                                $<TARGET_FILE:${name}>)
  # One at a time: the desktops of one Wine prefix share its screen's size, and a test started beside another
  # finds the other's work area.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS gui SKIP_RETURN_CODE ${LUMAQ_SKIP_EXIT}
                       RESOURCE_LOCK wine_desktop)
endfunction()
