/*
 * Resets the proxy settings record and fills it from the child elements of a proxy_info block.
 * parse() offers each tag to the reader's take_ calls in turn until one accepts it.
 * parse_with_derived_flags() runs parse() first and then switches on use_ flags from the names
 * that were stored.
 */
#include "api/proxy_info.h"

#include <cstring>

#include "job/tag_reader.h"
#include "lib/error_codes.h"

void PROXY_SETTINGS::clear() {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  http_server_port = 80;
  socks_server_port = 80;
  autodetect_port = 80;
}

int PROXY_SETTINGS::parse(TAG_READER& reader) {
  // Not clear(): ports that the block leaves out must read 0 here, not 80.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  while (!reader.next_tag()) {
    if (reader.tag_equals("/proxy_info")) {
      // Worked out only at the end tag, so input that ends early leaves it false.
      present = http_server_name[0] || socks_server_name[0];
      return 0;
    }
    if (reader.take_flag("use_http_proxy", use_http_proxy)) continue;
    if (reader.take_flag("use_socks_proxy", use_socks_proxy)) continue;
    if (reader.take_flag("use_http_auth", use_http_auth)) continue;
    if (reader.take_int("socks_server_port", socks_server_port)) continue;
    if (reader.take_int("http_server_port", http_server_port)) continue;
    if (reader.take_text("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
    if (reader.take_text("http_server_name", http_server_name, sizeof(http_server_name))) continue;
    if (reader.take_text("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
    if (reader.take_text("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) {
      continue;
    }
    if (reader.take_text("http_user_name", http_user_name, sizeof(http_user_name))) continue;
    if (reader.take_text("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
    if (reader.take_text("no_proxy", no_proxy, sizeof(no_proxy))) continue;
  }
  return ERR_XML_PARSE;
}

int PROXY_SETTINGS::parse_with_derived_flags(TAG_READER& reader) {
  int result = parse(reader);
  if (result) return result;
  // Flags are only switched on here, so one that the block set without a name stays on.
  if (http_server_name[0]) use_http_proxy = true;
  if (socks_server_name[0]) use_socks_proxy = true;
  if (http_user_name[0]) use_http_auth = true;
  return 0;
}
