# Installation and the .deb: the program, its systemd unit, the settings and
# the service's environment in /etc/vantle, the example settings as
# documentation. The data lives in /var/lib/vantle, which systemd makes.
include(GNUInstallDirs)

set(VANTLE_SYSTEMD_UNIT_DIR "" CACHE PATH
    "Where the systemd unit is installed (empty: <prefix>/lib/systemd/system)")
set(vantle_unit_dir "${VANTLE_SYSTEMD_UNIT_DIR}")
if(NOT vantle_unit_dir)
  set(vantle_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(vantle_etc "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vantle")
set(VANTLE_CONFIG_FILE "${vantle_etc}/config.toml")
set(VANTLE_ENV_FILE "${vantle_etc}/vantle.env")

install(TARGETS vantle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
configure_file(${PROJECT_SOURCE_DIR}/dist/vantle.service.in
               ${PROJECT_BINARY_DIR}/dist/vantle.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dist/vantle.service DESTINATION ${vantle_unit_dir})
install(FILES ${PROJECT_SOURCE_DIR}/config.example.toml DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's settings are the example's with the log at info: a board's
# card or journal has no room for every frame at debug.
file(READ ${PROJECT_SOURCE_DIR}/config.example.toml vantle_settings)
string(FIND "${vantle_settings}" "\n[log]\n" vantle_log_at)
string(REGEX REPLACE "(\n\\[log\\]\n[^[]*\n)level = \"debug\"\n" "\\1level = \"info\"\n"
       vantle_package_settings "${vantle_settings}")
if(vantle_log_at EQUAL -1 OR vantle_package_settings STREQUAL vantle_settings)
  message(FATAL_ERROR "config.example.toml: no [log] level = \"debug\" to set to info")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/dist/config.toml "${vantle_package_settings}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/config.example.toml)

# A second install keeps the settings and the environment already there; the
# settings hold the access token, so only root reads them.
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}${vantle_etc}/config.toml\")
    file(INSTALL \"${PROJECT_BINARY_DIR}/dist/config.toml\" DESTINATION \"${vantle_etc}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(NOT EXISTS \"\$ENV{DESTDIR}${vantle_etc}/vantle.env\")
    file(INSTALL \"${PROJECT_SOURCE_DIR}/dist/vantle.env\" DESTINATION \"${vantle_etc}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vantle maintainers <vantle@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "chat bot for QQ groups over OneBot v11")
set(CPACK_PACKAGE_DESCRIPTION
    "Dials a OneBot v11 implementation over a forward websocket and answers in groups and private chats: group administration, reminders, learned replies, personas.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/postinst ${PROJECT_SOURCE_DIR}/dist/prerm
    ${PROJECT_SOURCE_DIR}/dist/postrm ${PROJECT_SOURCE_DIR}/dist/conffiles)
# Dependencies from the shared libraries the program needs, by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and libxml2 are opened at their first use, so the shared-library
# scan cannot see them. OpenSSL, opened at its first use too, is found by the
# scan of the TLS module, which links it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd (>= 247), libcurl4, libxml2")

if(CMAKE_CROSSCOMPILING)
  # The board's libraries and their packages are the sysroot's:
  # scripts/cross-mipsel.sh keeps a package database of it beside it.
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE vantle_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vantle_deb_arch})
  set(VANTLE_SYSROOT_ADMINDIR "${CMAKE_SYSROOT}/../dpkg"
      CACHE PATH "The package database of the sysroot, for the package's dependencies")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
      ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack-cross.cmake.in
                 ${PROJECT_BINARY_DIR}/cpack-cross.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-cross.cmake)
endif()

include(CPack)
