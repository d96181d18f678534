# Every path, identity and number that the programs have built in.
# Change them with -D at configure time; install puts each program at its path.

# The built-in paths below are absolute and name /usr, so the rest of the
# install (manual pages, catalogs, units) goes under /usr too unless a
# prefix is given.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()

set(SOFTHAUL_SPOOL_DIR "/var/spool/dist" CACHE STRING "Spool directory of packages")
set(SOFTHAUL_ADMIN_DIR "/var/sadm/dist" CACHE STRING "Request logs, central log and defaults file")
set(SOFTHAUL_FALLBACK_MSG "/tmp/softhaul.msg" CACHE STRING "File that records a request log that could not be made or appended")
set(SOFTHAUL_PKGINFO "/bin/pkginfo" CACHE STRING "Listing command")
set(SOFTHAUL_PKGTRANS "/bin/pkgtrans" CACHE STRING "Datastream command")
set(SOFTHAUL_CAT "/bin/cat" CACHE STRING "File copy command")
set(SOFTHAUL_MAILX "/bin/mailx" CACHE STRING "Mail command")
set(SOFTHAUL_USER "nobody" CACHE STRING "User the server runs as")
set(SOFTHAUL_PORT "7117" CACHE STRING "TCP port used when the services database has no softhaul entry")
set(SOFTHAUL_SERVER "/usr/sbin/softhaul" CACHE STRING "Installed server program")
set(SOFTHAUL_LISTENER "/usr/sbin/softhaul-listener" CACHE STRING "Installed network listener")
set(SOFTHAUL_CLIENT_DIR "/usr/bin" CACHE STRING "Directory of parcelreq and its four names")
set(SOFTHAUL_PKGMAKE "/usr/bin/pkgmake" CACHE STRING "Installed package-making command")
set(SOFTHAUL_PKGSIGN "/usr/bin/pkgsign" CACHE STRING "Installed package-signing command")
set(SOFTHAUL_CATALOG_DIR "share/locale/C/LC_MESSAGES" CACHE STRING
    "Where catopen finds the catalogs (relative to the install prefix unless absolute)")
set(SOFTHAUL_MAN_DIR "share/man" CACHE STRING
    "Manual pages (relative to the install prefix unless absolute)")
set(SOFTHAUL_CONF_DIR "/etc/softhaul" CACHE STRING
    "Configuration: the defaults file, to which the admin directory's .pkgdefaults links")
set(SOFTHAUL_MAX_CHILDREN "64" CACHE STRING "Default cap on concurrent servers under the listener")
set(SOFTHAUL_MAX_PER_ADDRESS "16" CACHE STRING "Default cap on concurrent servers for one peer address")

# Where the deployment files go (deploy/).
set(SOFTHAUL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "systemd units (relative to the install prefix unless absolute)")
set(SOFTHAUL_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
    "tmpfiles.d entry for the state directories (relative to the install prefix unless absolute)")
set(SOFTHAUL_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "sysusers.d entry for a dedicated service user (relative to the install prefix unless absolute)")
set(SOFTHAUL_LOGROTATE_DIR "/etc/logrotate.d" CACHE STRING "logrotate configuration")
set(SOFTHAUL_LISTENER_LOG "/var/log/softhaul-listener.log" CACHE STRING
    "The listener's log file (-l) that logrotate rotates")
set(SOFTHAUL_DOC_DIR "share/doc/softhaul" CACHE STRING
    "inetd.conf and services lines, the xinetd service file, the example defaults file (relative to the install prefix unless absolute)")

# The group: "nobody" where the build host has one, else the primary group of
# the service user (Debian: nogroup).
if(NOT DEFINED CACHE{SOFTHAUL_GROUP})
  execute_process(COMMAND getent group nobody RESULT_VARIABLE has_nobody_group
                  OUTPUT_QUIET ERROR_QUIET)
  if(has_nobody_group EQUAL 0)
    set(detected_group "nobody")
  else()
    execute_process(COMMAND id -gn ${SOFTHAUL_USER} OUTPUT_VARIABLE detected_group
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(detected_group STREQUAL "")
      set(detected_group "nogroup")
    endif()
  endif()
  set(SOFTHAUL_GROUP "${detected_group}" CACHE STRING "Group the server runs as")
endif()

# A directory setting as an absolute path: relative ones lie under the prefix.
function(softhaul_full_path variable)
  if(IS_ABSOLUTE "${${variable}}")
    set(${variable}_FULL "${${variable}}" PARENT_SCOPE)
  else()
    set(${variable}_FULL "${CMAKE_INSTALL_PREFIX}/${${variable}}" PARENT_SCOPE)
  endif()
endfunction()
softhaul_full_path(SOFTHAUL_CATALOG_DIR)
softhaul_full_path(SOFTHAUL_MAN_DIR)
softhaul_full_path(SOFTHAUL_DOC_DIR)
softhaul_full_path(SOFTHAUL_TMPFILES_DIR)

# The layout header, in a folder of its own: linking softhaul_layout makes
# "layout.hpp" reachable and nothing else.
configure_file(${PROJECT_SOURCE_DIR}/common/layout.hpp.in
               ${PROJECT_BINARY_DIR}/generated/layout/layout.hpp @ONLY)
add_library(softhaul_layout INTERFACE)
target_include_directories(softhaul_layout INTERFACE ${PROJECT_BINARY_DIR}/generated/layout)
