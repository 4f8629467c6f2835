# What `cmake --install` puts under the prefix, and nothing else: the
# program, its web process extension, its desktop entry (which makes zorvu:
# links open it), its icons in the hicolor theme, its manual page, and its
# copyright file and changelog. Included by desktop/native/CMakeLists.txt
# once the program and the icon target exist.
include(GNUInstallDirs)

install(TARGETS zorvu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The web process extension where the program looks for it, relative to its
# own folder (ZORVU_WEB_EXTENSION_DIR from bin/).
if(NOT CMAKE_INSTALL_BINDIR STREQUAL "bin")
  message(FATAL_ERROR "the program finds its web process extension at ${ZORVU_WEB_EXTENSION_DIR} from bin/")
endif()
install(TARGETS zorvu_web_extension LIBRARY DESTINATION ${ZORVU_WEB_EXTENSION_SUBDIR})
install(DIRECTORY ${ZORVU_ICON_DIR}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
  FILES_MATCHING PATTERN "*.png")
# Where Debian keeps a package's copyright file and changelog:
# doc/<package name>. The changelog and the manual page go in compressed as
# Debian has them (gzip -9n: no name, no time, the same bytes every time),
# made when the build is configured (again when either changes).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zorvu)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_CURRENT_LIST_DIR}/zorvu.1.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zorvu.1.in ${CMAKE_CURRENT_BINARY_DIR}/install-docs/zorvu.1 @ONLY)
foreach(zorvu_doc ${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_CURRENT_BINARY_DIR}/install-docs/zorvu.1)
  get_filename_component(zorvu_doc_name ${zorvu_doc} NAME)
  execute_process(COMMAND gzip -9nc ${zorvu_doc} OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/install-docs/${zorvu_doc_name}.gz
    RESULT_VARIABLE zorvu_gzip_result)
  if(NOT zorvu_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip ${zorvu_doc}: ${zorvu_gzip_result}")
  endif()
endforeach()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install-docs/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zorvu)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install-docs/zorvu.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The entry names the program by its installed path, known only when the
# install runs (`--prefix` may change it then).
install(CODE "
  set(zorvu_identifier \"${ZORVU_IDENTIFIER}\")
  set(zorvu_product_name \"${ZORVU_PRODUCT_NAME}\")
  set(zorvu_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(zorvu_datadir \"${CMAKE_INSTALL_DATADIR}\")
  set(zorvu_entry_template \"${CMAKE_CURRENT_LIST_DIR}/desktop-entry.in\")
  set(zorvu_staging \"${CMAKE_CURRENT_BINARY_DIR}/install\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/desktop-entry.cmake\")
")
