# The Windows target's libraries, from the prefix that scripts/build-windows builds (cmake/windows/deps.sh).
# The target names are those of the Linux build, so the folders' build files need no platform branches.
if(NOT LUMAQ_MINGW_PREFIX)
  message(FATAL_ERROR "the Windows build needs -DLUMAQ_MINGW_PREFIX (scripts/build-windows sets it)")
endif()

add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
# Boost's system messages (Asio's and Beast's errors) in UTF-8, as the rest of the app's texts, not in the
# ANSI code page.
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)
# One exe with no MinGW DLLs beside it.
add_link_options(-static)
# After every link line, so that static libraries anywhere on it find the system's import libraries.
string(APPEND CMAKE_C_STANDARD_LIBRARIES " -lws2_32 -lmswsock -lcrypt32 -liphlpapi -lbcrypt")
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lws2_32 -lmswsock -lcrypt32 -liphlpapi -lbcrypt")

# Static archives only: an import library found by accident would make the exe need a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(B2 REQUIRED IMPORTED_TARGET libb2)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# Static libraries on Windows: no dllimport in their headers, and what their .pc lists as private
# (which IMPORTED_TARGET ignores) on the link line.
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_compile_definitions(PkgConfig::CARES INTERFACE CARES_STATICLIB)
target_link_libraries(PkgConfig::CARES INTERFACE ws2_32 advapi32 iphlpapi)
find_library(LUMAQ_MINGW_ZLIB NAMES libz.a z REQUIRED)
target_link_libraries(PkgConfig::PNG INTERFACE ${LUMAQ_MINGW_ZLIB})

# Boost: Debian's headers, JSON and URL compiled into the prefix.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE ${LUMAQ_MINGW_PREFIX}/include)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
foreach(lib json url)
  add_library(Boost::${lib} STATIC IMPORTED)
  set_target_properties(Boost::${lib} PROPERTIES IMPORTED_LOCATION ${LUMAQ_MINGW_PREFIX}/lib/libboost_${lib}.a)
  target_link_libraries(Boost::${lib} INTERFACE Boost::headers)
endforeach()

if(NOT LUMAQ_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Discovery runs each test exe under Wine: inside ctest (and its Wine wrapper), not at build time.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/lwip.cmake)
