# Runs at install time (cmake --install, cpack): the configuration examples
# and the systemd units, with the paths of the prefix in use.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VC_ETCDIR "/etc/velocast")
else()
  set(VC_ETCDIR "${CMAKE_INSTALL_PREFIX}/etc/velocast")
endif()
set(VC_BINDIR "${CMAKE_INSTALL_PREFIX}/${VC_BINDIR_REL}")
set(VC_DOCDIR "${CMAKE_INSTALL_PREFIX}/${VC_DOCDIR_REL}")

file(INSTALL DESTINATION "${VC_ETCDIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${VC_SOURCE_DIR}/config/velocast.cfg" "${VC_SOURCE_DIR}/config/meetpoint.cfg")

foreach(unit meetpoint velocast velocast-user)
  configure_file("${VC_SOURCE_DIR}/packaging/${unit}.service.in" "${VC_STAGE_DIR}/${unit}.service" @ONLY)
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${VC_STAGE_DIR}/meetpoint.service" "${VC_STAGE_DIR}/velocast.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${VC_STAGE_DIR}/velocast-user.service" RENAME velocast.service)
