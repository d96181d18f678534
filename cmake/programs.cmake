# The installed programs start once per connection or per command, so their
# start-up is a large part of every request.  Linking the C++ runtime into
# them saves the loading and relocating of libstdc++ at every start (about
# a millisecond each on a small virtual machine).  Sanitizer builds keep the
# shared runtime, which their own runtime expects.  The package tools are
# left out: libarchive's dependencies load the shared runtime into them
# anyway, and one process must not hold two copies of it.
option(SOFTHAUL_STATIC_RUNTIME "Link the C++ runtime into the programs" ON)

function(softhaul_program target)
  if(SOFTHAUL_STATIC_RUNTIME AND NOT SOFTHAUL_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# softhaul_install_program(target path): installs the program at exactly
# path, a layout setting, so that the installed file and the path built into
# the other programs agree (DESTDIR is honoured by install itself).
function(softhaul_install_program target path)
  get_filename_component(dir ${path} DIRECTORY)
  get_filename_component(name ${path} NAME)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${dir} RENAME ${name})
endfunction()
