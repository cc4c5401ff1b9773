# Installing: both programs, their manual pages, the service unit, the
# client's bash completion, the operations guide, the licence, the changelog
# and the news. `cmake --install` puts
# them under the prefix (and DESTDIR); `cpack -G DEB` in the build folder
# packs the same files for /usr.
include(GNUInstallDirs)

set(ZORVIK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Directory of the service unit, relative to the installation prefix")
set(ZORVIK_PACKAGE_MAINTAINER "zorvikserve developers <zorvikserve@users.noreply.example.org>"
  CACHE STRING "Maintainer field of the Debian package: name <address>")

# The package's version and the changelog whose newest entry carries it,
# worked out again at every build from the checkout's commit (see
# package_version.cmake); cpack reads the version when it packs.
set(zorvik_package_dir ${CMAKE_BINARY_DIR}/package)
add_custom_target(zorvik_package_version ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT_DIR=${zorvik_package_dir}
    -DRELEASE=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/package_version.cmake
  BYPRODUCTS ${zorvik_package_dir}/version ${zorvik_package_dir}/changelog VERBATIM)
file(WRITE ${zorvik_package_dir}/cpack_version.cmake
  "file(STRINGS \"${zorvik_package_dir}/version\" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)\n"
  "set(CPACK_DEBIAN_PACKAGE_VERSION \"\${CPACK_PACKAGE_VERSION}\")\n")

# Manual pages, the changelog and the news are installed compressed at the
# highest level, with no file name or time in the gzip header, so that the
# same sources always give the same package.
find_program(ZORVIK_GZIP gzip REQUIRED)
set(zorvik_gzip_dir ${CMAKE_BINARY_DIR}/gzipped)
set(zorvik_gzipped)
foreach(source ${PROJECT_SOURCE_DIR}/man/zorvikserve.8 ${PROJECT_SOURCE_DIR}/man/zorvik.1
    ${zorvik_package_dir}/changelog ${PROJECT_SOURCE_DIR}/dist/NEWS.Debian)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${zorvik_gzip_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${zorvik_gzip_dir}/${name}
    COMMAND ${ZORVIK_GZIP} -9nf ${zorvik_gzip_dir}/${name}
    DEPENDS ${source} VERBATIM)
  list(APPEND zorvik_gzipped ${zorvik_gzip_dir}/${name}.gz)
endforeach()
add_custom_target(zorvik_gzipped ALL DEPENDS ${zorvik_gzipped})
add_dependencies(zorvik_gzipped zorvik_package_version)

install(TARGETS zorvikserve RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT zorvikserve)
install(FILES ${zorvik_gzip_dir}/zorvikserve.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT zorvikserve)
install(TARGETS zorvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zorvikserve)
install(FILES ${zorvik_gzip_dir}/zorvik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zorvikserve)
# Where bash-completion loads a command's completion from when it is first used.
install(FILES dist/bash-completion/zorvik DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT zorvikserve)
install(FILES docs/operations.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT zorvikserve)
# Debian's names for them: a package that is its own upstream (native, as
# this one is) has changelog.gz, not changelog.Debian.gz.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright COMPONENT zorvikserve)
install(FILES ${zorvik_gzip_dir}/changelog.gz ${zorvik_gzip_dir}/NEWS.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT zorvikserve)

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

# The Debian package's maintainer scripts do what debhelper's would for a
# unit that is neither enabled nor started: reload systemd's units, stop the
# service on removal, and on purge remove its enablement links and the served
# files; each one does nothing to systemd where systemd is not running.
set(CPACK_GENERATOR DEB)
set(CPACK_PROJECT_CONFIG_FILE ${zorvik_package_dir}/cpack_version.cmake)
set(CPACK_PACKAGE_NAME zorvikserve)
set(CPACK_PACKAGE_VENDOR "zorvikserve developers")
set(CPACK_PACKAGE_CONTACT "${ZORVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZORVIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small file-transfer server with a one-line command protocol")
set(CPACK_PACKAGE_DESCRIPTION "zorvikserve serves files over IPv4 TCP to clients that send one-line
commands, with a separate data connection per transfer, and zorvik is its
command-line client. The server has no authentication; the systemd unit
confines it to an unprivileged dynamic user and one served directory,
and has it listen on 127.0.0.1 only. The unit is installed but not enabled.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};zorvikserve;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bubblewrap")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/dist/debian/postinst ${PROJECT_SOURCE_DIR}/dist/debian/prerm
  ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends come from the libraries the binaries really link (libedit2 among
# them when the client has line editing), as dpkg-shlibdeps finds them; a
# guessed list would leave one out.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The unit ends the sessions at a stop with pkill and pidwait (procps).
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
find_program(ZORVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT ZORVIK_DPKG_SHLIBDEPS)
  message(STATUS "dpkg-shlibdeps not found (Debian package dpkg-dev): cpack -G DEB cannot work out the package's Depends")
endif()
include(CPack)
