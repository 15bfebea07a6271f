// The guest's end of the floppy channel as a command: prints what the host sent and can send
// a reply back. A project's image calls it from its start-up scripts on the floppy device.
#ifndef TARVANE_FLOPPYIO_FLOPPY_TOOL_H
#define TARVANE_FLOPPYIO_FLOPPY_TOOL_H

#include <iosfwd>

// argv[0] is the program name. The host's text goes to out unchanged, messages to err, a
// reply read from "-" comes from in. Returns the exit status: 0 done, 1 the channel failed,
// 2 the command line is wrong.
int run_floppy_tool(int argc, const char* const* argv, std::istream& in, std::ostream& out,
                    std::ostream& err);

#endif
