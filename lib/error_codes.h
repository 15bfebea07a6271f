// Result codes: 0 is success, negative codes are the program's own failures, a few positive
// ones are HTTP statuses. Codes pass through unchanged; turn them into text only to log.
#ifndef TARVANE_LIB_ERROR_CODES_H
#define TARVANE_LIB_ERROR_CODES_H

#include <string>

enum : int {
  ERR_SUCCESS = 0,
  ERR_SELECT = -100,
  ERR_MALLOC = -101,
  ERR_READ = -102,
  ERR_WRITE = -103,
  ERR_FREAD = -104,
  ERR_FWRITE = -105,
  ERR_IO = -106,
  ERR_CONNECT = -107,
  ERR_FOPEN = -108,
  ERR_RENAME = -109,
  ERR_UNLINK = -110,
  ERR_OPENDIR = -111,
  ERR_XML_PARSE = -112,
  ERR_NULL = -116,
  ERR_NEG = -117,
  ERR_BUFFER_OVERFLOW = -118,
  ERR_OPEN = -121,
  ERR_DUP2 = -122,
  ERR_THREAD = -124,
  ERR_SIGNAL_CATCH = -125,
  ERR_BAD_FORMAT = -126,
  ERR_GETRUSAGE = -132,
  ERR_FGETS = -139,
  ERR_READDIR = -143,
  ERR_SHMGET = -144,
  ERR_SHMCTL = -145,
  ERR_SHMAT = -146,
  ERR_FORK = -147,
  ERR_EXEC = -148,
  ERR_NOT_EXITED = -149,
  ERR_NOT_IMPLEMENTED = -150,
  ERR_SOCKET = -153,
  ERR_FCNTL = -154,
  ERR_NOT_FOUND = -161,
  ERR_FILE_MISSING = -163,
  ERR_KILL = -164,
  ERR_FTOK = -168,
  ERR_TIMER_INIT = -176,
  ERR_INVALID_PARAM = -178,
  ERR_SIGNAL_OP = -179,
  ERR_BIND = -180,
  ERR_LISTEN = -181,
  ERR_TIMEOUT = -182,
  ERR_MKDIR = -192,
  ERR_ALREADY_RUNNING = -194,
  ERR_FFLUSH = -216,
  ERR_FSYNC = -217,
  ERR_TRUNCATE = -218,
  ERR_BAD_FILENAME = -225,
  ERR_RMDIR = -227,
  ERR_SYMLINK = -229,
  ERR_PROC_PARSE = -235,
  ERR_PIPE = -237,
};

// The fixed text of a code. An unlisted code reads "Error <code>" from one static buffer that
// the next unlisted lookup overwrites: use the text at once, and not from two threads.
const char* error_text(int code);

// A code as the log shows it: the number, then for a VirtualBox code its hexadecimal form and
// name ("-2135228412 (0x80BB0004, VBOX_E_FILE_ERROR)"), for the program's own its text
// ("-108 (fopen() failed)"). Whatever is not known shows as the number (and hex) alone.
std::string describe_result_code(int code);

#endif
