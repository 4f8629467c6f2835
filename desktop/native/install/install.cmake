# What `cmake --install` puts under the prefix, and nothing else: the
# program, its web process extension, its desktop entry (which makes zorvu:
# links open it) and its icons in the hicolor theme. Included by
# desktop/native/CMakeLists.txt once the program and the icon target exist.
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
