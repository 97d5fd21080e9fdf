# What `cmake --install` puts on a Linux desktop: the program, its launcher
# (which also declares the URL scheme), its icon in the hicolor theme and its
# man page. The PNG sizes and the compressed man page are made at build time.
include(GNUInstallDirs)

install(TARGETS lumaq-customer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  return()  # the rest is the Linux desktop's
endif()

find_program(RSVG_CONVERT rsvg-convert REQUIRED)  # librsvg2-bin
find_program(GZIP gzip REQUIRED)

set(LUMAQ_DATA ${CMAKE_CURRENT_SOURCE_DIR}/data)
set(LUMAQ_ICON_SIZES 16 22 24 32 48 64 128 256)
set(LUMAQ_ICON_SVG ${LUMAQ_DATA}/icons/lumaq-customer.svg)
set(LUMAQ_DATA_OUT ${CMAKE_CURRENT_BINARY_DIR}/data)

set(made)
foreach(size ${LUMAQ_ICON_SIZES})
  set(png ${LUMAQ_DATA_OUT}/icons/${size}x${size}/lumaq-customer.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMAQ_DATA_OUT}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${LUMAQ_ICON_SVG}
    DEPENDS ${LUMAQ_ICON_SVG} VERBATIM)
  list(APPEND made ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# -n: no name or time stamp inside, so the same page gives the same bytes.
set(man ${LUMAQ_DATA_OUT}/lumaq-customer.1.gz)
add_custom_command(OUTPUT ${man}
  COMMAND ${GZIP} -9n --stdout ${LUMAQ_DATA}/lumaq-customer.1 > ${man}
  DEPENDS ${LUMAQ_DATA}/lumaq-customer.1)
list(APPEND made ${man})
add_custom_target(lumaq_data ALL DEPENDS ${made})
# The program's build makes them too, so that an install after building only the program finds them.
add_dependencies(lumaq-customer lumaq_data)

install(FILES ${LUMAQ_DATA}/lumaq-customer.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LUMAQ_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# A package's triggers bring the desktop database up to date; an install straight into a prefix does it here,
# so that openers find the launcher as the handler of lumaq-control: links (without a per-user entry).
find_program(UPDATE_DESKTOP_DATABASE update-desktop-database)  # desktop-file-utils
if(UPDATE_DESKTOP_DATABASE)
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      execute_process(COMMAND ${UPDATE_DESKTOP_DATABASE} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
    endif()")
endif()
