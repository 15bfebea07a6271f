/*
 * Turns numeric result codes into text for people, from two constant tables searched by one linear
 * lookup. One table holds the program's own codes and HTTP statuses, the other VirtualBox results
 * and the runner's two substitutes for them. describe_result_code() keeps the number in its answer
 * and consults the VirtualBox table first, then the general one for negative codes. error_text()
 * gives the bare wording and knows only the general table, so the two functions can answer
 * differently for the same code.
 */
#include "lib/error_codes.h"

#include <cstdio>
#include <iterator>
#include <string>

namespace {

// One code and its wording, shared by both tables so that listed_text() can search either.
struct ERROR_ROW {
  // Signed, because the program's own codes are negative. The VirtualBox values exceed INT_MAX
  // when written in hex, so their rows need the explicit cast: a braced initializer rejects the
  // narrowing.
  int code;
  // Points to a string literal, which lives as long as the program, so lookups hand the pointer
  // out without copying.
  const char* text;
};

// Rows may stand in any order, but a code should appear once, since the search stops at its first
// match. Numbers without a row are allowed: -141 has none, so error_text() answers "Error -141".
// The zero and positive rows are reached only through error_text(); the negative ones serve
// describe_result_code() as well.
const ERROR_ROW kErrors[] = {
    {0, "Success"},
    {404, "HTTP file not found"},
    {407, "HTTP proxy authentication failure"},
    {416, "HTTP range request error"},
    {417, "HTTP expectation failed"},
    {500, "HTTP internal server error"},
    {501, "HTTP not implemented"},
    {502, "HTTP bad gateway"},
    {503, "HTTP service unavailable"},
    {504, "HTTP gateway timeout"},
    {-100, "select() failed"},
    {-101, "malloc() failed"},
    {-102, "read() failed"},
    {-103, "write() failed"},
    {-104, "fread() failed"},
    {-105, "fwrite() failed"},
    {-106, "system I/O error"},
    {-107, "connect() failed"},
    {-108, "fopen() failed"},
    {-109, "rename() failed"},
    {-110, "unlink() failed"},
    {-111, "opendir() failed"},
    {-112, "unexpected XML tag or syntax"},
    {-113, "can't resolve hostname"},
    {-114, "file download timed out"},
    {-115, "file upload timed out"},
    {-116, "unexpected null pointer"},
    {-117, "unexpected negative value"},
    {-118, "buffer overflow"},
    {-119, "md5 checksum failed for file"},
    {-120, "RSA key check failed for file"},
    {-121, "open() failed"},
    {-122, "dup() failed"},
    {-123, "no signature"},
    {-124, "thread failure"},
    {-125, "caught signal"},
    {-126, "bad file format"},
    {-127, "transient upload error"},
    {-128, "permanent upload error"},
    {-129, "user preferences say can't start work"},
    {-130, "already attached to project"},
    {-131, "file size too big"},
    {-132, "getrusage() failed"},
    {-133, "benchmark failed"},
    {-134, "hex format key data bad"},
    {-135, "getaddrinfo() failed"},
    {-136, "no database rows found in lookup/enumerate"},
    {-137, "database lookup not unique"},
    {-138, "can't connect to database"},
    {-139, "gets()/fgets() failedj"},
    {-140, "scanf()/fscanf() failed"},
    {-143, "readdir() failed"},
    {-144, "shmget() failed"},
    {-145, "shmctl() failed"},
    {-146, "shmat() failed"},
    {-147, "fork() failed"},
    {-148, "exec() failed"},
    {-149, "process didn't exit"},
    {-150, "system call not implemented"},
    {-151, "gethostname() failed"},
    {-152, "netopen() failed"},
    {-153, "socket() failed"},
    {-154, "fcntl() failed"},
    {-155, "authentication error"},
    {-156, "scheduler shared memory contents bad"},
    {-157, "async select() failed"},
    {-158, "bad result state"},
    {-159, "can't init database"},
    {-160, "state files have redundant entries"},
    {-161, "not found"},
    {-162, "no exit status in scheduler request"},
    {-163, "file missing"},
    {-164, "kill() or TerminateProcess() failed"},
    {-165, "semget() failed"},
    {-166, "semctl() failed"},
    {-167, "semop() failed"},
    {-168, "ftok() failed"},
    {-169, "SOCKS: unknown error"},
    {-170, "SOCKS: request failed"},
    {-171, "SOCKS: bad user password"},
    {-172, "SOCKS: unknown server version"},
    {-173, "SOCKS: unsupported"},
    {-174, "SOCKS: can't reach host"},
    {-175, "SOCKS: connection refused"},
    {-176, "timer init"},
    {-178, "invalid parameter"},
    {-179, "signal op"},
    {-180, "bind() failed"},
    {-181, "listen() failed"},
    {-182, "timeout"},
    {-183, "project down"},
    {-184, "transient HTTP error"},
    {-185, "result start failed"},
    {-186, "result download failed"},
    {-187, "result upload failed"},
    {-189, "invalid URL"},
    {-190, "bad major version"},
    {-191, "no option"},
    {-192, "mkdir() failed"},
    {-193, "invalid event"},
    {-194, "already running"},
    {-195, "no app version"},
    {-196, "user already did result for this workunit"},
    {-197, "result aborted via GUI"},
    {-198, "insufficient resources"},
    {-199, "retry"},
    {-200, "wrong size"},
    {-201, "user permission"},
    {-202, "can't get shared mem segment name"},
    {-203, "no available network connection"},
    {-204, "operation in progress"},
    {-205, "bad email address"},
    {-206, "bad password"},
    {-208, "account creation disabled"},
    {-209, "Couldn't start master page download"},
    {-210, "Couldn't download master page"},
    {-211, "Couldn't parse master page"},
    {-212, "Invalid account key"},
    {-213, "Couldn't write account file"},
    {-216, "fflush() failed"},
    {-217, "fsync() failed"},
    {-218, "truncate() failed"},
    {-222, "getgrnam() failed"},
    {-223, "chown() failed"},
    {-224, "permanent HTTP error"},
    {-225, "file name is empty or has '..'"},
    {-226, "application exited too many times"},
    {-227, "rmdir() failed"},
    {-229, "symlink() failed"},
    {-230, "DB connection lost during enumeration"},
    {-231, "encryption error"},
    {-232, "job was aborted on client exit"},
    {-235, "a /proc entry was not parsed correctly"},
    {-237, "pipe() failed"},
    {-238, "HTTPS needed"},
};

// The VirtualBox result codes VBoxManage prints on Linux hosts, with the names it gives them.
const ERROR_ROW kVirtualBoxCodes[] = {
    {static_cast<int>(0x80BB0001u), "VBOX_E_OBJECT_NOT_FOUND"},
    {static_cast<int>(0x80BB0002u), "VBOX_E_INVALID_VM_STATE"},
    {static_cast<int>(0x80BB0003u), "VBOX_E_VM_ERROR"},
    {static_cast<int>(0x80BB0004u), "VBOX_E_FILE_ERROR"},
    {static_cast<int>(0x80BB0005u), "VBOX_E_IPRT_ERROR"},
    {static_cast<int>(0x80BB0006u), "VBOX_E_PDM_ERROR"},
    {static_cast<int>(0x80BB0007u), "VBOX_E_INVALID_OBJECT_STATE"},
    {static_cast<int>(0x80BB0008u), "VBOX_E_HOST_ERROR"},
    {static_cast<int>(0x80BB0009u), "VBOX_E_NOT_SUPPORTED"},
    {static_cast<int>(0x80BB000Au), "VBOX_E_XML_ERROR"},
    {static_cast<int>(0x80BB000Bu), "VBOX_E_INVALID_SESSION_STATE"},
    {static_cast<int>(0x80BB000Cu), "VBOX_E_OBJECT_IN_USE"},
    {static_cast<int>(0x80BB000Du), "VBOX_E_PASSWORD_INCORRECT"},
    {static_cast<int>(0x80BB000Eu), "VBOX_E_MAXIMUM_REACHED"},
    {static_cast<int>(0x80BB000Fu), "VBOX_E_GSTCTL_GUEST_ERROR"},
    {static_cast<int>(0x80BB0010u), "VBOX_E_TIMEOUT"},
    {static_cast<int>(0x80004001u), "NS_ERROR_NOT_IMPLEMENTED"},
    {static_cast<int>(0x80004002u), "NS_NOINTERFACE"},
    {static_cast<int>(0x80004003u), "NS_ERROR_NULL_POINTER"},
    {static_cast<int>(0x80004004u), "NS_ERROR_ABORT"},
    {static_cast<int>(0x80004005u), "NS_ERROR_FAILURE"},
    {static_cast<int>(0x8000FFFFu), "NS_ERROR_UNEXPECTED"},
    {static_cast<int>(0x80040111u), "NS_ERROR_NOT_AVAILABLE"},
    {static_cast<int>(0x80040154u), "REGDB_E_CLASSNOTREG"},
    {static_cast<int>(0x80070005u), "E_ACCESSDENIED"},
    {static_cast<int>(0x8007000Eu), "NS_ERROR_OUT_OF_MEMORY"},
    {static_cast<int>(0x80070057u), "NS_ERROR_INVALID_ARG"},
    {static_cast<int>(0x80080005u), "CO_E_SERVER_EXEC_FAILURE"},
    {static_cast<int>(0x800706BAu), "RPC_S_SERVER_UNAVAILABLE"},
    {static_cast<int>(0x800706BEu), "RPC_S_CALL_FAILED"},
    // The runner's own results for VBoxManage that gave none.
    {-1000, "stopped for the client's request"},
    {-1001, "VBoxManage failed without a result code"},
};

// Searches the half-open range from begin up to end, which must belong to the same array; end
// itself is not read. A null result means the code is unlisted, and callers have to test for it
// before using the text.
const char* listed_text(const ERROR_ROW* begin, const ERROR_ROW* end, int code) {
  for (const ERROR_ROW* row = begin; row != end; ++row) {
    if (row->code == code) return row->text;
  }
  return nullptr;
}

}  // namespace

