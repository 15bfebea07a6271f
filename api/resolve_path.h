// Logical file names of the slot directory to physical ones, through soft-link files.
#ifndef TARVANE_API_RESOLVE_PATH_H
#define TARVANE_API_RESOLVE_PATH_H

#include <cstddef>
#include <string>

// The physical name of logical_name: the text of a <soft_link> element on the first line of
// that file, else the name itself (also when it is a symbolic link or cannot be opened).
// The buffer form is bounded by size; the string form keeps at most 1023 characters.
// 0, or -116 for a null name.
int vorna_resolve_path(const char* logical_name, char* physical, size_t size);
int vorna_resolve_path(const char* logical_name, std::string& physical);

#endif
