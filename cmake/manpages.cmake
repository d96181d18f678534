# Manual pages are generated from .in files, so that their dates, versions,
# paths and identities match the build, and installed under SOFTHAUL_MAN_DIR.
# softhaul_man_page(name section): configures name.section.in from the
# calling folder and installs the page.
function(softhaul_man_page name section)
  set(page ${name}.${section})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${page}.in ${CMAKE_CURRENT_BINARY_DIR}/${page} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page} DESTINATION ${SOFTHAUL_MAN_DIR}/man${section})
endfunction()
