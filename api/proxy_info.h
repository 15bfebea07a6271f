// The client's HTTP and SOCKS proxy settings, from the proxy_info block of init_data.xml.
// The passwords are never written to any log.
#ifndef TARVANE_API_PROXY_INFO_H
#define TARVANE_API_PROXY_INFO_H

struct TAG_READER;

struct PROXY_SETTINGS {
  bool present;  // an HTTP or SOCKS server name was given
  bool use_http_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  bool use_socks_proxy;
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];
  int autodetect_protocol;
  char autodetect_server_name[256];
  int autodetect_port;

  PROXY_SETTINGS() { clear(); }
  // Everything empty or off, the three ports 80.
  void clear();
  // Reads up to "/proxy_info" (the reader is past "<proxy_info>") into a zeroed record (ports
  // 0 unless given). 0, or -112 when the input ends first.
  int parse(TAG_READER& reader);
  // parse(), then on success the use_ flags follow the names that were given.
  int parse_with_derived_flags(TAG_READER& reader);
};

#endif
