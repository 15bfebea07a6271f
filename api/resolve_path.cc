/*
 * Answers from at most one line of the named file. The logical name itself is stored as the result
 * first, so each early return after that leaves a usable answer, and only a parsed link replaces
 * it. The string form runs the buffer form on a stack array and assigns its result on success.
 */
#include "api/resolve_path.h"

#include <cstdio>
#include <cstring>

#include "job/tag_reader.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"

namespace {
constexpr size_t FIRST_LINE_SIZE = 512;
constexpr size_t STRING_PATH_SIZE = 1024;
}  // namespace

int vorna_resolve_path(const char* logical_name, char* physical, size_t size) {
  if (!logical_name || !physical) return ERR_NULL;
  if (size == 0) return 0;
  // Copied through a temporary in case the caller resolves a name in place.
  std::string name = logical_name;
  copy_bounded(physical, name.c_str(), size);
  if (is_symbolic_link(name.c_str())) return 0;
  FILE* file = open_file(name.c_str(), "r");
  if (!file) return 0;
  char line[FIRST_LINE_SIZE];
  bool have_line = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  if (have_line) {
    // Parsed into scratch space, so a line without a usable element leaves the name already stored
    // in physical.
    std::string linked(size, '\0');
    if (line_field_text(line, "<soft_link>", &linked[0], size)) copy_bounded(physical, linked.c_str(), size);
  }
  return 0;
}

int vorna_resolve_path(const char* logical_name, std::string& physical) {
  if (!logical_name) return ERR_NULL;
  char buffer[STRING_PATH_SIZE];
  int result = vorna_resolve_path(logical_name, buffer, sizeof(buffer));
  if (result == 0) physical = buffer;
  return result;
}
