# The Windows release zip: rawtree.exe with its license, README, changelog and
# the manual page as plain text, all at the top of the zip.
install(TARGETS rawtree RUNTIME DESTINATION .)
install(FILES
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION .)

# Plain ASCII without overstrike or escape sequences, which Notepad shows as
# they are.
find_program(RAWTREE_GROFF groff)
if(RAWTREE_GROFF)
  set(RAWTREE_MAN_TEXT ${CMAKE_CURRENT_BINARY_DIR}/rawtree.txt)
  add_custom_command(OUTPUT ${RAWTREE_MAN_TEXT}
    COMMAND ${RAWTREE_GROFF} -man -Tascii -P-cbou ${RAWTREE_MAN_PAGE} > ${RAWTREE_MAN_TEXT}
    DEPENDS ${RAWTREE_MAN_PAGE}
    COMMENT "Rendering the manual page as plain text"
    VERBATIM)
  add_custom_target(rawtree_man_text ALL DEPENDS ${RAWTREE_MAN_TEXT})
  # So that building just the rawtree target leaves everything to install.
  add_dependencies(rawtree rawtree_man_text)
  install(FILES ${RAWTREE_MAN_TEXT} DESTINATION .)
else()
  message(STATUS "groff not found: the zip goes without rawtree.txt, the manual page as text")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME rawtree-${PROJECT_VERSION}-win64)
# Explorer's "Extract All" makes a folder named after the zip already.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
