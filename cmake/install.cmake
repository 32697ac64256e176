# What an installation holds, in two components that become the two Debian packages:
# quillmark (the entry executable agents' hooks run, the instance with and without its
# window, the desktop entry, icons and the user unit) and quillmark-server (the service and
# its system unit). The entry executable finds the instance executables beside it.
include(GNUInstallDirs)

set(QUILLMARK_DIST ${PROJECT_SOURCE_DIR}/dist)

# Installs a dist/ template with the executables' folder filled in when it is installed, so
# that the packages (prefix /usr) and a plain cmake --install name where the programs are.
function(quillmark_install_configured template destination component)
  get_filename_component(name ${template} NAME_WLE)
  install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \${out}\")
    configure_file(\"${QUILLMARK_DIST}/${template}\" \"\${out}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${out}\")"
    COMPONENT ${component})
endfunction()

install(TARGETS quillmark quillmark-headless quillmark-desktop
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillmark)
quillmark_install_configured(quillmark.desktop.in ${CMAKE_INSTALL_DATADIR}/applications quillmark)
install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/quillmark-light-256.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME quillmark.png
  COMPONENT quillmark)
install(FILES ${PROJECT_SOURCE_DIR}/ui/public/icon.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME quillmark.svg
  COMPONENT quillmark)
install(FILES ${QUILLMARK_DIST}/man/quillmark.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quillmark)
# systemd looks in lib/systemd under the prefix, whatever the library folder is.
quillmark_install_configured(systemd/quillmark.service.in lib/systemd/user quillmark)

install(TARGETS quillmark-server
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillmark-server)
install(FILES ${QUILLMARK_DIST}/man/quillmark-server.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quillmark-server)
quillmark_install_configured(systemd/quillmark-server.service.in lib/systemd/system
  quillmark-server)

# Debian packages: scripts/package builds them with cpack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VENDOR Quillmark)
set(CPACK_PACKAGE_CONTACT "Quillmark <quillmark@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quillmark quillmark-server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_QUILLMARK_PACKAGE_NAME quillmark)
# The first line of each description is the summary.
set(CPACK_DEBIAN_QUILLMARK_DESCRIPTION "Mails you when an AI coding agent finishes, fails or waits
Quillmark installs hooks into coding agents (Codex, Claude Code, OpenCode and others) and \
mails you through a notification service when a turn ends or the agent waits for you.")
# The service is reached over HTTPS; WebKit's sandbox runs its processes through
# bubblewrap and xdg-dbus-proxy.
set(CPACK_DEBIAN_QUILLMARK_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_QUILLMARK_PACKAGE_RECOMMENDS "bubblewrap, xdg-dbus-proxy, xdg-utils")
set(CPACK_DEBIAN_QUILLMARK-SERVER_PACKAGE_NAME quillmark-server)
set(CPACK_DEBIAN_QUILLMARK-SERVER_DESCRIPTION "Notification service for Quillmark
Keeps Quillmark's accounts and events in SQLite or PostgreSQL and mails the users through \
an SMTP relay or into a Maildir.")
set(CPACK_DEBIAN_QUILLMARK-SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUILLMARK-SERVER_PACKAGE_DEPENDS "ca-certificates")
# Reloads systemd and restarts the service across upgrades; stops it on removal.
set(CPACK_DEBIAN_QUILLMARK-SERVER_PACKAGE_CONTROL_EXTRA
  ${QUILLMARK_DIST}/debian/quillmark-server/postinst
  ${QUILLMARK_DIST}/debian/quillmark-server/prerm
  ${QUILLMARK_DIST}/debian/quillmark-server/postrm)
set(CPACK_DEBIAN_QUILLMARK-SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The packages built, installed into a throw-away root, run and removed. The sanitizers'
# build makes no packages anyone installs.
if(QUILLMARK_TESTS AND NOT QUILLMARK_SANITIZE)
  add_test(NAME packages
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(packages PROPERTIES TIMEOUT 300 LABELS package
    RESOURCE_LOCK quillmark_instance)
endif()
if(QUILLMARK_TESTS)
  # scripts/run's own server: started, reused, and never another's.
  add_test(NAME start_server
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/start_server_test.sh ${PROJECT_SOURCE_DIR}
            $<TARGET_FILE:quillmark-server>)
  set_tests_properties(start_server PROPERTIES TIMEOUT 120 LABELS package)
endif()
