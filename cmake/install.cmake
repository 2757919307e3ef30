# Install rules and packages: the Debian package off Windows, a zip on Windows.
include(GNUInstallDirs)

set(RAWTREE_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${RAWTREE_DIRECTORY_PERMISSIONS})

# The page names the project version and the volume's drive letter, so it is
# configured, not copied.
set(RAWTREE_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/rawtree.1)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/man/rawtree.1.in ${RAWTREE_MAN_PAGE} @ONLY)

set(CPACK_PACKAGE_NAME rawtree)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/package_windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/package_debian.cmake)
endif()

include(CPack)
