# The Debian package: `cpack -G DEB` in a build folder (after building the
# programs). Dependencies come from dpkg-shlibdeps; the configuration files
# are conffiles; the units are installed but neither enabled nor started.
set(CPACK_PACKAGE_NAME "velocast")
set(CPACK_PACKAGE_VENDOR "Velocast")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebRTC media server and signaling server for browsers")
set(CPACK_PACKAGE_DESCRIPTION
  "velocast puts capture devices, media files and network sources (RTSP, RTMP, SRT, HTTP MJPEG) into web \
browsers over WebRTC with a fraction of a second of delay; meetpoint is the WebSocket signaling server \
that pairs browsers with it. Ships systemd units for both (not enabled).")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
# Install with DESTDIR, so that /etc/velocast lands in the package and not
# on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velocast developers <velocast@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libhiredis comes from the libraries; the shared Redis of several
# meetpoints may run elsewhere.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libhiredis0.14")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_SOURCE_DIR}/packaging/debian/conffiles;${CMAKE_SOURCE_DIR}/packaging/debian/postinst;${CMAKE_SOURCE_DIR}/packaging/debian/prerm;${CMAKE_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_GENERATOR "DEB")
include(CPack)
