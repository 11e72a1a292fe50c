# Installation of the desktop program and its packages (CPack):
# - Linux: bin/kelvarin-gui and bin/kelvarin-arhiva (the archive's command
#   line), a desktop entry and the icon in the hicolor
#   theme; `cpack -G DEB` makes the Debian 12 package.
# - macOS: an application bundle (Kelvarin.app) with its Info.plist and icon;
#   `cpack -G DragNDrop` makes a disk image. Qt's frameworks still have to be
#   put into the bundle (macdeployqt) before it runs on another Mac.
# Included from app/CMakeLists.txt, after the kelvarin-gui target exists.
include(GNUInstallDirs)
set(KELVARIN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(KELVARIN_APP_ID ro.orvane.kelvarin)  # the application identifier of app/texts.hpp

if(APPLE)
  set(KELVARIN_ICNS ${KELVARIN_PACKAGING_DIR}/macos/kelvarin.icns)
  target_sources(kelvarin-gui PRIVATE ${KELVARIN_ICNS})
  set_source_files_properties(${KELVARIN_ICNS} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(kelvarin-gui PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME Kelvarin
    MACOSX_BUNDLE_INFO_PLIST ${KELVARIN_PACKAGING_DIR}/macos/Info.plist.in
    MACOSX_BUNDLE_GUI_IDENTIFIER ${KELVARIN_APP_ID}
    MACOSX_BUNDLE_BUNDLE_NAME Kelvarin
    MACOSX_BUNDLE_ICON_FILE kelvarin.icns
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
    MACOSX_BUNDLE_COPYRIGHT "ORVANE")
  install(TARGETS kelvarin-gui BUNDLE DESTINATION . RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The command line beside the window's own program inside the bundle.
  if(TARGET kelvarin-arhiva)
    install(TARGETS kelvarin-arhiva RUNTIME DESTINATION Kelvarin.app/Contents/MacOS)
  endif()
  set(CPACK_GENERATOR DragNDrop)
else()
  install(TARGETS kelvarin-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET kelvarin-arhiva)
    install(TARGETS kelvarin-arhiva RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(FILES ${KELVARIN_PACKAGING_DIR}/linux/${KELVARIN_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 32 48 64 128 256 512)
    install(FILES ${KELVARIN_PACKAGING_DIR}/icons/kelvarin-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME kelvarin.png)
  endforeach()
  install(FILES ${KELVARIN_PACKAGING_DIR}/icons/kelvarin.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # What Debian asks of every package: the copyright file and, for a
  # package without a Debian revision, changelog.gz (gzip -9n: the same
  # bytes on every build).
  set(KELVARIN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kelvarin)
  configure_file(${KELVARIN_PACKAGING_DIR}/debian/changelog.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
  execute_process(
    COMMAND gzip -9n -c ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the package changelog")
  endif()
  install(FILES ${KELVARIN_PACKAGING_DIR}/debian/copyright
    ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${KELVARIN_DOC_DIR})
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME kelvarin)
set(CPACK_PACKAGE_VENDOR ORVANE)
set(CPACK_PACKAGE_CONTACT "ORVANE <kelvarin@orvane.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Downloads the ANAF SPV inbox with the certificate on a USB token")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Kelvarin)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvane.example/kelvarin")
# CPack writes the summary as the synopsis line: the long description
# begins below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Kelvarin opens a USB crypto token through its vendor's PKCS#11 module,
 finds the client certificate that ANAF's SPV web service accepts, downloads
 every new message of the configured tax ids into a folder tree and forwards
 each one once to an HTTPS ingest endpoint. One Qt window drives it.")
# The libraries it links, from the binary itself...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ...and what it only reaches at run time: QtKeychain loads libsecret by
# name (QtKeychain itself is linked, so it is found above); the keyring
# itself is a D-Bus service.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "opensc-pkcs11")

include(CPack)
