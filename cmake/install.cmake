# Installing: both programs, their manual pages, the service unit and the
# operations guide. `cmake --install` puts them under the prefix (and
# DESTDIR); `cpack -G DEB` in the build folder packs the same files for /usr.
include(GNUInstallDirs)

set(ZORVIK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Directory of the service unit, relative to the installation prefix")

install(TARGETS zorvikserve RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT zorvikserve)
install(FILES man/zorvikserve.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT zorvikserve)
install(TARGETS zorvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zorvikserve)
install(FILES man/zorvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zorvikserve)
install(FILES docs/operations.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT zorvikserve)

# The unit names the server by its absolute path, and the prefix may still
# change at install time (cmake --install --prefix, or CPack's /usr), so the
# path is written in then, not when the project is configured.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(zorvik_sbin "${CMAKE_INSTALL_SBINDIR}")
else()
  set(zorvik_sbin "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
endif()
if(IS_ABSOLUTE "${ZORVIK_SYSTEMD_UNITDIR}")
  set(zorvik_unitdir "${ZORVIK_SYSTEMD_UNITDIR}")
else()
  set(zorvik_unitdir "\${CMAKE_INSTALL_PREFIX}/${ZORVIK_SYSTEMD_UNITDIR}")
endif()
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/dist/zorvikserve.service\" zorvik_unit)
  string(REPLACE \"ExecStart=/usr/sbin/zorvikserve\" \"ExecStart=${zorvik_sbin}/zorvikserve\"
         zorvik_unit \"\${zorvik_unit}\")
  string(MD5 zorvik_where \"\$ENV{DESTDIR}${zorvik_unitdir}\")
  set(zorvik_made \"${CMAKE_BINARY_DIR}/unit-\${zorvik_where}/zorvikserve.service\")
  file(WRITE \"\${zorvik_made}\" \"\${zorvik_unit}\")
  file(INSTALL DESTINATION \"${zorvik_unitdir}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"\${zorvik_made}\")
" COMPONENT zorvikserve)

# The Debian package installs the files and nothing more: no maintainer
# script enables or starts the service.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvikserve)
set(CPACK_PACKAGE_VENDOR "zorvikserve developers")
set(CPACK_PACKAGE_CONTACT "zorvikserve developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small file-transfer server with a one-line command protocol")
set(CPACK_PACKAGE_DESCRIPTION "zorvikserve serves files over IPv4 TCP to clients that send one-line
commands, with a separate data connection per transfer, and zorvik is its
command-line client. The server has no authentication; the systemd unit
confines it to an unprivileged dynamic user and one served directory.
The unit is installed but not enabled.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};zorvikserve;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bubblewrap")
find_program(ZORVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZORVIK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()
include(CPack)
