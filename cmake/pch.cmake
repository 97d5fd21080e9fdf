# Most of a unit's compile time here goes into parsing the same Boost, GoogleTest and standard headers, and
# most test programs have one or two sources, so a header precompiled per target would not pay. Instead two
# are built once per configuration, one for the libraries and programs and one for the tests, and every
# target of ours reuses one of them. LUMAQ_PCH=OFF builds without them: sources must still stand alone.
#
# GCC takes a precompiled header only when the macros it saw are defined alike in the unit that uses it, and
# Clang refuses one whose definitions differ (with -Werror neither falls back silently), so every user gets
# the definitions that the imported targets behind these headers carry, whether it links them or not.
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(lumaq_pch_default ON)
else()
  set(lumaq_pch_default OFF)
endif()
option(LUMAQ_PCH "share precompiled headers of the third-party and standard headers" ${lumaq_pch_default})

set(LUMAQ_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <expected> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <span> <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <vector>)
set(LUMAQ_PCH_LIB_HEADERS ${LUMAQ_PCH_STD_HEADERS}
  <boost/asio/buffer.hpp> <boost/asio/error.hpp> <boost/beast/core/flat_buffer.hpp> <boost/beast/http.hpp>
  <boost/json.hpp> <boost/url/parse.hpp> <boost/url/url.hpp> <boost/url/url_view.hpp> <fmt/format.h>)
# <filesystem> brings <iomanip>, whose std::quoted ADL would prefer to a source's own quoted(): only the
# tests have it, and GoogleTest's headers bring <iomanip> anyway.
set(LUMAQ_PCH_TEST_HEADERS ${LUMAQ_PCH_LIB_HEADERS} <filesystem> <gtest/gtest.h> <gmock/gmock.h>)
# With the headers precompiled GCC 12 inlines differently, and in these units it then warns of string copies
# out of bounds that no path takes (std::string's and MinGW's wmemcpy): they compile from their own headers.
set(LUMAQ_PCH_GCC12_SKIP
  tests/customerapp/mock_panel_spawn.cpp src/winshell/scheme_registry.cpp tests/winshell/scheme_registry_test.cpp
  tests/winshell/open_external_win_test.cpp tests/cmd/binary_win_test.cpp tests/cmd/data_dir_win_test.cpp)
set(LUMAQ_PCH_LIB_DEPS Boost::json Boost::url fmt::fmt Threads::Threads)
set(LUMAQ_PCH_TEST_DEPS ${LUMAQ_PCH_LIB_DEPS} GTest::gmock GTest::gtest)

# The compile definitions and options (-pthread defines a macro) that linking the given targets would bring,
# through their own dependencies too.
function(lumaq_pch_usage defs_out options_out)
  set(seen)
  set(defs)
  set(options)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo dep)
    if(NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    foreach(kind defs options)
      if(kind STREQUAL "defs")
        get_target_property(v ${dep} INTERFACE_COMPILE_DEFINITIONS)
      else()
        get_target_property(v ${dep} INTERFACE_COMPILE_OPTIONS)
      endif()
      if(v)
        list(APPEND ${kind} ${v})
      endif()
    endforeach()
    get_target_property(l ${dep} INTERFACE_LINK_LIBRARIES)
    if(l)
      list(APPEND todo ${l})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES defs)
  list(REMOVE_DUPLICATES options)
  set(${defs_out} ${defs} PARENT_SCOPE)
  set(${options_out} ${options} PARENT_SCOPE)
endfunction()

# Gives a target what a user of the precompiled header made from the given targets' headers must have.
function(lumaq_pch_use target deps)
  lumaq_pch_usage(defs options ${deps})
  # GLib's flags bring -pthread (and with it _REENTRANT) to the desktop code's units: all get it.
  if(NOT WIN32)
    list(APPEND options -pthread)
  endif()
  target_compile_definitions(${target} PRIVATE ${defs})
  target_compile_options(${target} PRIVATE ${options})
endfunction()

# One object library per header set; it holds the precompiled header that the others reuse.
function(lumaq_pch_target name headers deps)
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header's own unit.\n")
  add_library(${name} OBJECT ${source})
  # Only for their include directories: nothing links this library.
  foreach(dep ${deps})
    if(TARGET ${dep})
      target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
  endforeach()
  lumaq_pch_use(${name} "${deps}")
  target_precompile_headers(${name} PRIVATE ${headers})
  lumaq_warnings(${name})
endfunction()

function(lumaq_pch_collect dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    lumaq_pch_collect(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(lumaq_uses_gtest target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(${out} OFF PARENT_SCOPE)
  foreach(lib ${libs})
    if(lib MATCHES "^GTest::")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Called once every target is known: the static libraries and executables of our own folders with C++
# sources reuse the tests' header if they link GoogleTest, the libraries' header otherwise.
function(lumaq_precompile_headers)
  if(NOT LUMAQ_PCH)
    return()
  endif()
  lumaq_pch_target(lumaq_pch_lib "${LUMAQ_PCH_LIB_HEADERS}" "${LUMAQ_PCH_LIB_DEPS}")
  if(NOT LUMAQ_FUZZ)
    lumaq_pch_target(lumaq_pch_test "${LUMAQ_PCH_TEST_HEADERS}" "${LUMAQ_PCH_TEST_DEPS}")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(file ${LUMAQ_PCH_GCC12_SKIP})
      get_filename_component(dir ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${dir}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endforeach()
  endif()
  lumaq_pch_collect(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target MATCHES "^lumaq_pch_")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    lumaq_uses_gtest(${target} tests)
    if(tests AND TARGET lumaq_pch_test)
      lumaq_pch_use(${target} "${LUMAQ_PCH_TEST_DEPS}")
      target_precompile_headers(${target} REUSE_FROM lumaq_pch_test)
    else()
      lumaq_pch_use(${target} "${LUMAQ_PCH_LIB_DEPS}")
      target_precompile_headers(${target} REUSE_FROM lumaq_pch_lib)
    endif()
  endforeach()
endfunction()
