// Access to files the guest writes into "shared/". The guest is not trusted: a name is
// reached without following any symbolic link below "shared", only regular files are read,
// and opening never blocks (a FIFO planted there cannot hang the loop). Names come from the
// job file and must be relative with no ".." component.
#ifndef TARVANE_WRAPPER_GUEST_FILES_H
#define TARVANE_WRAPPER_GUEST_FILES_H

#include <cstdio>
#include <string>

// Relative, non-empty, and no component is "..".
bool guest_file_name_ok(const std::string& name);

// An entry of that name exists (the entry itself, not what a link points to).
bool guest_file_exists(const std::string& name);

// What the entry is, seen without following links; ABSENT also when a directory on the way
// cannot be reached without following one.
enum class GUEST_ENTRY { ABSENT, REGULAR, OTHER };
GUEST_ENTRY guest_entry_kind(const std::string& name);

// One look at the entry: ABSENT, REGULAR with file open for reading (nullptr when it could not
// be opened), or OTHER (a link, a directory, a FIFO...; file nullptr). The caller closes file.
GUEST_ENTRY open_guest_entry(const std::string& name, FILE*& file);
// open_guest_entry first tries a single call that refuses every link on the path; false (set
// by itself where the kernel lacks that call, or by tests) walks the path a component at a time.
extern bool guest_lookup_in_one_call;

// Opens "shared/<name>" for reading; nullptr when the name is refused, a component is a
// link, or the file is not a regular file. The caller closes it.
FILE* open_guest_file(const std::string& name);

// Whole content of the regular file, if it holds at most max_bytes; -108 when it cannot be
// opened, -118 (text empty, nothing more read) when it is larger, -102 on a read error.
int load_guest_file(const std::string& name, std::string& text, size_t max_bytes);
// The same from a file open_guest_entry opened (nullptr gives -108); the file is closed.
int load_guest_stream(FILE* file, std::string& text, size_t max_bytes);

// Removes the entry inside "shared" (a link is removed, never its target), retrying for about
// five seconds. 0 also when it is already gone; -110 when it gives up; -225 for a refused name.
int delete_guest_file(const std::string& name);

// Copies the slot file name to "shared/<name>", creating it afresh without following links (an
// entry already there, a link included, is left alone and gives -108), with the source's mode
// and, where allowed, its owner. 0, -108 when either side cannot be opened, -105 on a short
// write, -104 on a read error.
int copy_into_shared(const std::string& name);

#endif
