// X server connections for desktop capture. Capture must never end the
// process: the Xlib error handlers installed here ignore protocol errors
// (callers test the status results instead) and a lost connection only marks
// the display dead. No logging here: the frame-grab library uses this too.
#pragma once

typedef struct _XDisplay Display;

// Opens the display named by DISPLAY (name null) or by name; null when there
// is none. Installs the quiet handlers once per process.
Display* x11_open_display(const char* name);
void x11_close_display(Display* dpy);
// True once the connection to the server was lost.
bool x11_display_dead(Display* dpy);
// The server offers the named extension.
bool x11_has_extension(Display* dpy, const char* name);