// The number always leads the answer, so an unlisted code still says something: 7 gives "7", -108
// gives "-108 (fopen() failed)" and -1000 gives "-1000 (stopped for the client's request)".
std::string describe_result_code(int code) {
  std::string text = std::to_string(code);
  // Stays null when the VirtualBox table has no such row; both paths below depend on that to leave
  // the name out or look further.
  const char* name = listed_text(std::begin(kVirtualBoxCodes), std::end(kVirtualBoxCodes), code);
  // A VirtualBox code has its top bit set: far below the program's own codes.
  if (code < -65536) {
    // Needs 11 bytes: "0x", eight digits and the terminating null.
    char hex[16];
    // The cast brings back the unsigned form in which VirtualBox codes are written: -2135228415
    // prints as 0x80BB0001.
    snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(code));
    // That code gives "-2135228415 (0x80BB0001, VBOX_E_OBJECT_NOT_FOUND)", while the unlisted
    // -2135228399 gives just "-2135228399 (0x80BB0011)". The hex form is kept even without a name,
    // so the code can still be looked up.
    return text + " (" + hex + (name ? std::string(", ") + name : std::string()) + ")";
  }
  // Only negative codes fall back to the general table. Without the sign test, 0 would read "0
  // (Success)" and 404 would be given its HTTP meaning; as it is, both come back as the bare
  // number.
  if (!name && code < 0) name = listed_text(std::begin(kErrors), std::end(kErrors), code);
  return name ? text + " (" + name + ")" : text;
}

// Searches the general table alone, so VirtualBox codes and the runner's -1000 and -1001 take the
// unlisted path: -1000 gives "Error -1000". The caller does not own the result and must not free
// it.
const char* error_text(int code) {
  for (const ERROR_ROW& row : kErrors) {
    if (row.code == code) return row.text;
  }
  // Static because the pointer is returned. Each unlisted code overwrites the same buffer, so a
  // caller that needs the text beyond the next such call must copy it; texts from the table are
  // unaffected. The longest result, "Error -2147483648", takes 18 bytes with its null.
  static char unlisted[64];
  snprintf(unlisted, sizeof(unlisted), "Error %d", code);
  return unlisted;
}
