// Meetpoint's command line: -c config, -t, -e, -h.
#pragma once
#include <cstddef>

// signal_parse_args results besides 1 (run) and -1 (usage).
constexpr int SIG_ARGS_TEST = 2;  // -t: check the configuration file and exit
// Switches (the optional flags of signal_parse_args).
constexpr unsigned SIG_ARGF_LOG_STDERR = 1u << 0;  // -e: log lines also go to standard error

// Reads the options; -c copies its argument into path (at most size - 1
// characters; given twice, the last wins). Returns 1 to run, SIG_ARGS_TEST
// for -t, -1 when the usage text is to be printed (-h, another letter, a
// missing argument). flags (optional) receives SIG_ARGF_* bits.
int signal_parse_args(int argc, char** argv, char* path, size_t size, unsigned* flags = nullptr);
