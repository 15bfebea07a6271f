// -h, --help and --version: the only arguments a person types; the client never passes them.
#ifndef TARVANE_WRAPPER_USAGE_H
#define TARVANE_WRAPPER_USAGE_H

#include <iosfwd>

// When an argument is "-h", "--help" or "--version", prints the answer to out and returns 0; the
// slot directory is left untouched. Otherwise returns -1 and the run goes on as usual.
int answer_information_request(int argc, const char* const* argv, std::ostream& out);

#endif
