// Meetpoint's command line: -c config, -h.
#pragma once
#include <cstddef>

// Reads the options; -c copies its argument into path (at most size - 1
// characters; given twice, the last wins). Returns 1 to run, -1 when the
// usage text is to be printed (-h, another letter, a missing argument).
int signal_parse_args(int argc, char** argv, char* path, size_t size);
