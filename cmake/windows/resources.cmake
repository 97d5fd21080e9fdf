# lumaq_windows_resources(target): the icon (drawn at build time) and the version into an exe.
function(lumaq_windows_resources target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(LUMAQ_ICON ${dir}/lumaq-customer.ico)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${LUMAQ_ICON}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/windows/make_icon.py ${LUMAQ_ICON}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/windows/make_icon.py
    COMMENT "Drawing the program's icon")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/resources.rc.in ${dir}/resources.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/resources.rc)
  set_source_files_properties(${dir}/resources.rc PROPERTIES OBJECT_DEPENDS ${LUMAQ_ICON})
endfunction()
