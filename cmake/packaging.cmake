# Installation layout and the Debian package: the two programs in sbin, their manual pages,
# the example settings and the service's systemd unit with the account it runs as.
include(GNUInstallDirs)

install(TARGETS vm-reimage RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET vm-reimage-service)
  install(TARGETS vm-reimage-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# Manual pages carry the project's version and are installed compressed, as Debian expects.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_pages)
foreach(page vm-reimage.8 vm-reimage-service.8)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -f -k ${PROJECT_BINARY_DIR}/man/${page}
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(example_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME}/examples)
foreach(example config.example.toml config.service.example.toml)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${example})
    install(FILES ${PROJECT_SOURCE_DIR}/${example} DESTINATION ${example_dir})
  endif()
endforeach()

set(SERVICE_UNIT ${PROJECT_SOURCE_DIR}/packaging/vm-reimage-service.service)
if(TARGET vm-reimage-service AND EXISTS ${SERVICE_UNIT})
  # Under the prefix: /usr/lib/systemd/system for the package, /usr/local/lib/systemd/system
  # for a plain install; systemd reads both.
  configure_file(cmake/install-service-unit.cmake.in ${PROJECT_BINARY_DIR}/install-service-unit.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/install-service-unit.cmake)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vm-reimage maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "re-image a libvirt domain from a template fetched over FTPS")
set(CPACK_PACKAGE_DESCRIPTION "vm-reimage replaces the vda disk image of a QEMU/KVM domain with a template
downloaded over FTP with explicit TLS, checks it against an MD5 checksum from an
HTTPS service, and starts the domain again. vm-reimage-service is that
checksum-and-link service.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the tool runs by name, beyond the libraries it links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libvirt-clients, net-tools, adduser")
include(CPack)
