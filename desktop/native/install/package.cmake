# The Debian package of the program (`cpack -G DEB` in a build folder;
# scripts/package makes one from a release build): what the install rules
# put under /usr, with the run-time dependencies read from the shared
# libraries the program links (dpkg-shlibdeps). The desktop-file MIME cache
# and the icon cache are the system's to update, through the triggers the
# packages owning them hold on those folders. Included by the top-level
# CMakeLists.txt.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../app.json zorvu_package_config)
string(JSON zorvu_package_description GET "${zorvu_package_config}" package description)
string(JSON zorvu_package_authors GET "${zorvu_package_config}" package authors)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${zorvu_package_description}")
set(CPACK_PACKAGE_CONTACT "${zorvu_package_authors}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
