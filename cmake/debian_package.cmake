# Debian packages made by CPack (scripts/make-package): `tervik`, the program
# and its manual page, which runs headless and in a terminal on its own; and
# `tervik-window`, the window module with the desktop entry and icons, which
# alone pulls in wxWidgets and GTK. The program only recommends the window, so
# a server or a minimal system gets the program without a window toolkit.
# Dependencies are computed from the libraries each part links (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tervik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tervik developers <tervik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "mirror a directory tree or one file into a destination directory")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program window)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tervik)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "tervik-window (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
    "mirror a directory tree or one file into a destination directory\n"
    "tervik copies every file that is missing or out of date at the destination\n"
    "and never deletes anything there. Without the tervik-window package it shows\n"
    "its progress in the terminal.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME tervik-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "tervik (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
    "progress window for tervik\n"
    "The window tervik shows while it mirrors, when a display is available.")

include(CPack)
