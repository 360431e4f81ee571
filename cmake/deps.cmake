# Third-party libraries from Debian, exposed as imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
# The Redis client of meetpoints that share their devices.
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec libavformat libavutil libswscale libswresample libavdevice)
pkg_check_modules(LIBRTMP REQUIRED IMPORTED_TARGET librtmp)
pkg_check_modules(LIBSRT REQUIRED IMPORTED_TARGET srt)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xfixes xrandr xcomposite xdamage)
