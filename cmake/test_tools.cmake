# What the tests need beyond the build: GoogleTest and the peer tools. A plain
# build leaves out each test whose needs are missing, with one line that says
# which and why, and goes on; with RAWTREE_REQUIRE_ALL_TESTS (scripts/test.sh,
# and so CI) a missing need fails the configure step instead, so that no test
# is left out unseen. RAWTREE_HIDE_TEST_TOOLS configures as if none of them
# were installed (scripts/check-plain-configure.sh, on a machine that has them).
include_guard(GLOBAL)

# rawtree_test_requirement(VAR FOUND TEXT): VAR is true when FOUND is, and TEXT
# names it in the line that leaves out a test without it.
macro(rawtree_test_requirement var found text)
  if(${found} AND NOT RAWTREE_HIDE_TEST_TOOLS)
    set(${var} ON)
  else()
    set(${var} OFF)
  endif()
  set(${var}_NEEDS "${text}")
endmacro()

# rawtree_find_test_program(VAR PROGRAM DEBIAN_PACKAGE [PATHS...]): VAR is the
# program's path, or false.
macro(rawtree_find_test_program var program package)
  if(RAWTREE_HIDE_TEST_TOOLS)
    set(${var} "${var}-NOTFOUND")
  else()
    find_program(${var} ${program} PATHS ${ARGN})
  endif()
  set(${var}_NEEDS "${program} (Debian: ${package})")
endmacro()

# rawtree_test_needs(RESULT TEST WHAT VAR...): RESULT is ON when every VAR is
# true; otherwise TEST (WHAT it tests) is left out, in one line.
function(rawtree_test_needs result test what)
  set(missing "")
  foreach(var IN LISTS ARGN)
    if(NOT ${var})
      list(APPEND missing "${${var}_NEEDS}")
    endif()
  endforeach()
  if(NOT missing)
    set(${result} ON PARENT_SCOPE)
    return()
  endif()
  set(${result} OFF PARENT_SCOPE)
  list(JOIN missing ", " lacking)
  set_property(GLOBAL APPEND PROPERTY RAWTREE_TESTS_LEFT_OUT ${test})
  if(RAWTREE_REQUIRE_ALL_TESTS)
    message(SEND_ERROR "${test} (${what}) needs ${lacking}, and RAWTREE_REQUIRE_ALL_TESTS builds every test: "
      "bash scripts/install-deps.sh test installs what they need")
  else()
    message(STATUS "Test left out: ${test} (${what}): no ${lacking}")
  endif()
endfunction()
