# Unpacks Debian's vsftpd into DEST for the tests that download from a real vsftpd. The package
# itself cannot be installed next to pure-ftpd, so its files are only extracted, never installed.
# Run as: cmake -DDEST=<dir> -P fetch_vsftpd.cmake
# DEST serves every build tree of the machine: one unpacks, another that comes meanwhile waits.
get_filename_component(parent "${DEST}" DIRECTORY)
file(MAKE_DIRECTORY "${parent}")
file(LOCK "${DEST}.lock" GUARD PROCESS)
if(EXISTS "${DEST}/usr/sbin/vsftpd")
  return()
endif()
file(REMOVE_RECURSE "${DEST}.download")
file(MAKE_DIRECTORY "${DEST}.download")
execute_process(COMMAND apt-get download vsftpd WORKING_DIRECTORY "${DEST}.download" RESULT_VARIABLE downloaded
                ERROR_VARIABLE download_errors)
file(GLOB packages "${DEST}.download/vsftpd_*.deb")
if(NOT downloaded EQUAL 0 OR NOT packages)
  message(FATAL_ERROR "apt-get download vsftpd failed: ${download_errors}")
endif()
list(GET packages 0 package)
file(REMOVE_RECURSE "${DEST}")
execute_process(COMMAND dpkg-deb -x "${package}" "${DEST}" RESULT_VARIABLE unpacked)
if(NOT unpacked EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x ${package} failed")
endif()
file(REMOVE_RECURSE "${DEST}.download")
