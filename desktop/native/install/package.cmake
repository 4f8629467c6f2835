# The Debian package of the program (`cpack -G DEB` in a build folder;
# scripts/package makes one from a release build): what the install rules
# put under /usr, with the run-time dependencies read from the shared
# libraries the program links (dpkg-shlibdeps). The desktop-file MIME cache
# and the icon cache are the system's to update, through the triggers the
# packages owning them hold on those folders. Included by the top-level
# CMakeLists.txt.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../app.json zorvu_package_config)
string(JSON zorvu_package_description GET "${zorvu_package_config}" package description)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The control file's synopsis is the configuration's description without
# the program's name in front ("Zorvu - "), which Debian's synopsis leaves
# out (the package's name stands beside it); the lines after it say more.
string(JSON zorvu_package_product GET "${zorvu_package_config}" productName)
string(REGEX REPLACE "^${zorvu_package_product} - " "" zorvu_package_synopsis "${zorvu_package_description}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${zorvu_package_synopsis}")
set(CPACK_PACKAGE_DESCRIPTION "A tray program that moves text, links, images and files between the
devices of one account, end-to-end encrypted. A click on its icon in the
notification area opens its popover; zorvu: links, such as the web
service's sign-in links, open in it.")
# The package's maintainer: the project's address (the control file's
# Maintainer field).
set(CPACK_PACKAGE_CONTACT "Zorvu developers <dev@zorvu.dev>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
