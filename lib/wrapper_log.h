// The wrapper log: one line on standard error per call,
// "<YYYY-mm-dd HH:MM:SS> (<pid>): <message>\n". Main thread only.
#ifndef TARVANE_LIB_WRAPPER_LOG_H
#define TARVANE_LIB_WRAPPER_LOG_H

// Returns the length of the formatted message (prefix and newline not counted);
// a null format writes nothing and returns 0.
int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The C library's rand() divided by 2147483647.
double unit_random();

#endif
