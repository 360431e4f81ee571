// librtmp's own messages go to the program's log, with URL credentials
// masked, at the level the log is set to.
#pragma once

// Installs the log callback and librtmp's level (from the log level at that
// moment) once per process.
void rtmp_log_init();
