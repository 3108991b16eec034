# What `cmake --install` puts where a Linux desktop looks for it, and the Debian package CPack
# makes of the same tree:
#   bin/relayvane, bin/relayvane-cli, bin/relayvane-service
#   share/applications/org.relayvane.Relayvane.desktop   (the id is also the windows' app id)
#   share/metainfo/org.relayvane.Relayvane.metainfo.xml
#   share/icons/hicolor/<size>/apps/org.relayvane.Relayvane.{png,svg}
#   share/man/man1/*.1.gz, bash and zsh completions, the user unit for `relayvane-service serve`.
# The autostart entry is not installed: the program writes it for its own user when the
# preferences ask for it.
include(GNUInstallDirs)

set(RELAYVANE_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions"
    CACHE STRING "Where zsh completion functions go (Debian: share/zsh/vendor-completions)")
set(RELAYVANE_SYSTEMD_USER_UNIT_DIR "lib/systemd/user"
    CACHE STRING "Where systemd user units go, relative to the prefix")

set(_desktop ${PROJECT_SOURCE_DIR}/resources/desktop)
set(_targets relayvane-cli relayvane-service)
if(TARGET relayvane)
    list(PREPEND _targets relayvane)
endif()
install(TARGETS ${_targets} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${_desktop}/${RELAYVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_desktop}/${RELAYVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The unit names the installed program by its full path, and the prefix is only known when the
# tree is installed (`cmake --install --prefix`, CPack's /usr), so the unit is written then.
install(CODE "
    file(READ \"${_desktop}/relayvane-service.service.in\" _unit_text)
    string(REPLACE \"@CMAKE_INSTALL_FULL_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" _unit_text \"\${_unit_text}\")
    set(_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${RELAYVANE_SYSTEMD_USER_UNIT_DIR}/relayvane-service.service\")
    message(STATUS \"Installing: \${_unit}\")
    file(WRITE \"\${_unit}\" \"\${_unit_text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_unit}\")
")

# Man pages are roff sources in the tree, installed compressed as Debian wants them (gzip -n: no
# name or time stamp in the archive, so the package builds the same twice).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_man_pages)
foreach(_page relayvane relayvane-cli relayvane-service)
    set(_out ${PROJECT_BINARY_DIR}/man/${_page}.1.gz)
    add_custom_command(
        OUTPUT ${_out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/resources/man/${_page}.1 > ${_out}
        DEPENDS ${PROJECT_SOURCE_DIR}/resources/man/${_page}.1
        COMMENT "Compressing the man page ${_page}.1")
    list(APPEND _man_pages ${_out})
endforeach()
add_custom_target(relayvane_man ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads completions/<command> on demand: one copy per program name.
foreach(_program relayvane relayvane-cli relayvane-service)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/completions/relayvane.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${_program})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/completions/_relayvane DESTINATION ${RELAYVANE_ZSH_COMPLETION_DIR})

install(FILES ${_desktop}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${_desktop}/changelog.Debian > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${_desktop}/changelog.Debian
    COMMENT "Compressing the package changelog (a native package: changelog.gz)")
add_custom_target(relayvane_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)

# --- Debian package: `cpack -G DEB` in the build folder ------------------------------------------
set(CPACK_PACKAGE_NAME relayvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Relayvane maintainers <maintainers@relayvane.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "browse the web through a changing HTTP proxy")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Relayvane keeps a catalogue of HTTP proxies, downloaded from a list\n"
    "service or a URL of your own or typed in, gives each one its country,\n"
    "tests them with a multi-threaded checker and runs a relay on\n"
    "127.0.0.1:3128 that forwards the browsers through the proxy you picked.\n"
    "The package holds the tray program, the command-line front relayvane-cli\n"
    "and the list service relayvane-service with a systemd user unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://relayvane.org/")
# The dependencies come from the libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Qt loads its wayland platform plugin at run time (no link for dpkg-shlibdeps to see): without
# it the program runs through Xwayland in a Wayland session. Qt's own translations (file chooser,
# standard buttons) are read at run time too: without them those stay English in every language.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gsettings-desktop-schemas, qt6-wayland, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
