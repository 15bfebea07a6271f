// MD5 digest (RFC 1321) as 32 lowercase hexadecimal characters.
#ifndef TARVANE_LIB_MD5_H
#define TARVANE_LIB_MD5_H

#include <cstddef>
#include <string>

std::string md5_text(const void* bytes, size_t length);
std::string md5_text(const std::string& text);

#endif
