# The Debian package: rawtree, its manual page, and in /usr/share/doc/rawtree
# the copyright file and the changelog that Debian asks of every package.
install(TARGETS rawtree RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(RAWTREE_PACKAGE_MAINTAINER "rawtree developers <rawtree@example.org>"
  CACHE STRING "Maintainer field of the Debian package: name <address>")

# The copyright file in Debian's machine-readable form, its license text taken
# from LICENSE: the paragraphs after the copyright line, each line indented by
# one space and blank lines written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE RAWTREE_LICENSE_TEXT)
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n+" "" RAWTREE_LICENSE_TEXT "${RAWTREE_LICENSE_TEXT}")
string(REGEX REPLACE "\n+$" "" RAWTREE_LICENSE_TEXT "${RAWTREE_LICENSE_TEXT}")
string(REPLACE "\n\n" "\n.\n" RAWTREE_LICENSE_TEXT "${RAWTREE_LICENSE_TEXT}")
string(REPLACE "\n" "\n " RAWTREE_LICENSE_TEXT " ${RAWTREE_LICENSE_TEXT}")
string(REGEX REPLACE "^Copyright \\([cC]\\) " "" RAWTREE_COPYRIGHT_NOTICE "${RAWTREE_COPYRIGHT}")
set(RAWTREE_COPYRIGHT_FILE ${CMAKE_CURRENT_BINARY_DIR}/copyright)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian_copyright.in ${RAWTREE_COPYRIGHT_FILE} @ONLY)
install(FILES ${RAWTREE_COPYRIGHT_FILE} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# CHANGELOG.md as a Debian changelog, which is the form lintian reads.
set(RAWTREE_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${RAWTREE_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUT=${RAWTREE_CHANGELOG}
    -DPACKAGE=rawtree -DMAINTAINER=${RAWTREE_PACKAGE_MAINTAINER}
    -P ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
  COMMENT "Writing CHANGELOG.md as a Debian changelog"
  VERBATIM)

# Debian installs manual pages and changelogs compressed with gzip -9n (no
# name, no time stamp, so the package is reproducible); man finds either form.
find_program(RAWTREE_GZIP gzip)
if(RAWTREE_GZIP)
  foreach(file IN ITEMS ${RAWTREE_MAN_PAGE} ${RAWTREE_CHANGELOG})
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${file}.gz
      COMMAND ${RAWTREE_GZIP} -9 -n -c ${file} > ${file}.gz
      DEPENDS ${file}
      COMMENT "Compressing ${name}"
      VERBATIM)
  endforeach()
  add_custom_target(rawtree_docs ALL DEPENDS ${RAWTREE_MAN_PAGE}.gz ${RAWTREE_CHANGELOG}.gz)
  install(FILES ${RAWTREE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${RAWTREE_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  add_custom_target(rawtree_docs ALL DEPENDS ${RAWTREE_CHANGELOG})
  install(FILES ${RAWTREE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${RAWTREE_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# So that building just the rawtree target leaves everything to install.
add_dependencies(rawtree rawtree_docs)

# Hand the values below to cpack exactly as written here, backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT ${RAWTREE_PACKAGE_MAINTAINER})
# Lines of the long description stay under 80 columns, as Debian wants.
# The container forms this build reads, after raw and split raw.
set(RAWTREE_PACKAGE_EWF_TEXT "\nIt reads split raw images too")
set(_containers ${RAWTREE_FORMS_READ})
list(REMOVE_ITEM _containers "raw" "split raw")
if(_containers)
  list(JOIN _containers ", " _containers)
  string(APPEND RAWTREE_PACKAGE_EWF_TEXT ", and these forms directly:\n${_containers}.")
else()
  string(APPEND RAWTREE_PACKAGE_EWF_TEXT ".")
endif()
set(CPACK_PACKAGE_DESCRIPTION "\
rawtree reads an NTFS volume's boot sector, $MFT and directory indexes
itself, without the file system driver, and prints the volume's whole
directory tree, depth first from the root. It never writes to the
volume, and it keeps going on damaged volumes that no driver mounts.

It takes no options: it reads the file named \\\\.\\${RAWTREE_VOLUME_DRIVE}: in the working
directory, usually a link to an image file or a block device. It is made
for forensic examiners, data recovery and administrators who need to see
what a volume's own structures say.${RAWTREE_PACKAGE_EWF_TEXT} See rawtree(1).")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${RAWTREE_DIRECTORY_PERMISSIONS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The forms' libraries are loaded when an image of their form is opened, not
# linked, so dpkg-shlibdeps does not see them.
set(_depends "")
if(RAWTREE_EWF)
  list(APPEND _depends libewf2)
endif()
if(RAWTREE_VMDK)
  list(APPEND _depends libvmdk1 libbfio1)
endif()
if(RAWTREE_VHDI)
  list(APPEND _depends libvhdi1)
endif()
if(RAWTREE_QCOW)
  list(APPEND _depends libqcow1)
endif()
if(RAWTREE_AFF)
  list(APPEND _depends libafflib0v5)
endif()
list(JOIN _depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
