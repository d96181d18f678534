# Manual pages are generated from .in files, so that their dates, versions,
# paths and identities match the build, and installed under SOFTHAUL_MAN_DIR.

# softhaul_man_page(name section): configures name.section.in from the
# calling folder and installs the page.
function(softhaul_man_page name section)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.${section})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${name}.${section}.in ${page} @ONLY)
  install(FILES ${page} DESTINATION ${SOFTHAUL_MAN_DIR}/man${section})
  set_property(GLOBAL APPEND PROPERTY SOFTHAUL_MAN_PAGES ${page})
endfunction()

# One test per page: mandoc finds no warning or error in it.
function(softhaul_man_page_tests)
  find_program(MANDOC mandoc)
  if(NOT MANDOC)
    message(STATUS "mandoc not found: manual pages are not checked")
    return()
  endif()
  get_property(pages GLOBAL PROPERTY SOFTHAUL_MAN_PAGES)
  foreach(page ${pages})
    get_filename_component(name ${page} NAME)
    add_test(NAME ManualPage.${name} COMMAND ${MANDOC} -Tlint -W warning ${page})
  endforeach()
endfunction()
