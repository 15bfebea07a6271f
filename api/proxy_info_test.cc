/*
 * Checks that PROXY_SETTINGS reads a proxy_info block into its fields and that the derived flags
 * follow the names that were given. The helper parse_proxy opens the start tag itself, because
 * both parse methods expect the reader to be past it, and then calls one or the other. The tests
 * also tell two starting states apart: a cleared record has ports of 80, a parsed one has 0 for
 * ports the block does not give.
 */
#include "api/proxy_info.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/coproc_test_reader.h"

namespace {

int parse_proxy(const std::string& text, PROXY_SETTINGS& proxy, bool derive = false) {
  READER_ON_TEXT input(text);
  // 1 is neither success nor the -112 of a failed parse, so a start tag that was not found can be
  // told apart.
  if (!input.open_start_tag("proxy_info")) return 1;
  return derive ? proxy.parse_with_derived_flags(input.reader) : proxy.parse(input.reader);
}

TEST(ProxySettings, ClearSetsThePortsTo80) {
  PROXY_SETTINGS p;
  // The constructor has already called clear(), so the record is dirtied first; otherwise the
  // checks would pass without the second call.
  p.present = true;
  p.http_server_port = 3128;
  p.http_user_passwd[0] = 'x';
  p.clear();
  EXPECT_FALSE(p.present);
  EXPECT_EQ(80, p.http_server_port);
  EXPECT_EQ(80, p.socks_server_port);
  EXPECT_EQ(80, p.autodetect_port);
  EXPECT_STREQ("", p.http_user_passwd);
}

// The HTTP password holds an escaped less-than sign, which must be stored decoded.
TEST(ProxySettings, ReadsEveryListedElement) {
  PROXY_SETTINGS p;
  ASSERT_EQ(0, parse_proxy("<proxy_info>\n"
                           "<use_http_proxy/><use_socks_proxy>1</use_socks_proxy>\n"
                           "<use_http_auth>1</use_http_auth>\n"
                           "<http_server_name>proxy.example</http_server_name>\n"
                           "<http_server_port>3128</http_server_port>\n"
                           "<http_user_name>me</http_user_name>\n"
                           "<http_user_passwd>a&lt;b</http_user_passwd>\n"
                           "<socks_server_name>socks.example</socks_server_name>\n"
                           "<socks_server_port>1080</socks_server_port>\n"
                           "<socks5_user_name>you</socks5_user_name>\n"
                           "<socks5_user_passwd>s3cret</socks5_user_passwd>\n"
                           "<no_proxy>localhost</no_proxy>\n"
                           "<autodetect_server_name>auto</autodetect_server_name>\n"
                           "<autodetect_port>8080</autodetect_port>\n"
                           "</proxy_info>",
                           p));
  EXPECT_TRUE(p.present);
  EXPECT_TRUE(p.use_http_proxy);
  EXPECT_TRUE(p.use_socks_proxy);
  EXPECT_TRUE(p.use_http_auth);
  EXPECT_STREQ("proxy.example", p.http_server_name);
  EXPECT_EQ(3128, p.http_server_port);
  EXPECT_STREQ("me", p.http_user_name);
  EXPECT_STREQ("a<b", p.http_user_passwd);
  EXPECT_STREQ("socks.example", p.socks_server_name);
  EXPECT_EQ(1080, p.socks_server_port);
  EXPECT_STREQ("you", p.socks5_user_name);
  EXPECT_STREQ("s3cret", p.socks5_user_passwd);
  EXPECT_STREQ("localhost", p.no_proxy);
  // No take_ call in parse() names the autodetect elements, so these fields keep the zeros it
  // starts from, although the block gives 8080.
  EXPECT_STREQ("", p.autodetect_server_name);  // not read
  EXPECT_EQ(0, p.autodetect_port);
}

// A user name alone turns on use_http_auth but leaves present false, since only the two server
// names count for that.
TEST(ProxySettings, PresenceAndDerivedFlags) {
  struct CASE {
    const char* inner;
    bool present;
    bool http;
    bool socks;
    bool auth;
  } cases[] = {
      {"", false, false, false, false},
      {"<http_server_name>h</http_server_name>", true, true, false, false},
      {"<socks_server_name>s</socks_server_name>", true, false, true, false},
      {"<http_user_name>u</http_user_name>", false, false, false, true},
  };
  for (const CASE& c : cases) {
    std::string text = std::string("<proxy_info>") + c.inner + "</proxy_info>";
    PROXY_SETTINGS plain;
    ASSERT_EQ(0, parse_proxy(text, plain)) << c.inner;
    EXPECT_EQ(c.present, plain.present) << c.inner;
    // No row contains a use_ element, so a flag set here would have been inferred from a name,
    // which parse() must not do.
    EXPECT_FALSE(plain.use_http_proxy || plain.use_socks_proxy || plain.use_http_auth) << c.inner;
    EXPECT_EQ(0, plain.http_server_port) << c.inner;  // zeroed, not the cleared 80
    EXPECT_EQ(0, plain.socks_server_port) << c.inner;

    PROXY_SETTINGS derived;
    ASSERT_EQ(0, parse_proxy(text, derived, true)) << c.inner;
    EXPECT_EQ(c.http, derived.use_http_proxy) << c.inner;
    EXPECT_EQ(c.socks, derived.use_socks_proxy) << c.inner;
    EXPECT_EQ(c.auth, derived.use_http_auth) << c.inner;
  }
}

TEST(ProxySettings, InputEndingInsideIsAParseError) {
  PROXY_SETTINGS p;
  EXPECT_EQ(-112, parse_proxy("<proxy_info><http_server_name>h</http_server_name>", p));
  PROXY_SETTINGS d;
  EXPECT_EQ(-112, parse_proxy("<proxy_info><http_server_name>h</http_server_name>", d, true));
  // The server name was read before the input ended, but the flags are not derived when parse()
  // fails.
  EXPECT_FALSE(d.use_http_proxy);
}

}  // namespace
