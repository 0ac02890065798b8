# Installation layout and the Debian packages. The tool and the service run on different machines
# (every KVM host, the one file server), so each is its own install component and its own package:
#   tool    -> vm-reimage:         the program, its manual page, example settings
#   service -> vm-reimage-service: the program, its manual page, example settings, the systemd
#                                  unit, and (from its maintainer scripts) its account and state
# Nothing is installed under /etc: the settings there are the operator's, so no upgrade can
# overwrite them.
include(GNUInstallDirs)

set(VMR_PACKAGE_MAINTAINER "vm-reimage maintainers <vm-reimage@example.org>" CACHE STRING
    "Maintainer field of the Debian packages, \"Full Name <address>\"; set it to whoever builds them")
if(NOT VMR_PACKAGE_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "VMR_PACKAGE_MAINTAINER must read \"Full Name <user@domain>\", not \"${VMR_PACKAGE_MAINTAINER}\"")
endif()

set(vmr_components tool service)
set(vmr_package_tool vm-reimage)
set(vmr_package_service vm-reimage-service)

install(TARGETS vm-reimage RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tool)
install(TARGETS vm-reimage-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)

# Writes FILE.gz beside FILE; -n so that the same sources give byte-identical packages.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(vmr_gzip file)
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -f -k ${file}
    DEPENDS ${file}
    VERBATIM)
endfunction()

# Manual pages carry the project's version.
set(package_docs)
set(man_page_tool vm-reimage.8)
set(man_page_service vm-reimage-service.8)
foreach(component IN LISTS vmr_components)
  set(page ${man_page_${component}})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  vmr_gzip(${PROJECT_BINARY_DIR}/man/${page})
  list(APPEND package_docs ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT ${component})
endforeach()

# The changelog's newest entry must be the version being built: a version bump without an entry
# stops here rather than shipping a changelog that describes another release.
set(changelog_source ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in)
file(STRINGS ${changelog_source} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^vm-reimage \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${changelog_source} must begin with an entry for version ${PROJECT_VERSION}")
endif()
configure_file(${changelog_source} ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
vmr_gzip(${PROJECT_BINARY_DIR}/debian/changelog)
list(APPEND package_docs ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_target(package_docs ALL DEPENDS ${package_docs})

set(example_tool config.example.toml)
set(example_service config.service.example.toml)
foreach(component IN LISTS vmr_components)
  # Debian looks for a package's copyright and changelog in /usr/share/doc/<package>.
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${vmr_package_${component}})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${doc_dir} COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/${example_${component}}
          DESTINATION ${doc_dir}/examples COMPONENT ${component})
endforeach()
# The run record's schema, for the programs that read it.
install(FILES ${PROJECT_SOURCE_DIR}/docs/record.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${vmr_package_tool}
        COMPONENT tool)

set(SERVICE_UNIT ${PROJECT_SOURCE_DIR}/packaging/vm-reimage-service.service)
# Under the prefix: /usr/lib/systemd/system for the package, /usr/local/lib/systemd/system
# for a plain install; systemd reads both.
configure_file(cmake/install-service-unit.cmake.in ${PROJECT_BINARY_DIR}/install-service-unit.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install-service-unit.cmake COMPONENT service)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vmr_components})
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VMR_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
# Each package's library dependencies are computed from what its own program links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The first line of each description is the synopsis; Debian wants every line within 80 columns.
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vm-reimage)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "re-image a libvirt domain from a template fetched over FTPS
An interactive console tool for the operator of a KVM host. It replaces the
vda disk image of a libvirt domain with a template downloaded over FTP with
explicit TLS, checks the download against the MD5 checksum that the
checksum-and-link service computed, starts the domain again and looks up its
MAC addresses in the ARP table. The old image is kept beside the new one.")
# Programs the tool runs by name, beyond the libraries it links: virsh, arp, and ip (the guest's
# old neighbour entries are listed and removed with it).
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libvirt-clients, net-tools, iproute2")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME vm-reimage-service)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "checksum-and-link service for vm-reimage, run on the file server
An HTTPS service with one HTTP Basic user. It computes the MD5 checksum of a
disk image template in the background and makes the link file in the FTP
account's directory that vm-reimage downloads.
.
The systemd unit is enabled and started on installation only when the
settings file /etc/vm-reimage/service.toml is already in place.")
# The maintainer scripts create the service's system account.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser")
# Up to 0.1.0 one package, vm-reimage, carried both programs: the service's files move from it.
set(CPACK_DEBIAN_SERVICE_PACKAGE_BREAKS "vm-reimage (<< 0.2.0)")
set(CPACK_DEBIAN_SERVICE_PACKAGE_REPLACES "vm-reimage (<< 0.2.0)")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/service/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/service/prerm
    ${PROJECT_SOURCE_DIR}/cmake/debian/service/postrm)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
