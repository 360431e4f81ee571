// The recordable devices of the PulseAudio server: its sources, which are
// the inputs and the monitors of the sinks (what the computer plays), in the
// server's order. The default server applies (PULSE_SERVER and the client
// configuration), as for playback; the server is never spawned.
#pragma once
#include <cstdint>

constexpr int PULSE_NAME_SIZE = 256;

struct PULSE_SOURCE {
  int index;                          // position in the server's order
  char name[PULSE_NAME_SIZE];         // the source's name, for recording
  char description[PULSE_NAME_SIZE];  // what it is called for people
  int monitor;                        // nonzero: the monitor of a sink
  int sample_format;                  // pa_sample_format_t
  uint32_t rate;
  int channels;
};

// Called for every source; return false to stop.
typedef bool (*pulse_source_visitor)(const PULSE_SOURCE* source, void* user);

// Returns how many sources were visited, or -1 with *error (a PulseAudio
// error number) when the server cannot be reached or asked.
int pulse_enum_sources(pulse_source_visitor visit, void* user, int* error);
// The source at a position; false when there is none (error as above, or 0).
bool pulse_source_at(int index, PULSE_SOURCE* out, int* error);
