/*
 * Passes the command line and the standard streams to run_floppy_tool, whose result becomes the
 * exit status.
 */
#include <iostream>

#include "floppyio/floppy_tool.h"

int main(int argc, char** argv) { return run_floppy_tool(argc, argv, std::cin, std::cout, std::cerr); }
