# Installing, the Debian package and release builds for volunteers' hosts. Included after
# every folder, so that the targets exist.
include(GNUInstallDirs)

option(TARVANE_RELEASE "Release build for volunteers' hosts: stripped, libstdc++ and libgcc linked in" OFF)
option(TARVANE_INSTALL_SIM "Also install the client and VirtualBox stand-ins under libexec/tarvane" OFF)

# The guest tool runs inside guests of any distribution and age: nothing may come from theirs.
# Sanitizer builds cannot link statically.
if(NOT TARVANE_SANITIZE AND NOT TARVANE_TSAN AND NOT TARVANE_FUZZ)
  target_link_options(tarvane-floppy PRIVATE -static)
endif()
if(TARVANE_RELEASE)
  foreach(program tarvane tarvane-floppy)
    target_link_options(${program} PRIVATE -s -static-libstdc++ -static-libgcc)
  endforeach()
  # The oldest C library the program runs on, from the symbol versions it needs: printed by
  # the build and kept in glibc-needed.txt.
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/glibc-needed.txt
    COMMAND sh -c "\"$1\" \"$2\" | tee \"$3\"" glibc-needed ${PROJECT_SOURCE_DIR}/scripts/glibc-needed
      $<TARGET_FILE:tarvane> ${CMAKE_BINARY_DIR}/glibc-needed.txt
    DEPENDS tarvane ${PROJECT_SOURCE_DIR}/scripts/glibc-needed
    VERBATIM)
  add_custom_target(tarvane_glibc_needed ALL DEPENDS ${CMAKE_BINARY_DIR}/glibc-needed.txt)
endif()

install(TARGETS tarvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARVANE_INSTALL_SIM)
  install(TARGETS vorna-client VBoxManage RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tarvane)
endif()

# Manual pages, compressed as Debian wants them; the source is the hand-written roff.
set(man_pages tarvane.1 tarvane-floppy.1)
set(man_outputs)
foreach(page ${man_pages})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/docs/man/${page} ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}
    VERBATIM)
  list(APPEND man_outputs ${CMAKE_BINARY_DIR}/man/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/tarvane)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(TARVANE_MAINTAINER "tarvane maintainers <${TARVANE_BUG_ADDRESS}>" CACHE STRING "Maintainer of the package")
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog
  VERBATIM)
add_custom_target(tarvane_docs ALL DEPENDS ${man_outputs} ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES README.md docs/job-file.md docs/guest-protocol.md docs/operations.md docs/running-a-task.md
  docs/architecture.md cmake/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DESTINATION ${doc_dir})
# The guest tool is static on purpose (above).
install(FILES cmake/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarvane)

# cpack -G DEB in the build folder. The package volunteers get comes from a build configured
# with -DTARVANE_RELEASE=ON and the optimisation the tests ran with (RelWithDebInfo).
set(CPACK_PACKAGE_NAME tarvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "runs a VORNA task inside a VirtualBox virtual machine")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "tarvane is started by the VORNA volunteer computing client in a task's\n"
  "slot directory. It builds a virtual machine with VBoxManage, runs it\n"
  "headless, reports progress and CPU time to the client, takes snapshots\n"
  "as checkpoints and exchanges files with the guest through a shared\n"
  "directory and a floppy image. The package also holds tarvane-floppy,\n"
  "the guest's end of the floppy channel, a static program for images,\n"
  "under /usr/lib/tarvane/guest/.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS virtualbox)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  # Built with the multilib compilers of a 64-bit host, the libraries found belong to that
  # host's 32-bit compatibility packages (libc6-i386), which an i386 host does not have: the
  # dependencies are those of an i386 host, worked out when cpack runs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cpack-i386-depends.cmake CONTENT
    "execute_process(COMMAND \"${PROJECT_SOURCE_DIR}/scripts/debian-depends\" \"$<TARGET_FILE:tarvane>\"
  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_DEPENDS OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR \"scripts/debian-depends failed for $<TARGET_FILE:tarvane>\")
endif()
")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-i386-depends.cmake)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)  # the release build strips; a development package keeps its symbols
include(CPack)

if(TARVANE_TESTS)
  add_test(NAME man_pages COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-man-pages
    ${PROJECT_SOURCE_DIR}/docs/man/tarvane.1 $<TARGET_FILE:tarvane>
    ${PROJECT_SOURCE_DIR}/docs/man/tarvane-floppy.1 $<TARGET_FILE:tarvane-floppy>)
endif()
