# The Windows packages, made by every build once the exe is linked: the
# per-user installer and a zip of the exe, in <build>/dist
# (scripts/package-windows, which needs Debian's nsis).
find_program(LUMAQ_MAKENSIS makensis REQUIRED)
set(LUMAQ_WINDOWS_DIST ${CMAKE_BINARY_DIR}/dist)
# The installer test (tests/cmd/package) finds it here.
set(LUMAQ_WINDOWS_SETUP ${LUMAQ_WINDOWS_DIST}/lumaq-customer-${PROJECT_VERSION}-setup.exe CACHE INTERNAL "")
set(LUMAQ_WINDOWS_ZIP ${LUMAQ_WINDOWS_DIST}/lumaq-customer-${PROJECT_VERSION}-windows-x64.zip)
add_custom_command(OUTPUT ${LUMAQ_WINDOWS_SETUP} ${LUMAQ_WINDOWS_ZIP}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-windows ${CMAKE_BINARY_DIR}
  DEPENDS lumaq-customer ${PROJECT_SOURCE_DIR}/scripts/package-windows ${PROJECT_SOURCE_DIR}/data/windows/installer.nsi
  COMMENT "Packaging the installer and the zip")
add_custom_target(windows-packages ALL DEPENDS ${LUMAQ_WINDOWS_SETUP} ${LUMAQ_WINDOWS_ZIP})
