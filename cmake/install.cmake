# What `cmake --install` puts where (relative to the install prefix):
#   bin/                          velocast, meetpoint
#   lib/velocast/                 libframegrab.so (velocast loads it from
#                                 ../lib/velocast beside its own folder)
#   share/velocast/html/          the player pages
#   share/doc/velocast/           README.md, copyright
#   etc/velocast/                 velocast.cfg, meetpoint.cfg (/etc/velocast
#                                 when the prefix is /usr, as for the package)
#   lib/systemd/system/           meetpoint.service, velocast.service
#   lib/systemd/user/             velocast.service (desktop capture)
# The configuration folder and the paths inside the units are decided when
# the install runs, so that they follow the prefix given then (cpack
# installs with prefix /usr whatever the build was configured with).
include(GNUInstallDirs)

# Installing needs only the programs, not every test and benchmark: build
# velocast_bin, meetpoint and framegrab (or all) before installing.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS velocast_bin meetpoint RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS framegrab LIBRARY DESTINATION lib/velocast)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/velocast/html)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The pages of this install prefix, for a velocast started where there is no
# html folder and not from <prefix>/bin.
target_compile_definitions(velocast PRIVATE
  VC_HTML_INSTALL_DIR="${CMAKE_INSTALL_FULL_DATADIR}/velocast/html")

install(CODE "
  set(VC_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(VC_STAGE_DIR \"${CMAKE_BINARY_DIR}/install-units\")
  set(VC_BINDIR_REL \"${CMAKE_INSTALL_BINDIR}\")
  set(VC_DOCDIR_REL \"${CMAKE_INSTALL_DOCDIR}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_config.cmake)
