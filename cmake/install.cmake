# Install rules and the Debian package: rawtree and its manual page only.
include(GNUInstallDirs)

set(RAWTREE_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${RAWTREE_DIRECTORY_PERMISSIONS})

install(TARGETS rawtree RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The page names the project version and the volume's drive letter, so it is
# configured, not copied.
set(RAWTREE_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/rawtree.1)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/man/rawtree.1.in ${RAWTREE_MAN_PAGE} @ONLY)

# Debian installs manual pages compressed with gzip -9n (no name, no time stamp,
# so the package is reproducible); man finds either form.
find_program(RAWTREE_GZIP gzip)
if(RAWTREE_GZIP)
  add_custom_command(OUTPUT ${RAWTREE_MAN_PAGE}.gz
    COMMAND ${RAWTREE_GZIP} -9 -n -c ${RAWTREE_MAN_PAGE} > ${RAWTREE_MAN_PAGE}.gz
    DEPENDS ${RAWTREE_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(rawtree_man_page ALL DEPENDS ${RAWTREE_MAN_PAGE}.gz)
  # So that building just the rawtree target leaves everything to install.
  add_dependencies(rawtree rawtree_man_page)
  install(FILES ${RAWTREE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${RAWTREE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(RAWTREE_PACKAGE_MAINTAINER "rawtree developers <rawtree@example.org>"
  CACHE STRING "Maintainer field of the Debian package: name <address>")

# Hand the values below to cpack exactly as written here, backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rawtree)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${RAWTREE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of the long description stay under 80 columns, as Debian wants.
set(CPACK_PACKAGE_DESCRIPTION "\
rawtree reads an NTFS volume's boot sector, $MFT and directory indexes
itself, without the file system driver, and prints the volume's whole
directory tree, depth first from the root. It never writes to the
volume, and it keeps going on damaged volumes that no driver mounts.

It takes no options: it reads the file named \\\\.\\${RAWTREE_VOLUME_DRIVE}: in the working
directory, usually a link to an image file or a block device. It is made
for forensic examiners, data recovery and administrators who need to see
what a volume's own structures say. See rawtree(1).")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${RAWTREE_DIRECTORY_PERMISSIONS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
