/*
 * Table-driven checks of the reader and of the free text helpers. The reader tests wrap a literal
 * in a DOCUMENT, move to an item where the call needs one, run one operation, and often read one
 * more item, because how much input a call consumed matters to a parser as much as its result.
 * Takes share check_takes, which also checks that a miss leaves the caller's variable alone. The
 * line helpers run on plain strings, while read_element_text and the zero-byte test run on FILE
 * streams opened over arrays in memory.
 */
#include "job/tag_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A reader over an in-memory document.
struct DOCUMENT {
  // Declared before stream and reader, so it is destroyed after them. The stream reads these
  // characters through a pointer, so text must not change while the document is in use.
  std::string text;
  TEXT_STREAM stream;
  // Holds the address of the stream beside it, so a copied DOCUMENT would have a reader that still
  // walks the original's stream.
  TAG_READER reader{&stream};
  explicit DOCUMENT(const std::string& t) : text(t) { stream.attach_text(text.c_str()); }

  // The item after the current position, "<eof>" when there is none.
  std::string next_item() { return reader.next_tag() ? "<eof>" : reader.tag; }
};

// One row for check_takes. In a row where matches is false, value is never compared, so those rows
// carry a filler such as 0 or "".
template <typename T>
struct TAKE_CASE {
  const char* document;
  bool matches;
  T value;           // the value stored on a match
  const char* next;  // the item a parser sees after the take
};

// Runs take on each document positioned at its first tag; a miss must leave the sentinel.
template <typename T, typename TAKE>
void check_takes(const std::vector<TAKE_CASE<T>>& cases, T sentinel, TAKE take) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    DOCUMENT doc(c.document);
    // A take looks at the current item, so the start tag has to be read first. A case that fails
    // here ends the whole table, since ASSERT returns from the function.
    ASSERT_FALSE(doc.reader.next_tag());
    T value = sentinel;
    EXPECT_EQ(c.matches, take(doc.reader, value));
    // The sentinel should differ from the values a table expects to store, otherwise a take that
    // returns true without storing would pass on that row.
    EXPECT_EQ(c.matches ? c.value : sentinel, value);
    // Shows where the take stopped. After a match the end tag is consumed, so "<n>42</n><z/>"
    // continues at "z/". After a rejected value the end tag is still unread, so "<n>12abc</n>"
    // continues at "/n".
    EXPECT_EQ(c.next, doc.next_item());
  }
}

// Base 0 conversion makes "0x50" 80 and "010" 8. 4294967296 is 2 to the 32nd and would become 0 if
// narrowed to 32 bits, so that row proves the range is checked before the value is stored. In
// "<n>5</m><z/>" the wrong end tag has been consumed when the take fails, hence "z/" next, while
// "<n/>" is the item "n/", a different name, and reads nothing.
TEST(TakeTest, Int) {
  check_takes<int>(
      {
          {"<n>42</n><z/>", true, 42, "z/"},
          {"<n> -7 </n><z/>", true, -7, "z/"},
          {"<n></n><z/>", true, 0, "z/"},
          {"<n>0x50</n>", true, 80, "<eof>"},
          {"<n>010</n>", true, 8, "<eof>"},
          {"<n>2147483647</n>", true, INT_MAX, "<eof>"},
          {"<n>5<!-- a comment --></n><z/>", true, 5, "z/"},
          {"<n><![CDATA[12]]></n>", true, 12, "<eof>"},
          {"<n/><z/>", false, 0, "z/"},
          {"<m>5</m>", false, 0, "5"},
          {"<n>4294967296</n><z/>", false, 0, "/n"},
          {"<n>2147483648</n>", false, 0, "/n"},
          {"<n>12abc</n>", false, 0, "/n"},
          {"<n><m>1</m></n>", false, 0, "1"},
          {"<n>5</m><z/>", false, 0, "z/"},
          {"<n>5", false, 0, "<eof>"},
      },
      99, [](TAG_READER& r, int& v) { return r.take_int("n", v); });
}

// A whole-text conversion is required: "2048MB" fails on its trailing letters and "1e999" on its
// range, both leaving "/d" unread. An empty element counts as 0, but the self-closing form is no
// number and is refused.
TEST(TakeTest, Double) {
  check_takes<double>(
      {
          {"<d>2048</d>", true, 2048, "<eof>"},
          {"<d>  2048  </d>", true, 2048, "<eof>"},
          {"<d></d>", true, 0, "<eof>"},
          {"<d>1.5e3</d>", true, 1500, "<eof>"},
          {"<d>0x10</d>", true, 16, "<eof>"},
          {"<d>2048MB</d>", false, 0, "/d"},
          {"<d>1e999</d>", false, 0, "/d"},
          {"<d/>", false, 0, "<eof>"},
      },
      -1.0, [](TAG_READER& r, double& v) { return r.take_double("d", v); });
}

// The first and fourth rows sit on either side of the limit: 18446744073709551615 is ULLONG_MAX
// and is stored, one more is refused. "1.5" stops converting at the point and is refused as
// trailing text.
TEST(TakeTest, UnsignedLongLong) {
  check_takes<unsigned long long>(
      {
          {"<u>18446744073709551615</u>", true, ULLONG_MAX, "<eof>"},
          {"<u>0x10</u>", true, 16, "<eof>"},
          {"<u></u>", true, 0, "<eof>"},
          {"<u>18446744073709551616</u>", false, 0, "/u"},
          {"<u>1.5</u>", false, 0, "/u"},
          {"<u/>", false, 0, "<eof>"},
      },
      7ULL, [](TAG_READER& r, unsigned long long& v) { return r.take_ullong("u", v); });
}

// The number only has to be non-zero, so one too large for an integer type is still true, unlike
// in line_field_bool, which refuses it. "<b></b>" is refused, yet its end tag has been consumed,
// so "z/" follows.
TEST(TakeTest, Bool) {
  // The sentinel is true, so a taken 0 shows as a change.
  check_takes<bool>(
      {
          {"<b/><z/>", true, true, "z/"},
          {"<b /><z/>", true, true, "z/"},
          {"<b>1</b>", true, true, "<eof>"},
          {"<b>0</b>", true, false, "<eof>"},
          {"<b>0x1</b>", true, true, "<eof>"},
          {"<b>-1</b>", true, true, "<eof>"},
          {"<b>99999999999999999999</b>", true, true, "<eof>"},
          {"<b>true</b><z/>", false, false, "/b"},
          {"<b></b><z/>", false, false, "z/"},
          {"<bb/>", false, false, "<eof>"},
      },
      true, [](TAG_READER& r, bool& v) { return r.take_bool("b", v); });
}

// The sentinel is false, so for "<b>0</b>" it is the return value, not the stored one, that shows
// the take happened. An empty element still needs its own end tag: "<b></c>" is refused after "/c"
// has been read.
TEST(TakeTest, FlagCountsTheEmptyElementAsSet) {
  check_takes<bool>(
      {
          {"<b></b><z/>", true, true, "z/"},
          {"<b/><z/>", true, true, "z/"},
          {"<b>0</b><z/>", true, false, "z/"},
          {"<b>1</b>", true, true, "<eof>"},
          {"<b>true</b><z/>", false, false, "/b"},
          {"<b></c><z/>", false, false, "z/"},
      },
      false, [](TAG_READER& r, bool& v) { return r.take_flag("b", v); });
}

// Entities are decoded in ordinary text but kept as written in a CDATA section, so "&lt;kept>"
// comes back unchanged. The cut counts decoded bytes: each "&lt;" takes four bytes of input but
// one of the 23 available. Twelve two-byte characters make 24 bytes; cutting at 23 would split the
// last, so eleven remain, 22 bytes.
TEST(TakeTest, Text) {
  check_takes<std::string>(
      {
          {"<t/><z/>", true, "", "z/"},
          {"<t /><z/>", true, "", "z/"},
          {"<t></t><z/>", true, "", "z/"},
          {"<t>  two words \n</t>", true, "two words", "<eof>"},
          {"<t>&lt;a&gt; &amp; b</t>", true, "<a> & b", "<eof>"},
          {"<t>caf&#233;</t>", true, "caf\xe9", "<eof>"},
          {"<t><![CDATA[&lt;kept> ]]></t>", true, "&lt;kept>", "<eof>"},
          {"<t>x<!-- c --></t>", true, "x", "<eof>"},
          {"<t>x</u><z/>", false, "", "z/"},
          {"<t><u>x</u></t>", false, "", "x"},
          // Longer than its 24 bytes: cut to 23, on a character boundary of the decoded text.
          {"<t>0123456789012345678901234</t><z/>", true, "01234567890123456789012", "z/"},
          {"<t>&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;</t><z/>",
           true, "<<<<<<<<<<<<<<<<<<<<<<<", "z/"},
          {"<t>\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9</t><z/>",
           true, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "z/"},
          {"<t>&#195;&#169;&#195;&#169;&#195;&#169;&#195;&#169;&#195;&#169;&#195;&#169;&#195;&#169;&#195;&#169;"
           "&#195;&#169;&#195;&#169;&#195;&#169;&#195;&#169;</t><z/>",
           true, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "z/"},
          {"<t><![CDATA[0123456789012345678901234]]></t><z/>", true, "01234567890123456789012", "z/"},
          {"<tt>x</tt>", false, "", "x"},
      },
      std::string("untouched"), [](TAG_READER& r, std::string& v) {
        char buffer[24];
        // A known content, so that a failed take which had already written part of a value would
        // be noticed below.
        std::strcpy(buffer, "keep");
        bool taken = r.take_text("t", buffer, sizeof(buffer));
        if (taken) {
          // Copied out only on success, which lets check_takes compare its own sentinel after a
          // miss.
          v = buffer;
        } else {
          EXPECT_STREQ("keep", buffer);
        }
        return taken;
      });
}

// The value of 5000 characters exceeds ITEM_SIZE (4096) but is well within STRING_SCRATCH_SIZE
// (262144).
TEST(TakeTest, StringHoldsLongValuesAndTheSelfClosingForm) {
  std::string long_value(5000, 'v');
  DOCUMENT doc("<s>" + long_value + "</s><s/>");
  std::string value;
  ASSERT_FALSE(doc.reader.next_tag());
  // Longer than the reader's own item buffer, so it cannot be read with next_tag.
  EXPECT_TRUE(doc.reader.take_string("s", value));
  EXPECT_EQ(long_value, value);
  // The first take consumed "/s", so this reads the item "s/", which take_string accepts as an
  // empty value.
  ASSERT_FALSE(doc.reader.next_tag());
  EXPECT_TRUE(doc.reader.take_string("s", value));
  EXPECT_EQ("", value);
  value = "kept";
  // The current item is still "s/"; a name that does not match must leave the string as it was.
  EXPECT_FALSE(doc.reader.take_string("other", value));
  EXPECT_EQ("kept", value);
}

// The failed take has read the text "word" after the start tag, so is_tag describes that text and
// no longer the tag the parser was standing on.
TEST(TakeTest, SetsIsTagFromTheLastItemRead) {
  DOCUMENT doc("<n>word</n>");
  int value = 0;
  ASSERT_FALSE(doc.reader.next_tag());
  EXPECT_FALSE(doc.reader.take_int("n", value));
  EXPECT_FALSE(doc.reader.is_tag);
}

// A text is complete only when the next "<" is seen, which is why "text without an end" gives
// ITEM_EOF while "text<" gives a text. In "<!-->" the opening dashes do not also serve as the
// closing ones, so that comment runs on to the later "-->".
TEST(ReadItemTest, Items) {
  struct {
    const char* document;
    ITEM_KIND kind;
    const char* item;
  } cases[] = {
      {"  <vbox_job>", ITEM_TAG, "vbox_job"},
      {"</vbox_job>", ITEM_TAG, "/vbox_job"},
      {"<vbox_job version=\"1.0\" x='y'>", ITEM_TAG, "vbox_job"},
      {"<enable_network/>", ITEM_TAG, "enable_network/"},
      {"<enable_network />", ITEM_TAG, "enable_network/"},
      {"<port_forward url=\"a/b\">", ITEM_TAG, "port_forward/"},
      {"\n  some text \t<next>", ITEM_TEXT, "some text"},
      {"<!-- a > b --> <a>", ITEM_TAG, "a"},
      {"<!-->still a comment--><a>", ITEM_TAG, "a"},
      {"<!-- one --><!-- two -->text<", ITEM_TEXT, "text"},
      {"<![CDATA[ a<b>c ]]>", ITEM_CDATA, "a<b>c"},
      {"<![CDATA[]]>", ITEM_CDATA, ""},
      {"text without an end", ITEM_EOF, ""},
      {"<tag", ITEM_EOF, ""},
      {"<!-- never closed ->", ITEM_EOF, ""},
      {"<![CDATA[ never closed ]>", ITEM_EOF, ""},
      {"   \n ", ITEM_EOF, ""},
      {"\xa0x\xa0<", ITEM_TEXT, "\xa0x\xa0"},  // bytes >= 128 are not white space
      {"\xff<a>", ITEM_EOF, ""},                // a 0xFF byte ends a memory text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    DOCUMENT doc(c.document);
    char buffer[64] = "";
    ITEM_KIND kind = doc.reader.read_item(buffer, sizeof(buffer));
    EXPECT_EQ(c.kind, kind);
    // After a failure the buffer's content is not part of the contract, so it is left unchecked.
    if (kind != ITEM_EOF) {
      EXPECT_STREQ(c.item, buffer);
    }
  }
}

// Sixteen bytes hold fifteen characters and the terminator: the tag ending in "o" has fifteen and
// fits, the one ending in "p" has sixteen and does not. For a section, "abc]]>" needs six
// characters and "abcdefg]]>" ten.
TEST(ReadItemTest, ItemsThatDoNotFitTheBuffer) {
  struct {
    const char* document;
    ITEM_KIND kind;
    const char* item;
  } cases[] = {
      {"<abcdefghijklmnop>", ITEM_TOO_LONG, ""},
      {"abcdefghijklmnop<", ITEM_TOO_LONG, ""},
      {"<abcdefghijklmno>", ITEM_TAG, "abcdefghijklmno"},
      // 16 bytes hold 7 characters of a section, its closing "]]>" included.
      {"<![CDATA[abc]]>", ITEM_CDATA, "abc"},
      {"<![CDATA[abcdefg]]>", ITEM_TOO_LONG, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    DOCUMENT doc(c.document);
    char buffer[16] = "";
    ITEM_KIND kind = doc.reader.read_item(buffer, sizeof(buffer));
    EXPECT_EQ(c.kind, kind);
    if (kind == ITEM_TAG || kind == ITEM_CDATA) {
      EXPECT_STREQ(c.item, buffer);
    }
  }
}

// The two lengths have different outcomes: 300 characters fit in ITEM_SIZE and are merely cut to
// ITEM_CUT (246), while 5000 do not fit and make next_tag return true, which a parser loop treats
// like the end of input.
TEST(NextTagTest, CutsLongItemsAndStopsOnOversizedOnes) {
  std::string name(300, 'n');
  std::string text(300, 't');
  DOCUMENT doc("<" + name + ">" + text + "<" + std::string(5000, 'x') + ">");
  ASSERT_FALSE(doc.reader.next_tag());
  EXPECT_TRUE(doc.reader.is_tag);
  EXPECT_EQ(name.substr(0, 246), doc.reader.tag);
  ASSERT_FALSE(doc.reader.next_tag());
  EXPECT_FALSE(doc.reader.is_tag);
  EXPECT_EQ(text.substr(0, 246), doc.reader.tag);
  EXPECT_TRUE(doc.reader.next_tag());
}

TEST(NextTagTest, ZeroByteEndsAFileButHighBytesDoNot) {
  char bytes[] = "<a>\xff\xfe</a><b>x\0<c>";
  // The size leaves out the literal's own terminator but includes the zero byte in the middle,
  // which is the one under test.
  FILE* file = fmemopen(bytes, sizeof(bytes) - 1, "r");
  ASSERT_NE(nullptr, file);
  TEXT_STREAM stream;
  stream.attach_file(file);
  TAG_READER reader(&stream);
  std::vector<std::string> items;
  while (!reader.next_tag()) items.push_back(reader.tag);
  fclose(file);
  // From a file 0xFF arrives as 255, distinct from EOF, so the high bytes form an ordinary text.
  // The zero byte reads as the end of input before "x" meets a "<", so neither "x" nor "c" is
  // returned.
  EXPECT_EQ((std::vector<std::string>{"a", "\xff\xfe", "/a", "b"}), items);
}

// Only the declaration and comments may come before the root. "<vbox_job/>" is refused because its
// item is "vbox_job/", which is not the root's name.
TEST(OpenRootTest, Documents) {
  struct {
    const char* document;
    bool opens;
  } cases[] = {
      {"<vbox_job>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n<vbox_job a=\"1\">", true},
      {"<other><vbox_job>", false},
      {"<?xml version=\"1.0\"?>text<vbox_job>", false},
      {"<vbox_job/>", false},
      {"text <vbox_job>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    DOCUMENT doc(c.document);
    EXPECT_EQ(c.opens, doc.reader.open_root("vbox_job"));
    // tag starts out empty and must stay so whether or not the root was found.
    EXPECT_STREQ("", doc.reader.tag);
  }
}

// Nested elements of the same name are counted: the fourth row opens three more "x" and closes
// four, and the last close ends the skip. An end tag inside a comment or a CDATA section does not
// count. When input runs out first, the skip simply ends there.
TEST(SkipElementTest, SkipsToTheMatchingEndTag) {
  struct {
    std::string document;  // positioned after the start tag of "x"
    const char* next;
  } cases[] = {
      {"<a>1</a><b/><x>inner</x></x><next>", "next"},
      {"<!-- </x> --><![CDATA[</x>]]></x><next>", "next"},
      // Longer than any item buffer: passed over, not read to the end of the input.
      {"<![CDATA[" + std::string(5000, 'c') + "]]></x><next>", "next"},
      {"<x><x><x></x></x></x></x><next>", "next"},
      {"<", "<eof>"},
      {"text", "<eof>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 60));
    DOCUMENT doc(c.document);
    doc.reader.skip_element("x", false, "test");
    EXPECT_EQ(c.next, doc.next_item());
  }
}

TEST(SkipElementTest, EndAndSelfClosingTagsSkipNothingAndWarningNamesThePlace) {
  DOCUMENT doc("<next>");
  testing::internal::CaptureStderr();
  // A self-closing element has no content, so "next" must still be unread afterwards, although the
  // warning is printed.
  doc.reader.skip_element("x/", true, "parse_something");
  std::string warning = testing::internal::GetCapturedStderr();
  // Searched for rather than compared whole, because the message begins with a prefix before the
  // colon.
  EXPECT_NE(std::string::npos,
            warning.find(": Unrecognized XML tag '<x/>' in parse_something; skipping\n"))
      << warning;
  EXPECT_EQ("next", doc.next_item());
}

// The 200000 start tags are never closed. A skip that called itself once per level would need that
// many stack frames; this one must just run to the end of the input, taking "next" with it.
TEST(SkipElementTest, DeepNestingDoesNotExhaustTheStack) {
  std::string document;
  for (int i = 0; i < 200000; ++i) document += "<d>";
  document += "<next>";
  DOCUMENT doc(document);
  doc.reader.skip_element("x", false, "test");
  EXPECT_EQ("<eof>", doc.next_item());
}

// The row with capacity 10 keeps three characters, leaving seven bytes: room for a six-byte
// reference such as "&#255;" and the terminator. With capacity 12 the second "<" still fits under
// that rule, giving eight bytes, and the third does not.
TEST(EscapeTest, Texts) {
  struct {
    const char* text;
    size_t capacity;
    const char* escaped;
  } cases[] = {
      {"a<b&c\x01", 64, "a&lt;b&amp;c"},
      {"> \" '", 64, "> \" '"},
      {"\t\n\r", 64, "&#9;&#10;&#13;"},
      {"\xe9\xff", 64, "&#233;&#255;"},
      {"aaaaaaaaaaaa", 10, "aaa"},
      {"<<<<", 12, "&lt;&lt;"},
      {"<", 4, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Exactly the capacity, so an overrun shows under the address sanitizer.
    std::vector<char> output(c.capacity, 'z');
    escape_xml_text(c.text, output.data(), c.capacity);
    EXPECT_STREQ(c.escaped, output.data());
  }
}

// Decoding is a single pass, so "&amp;lt;" becomes "&lt;" and is not decoded again. 321 keeps its
// low 8 bits: 321 - 256 = 65, "A". After the digits, text up to a ";" is dropped, but without a
// ";" it is kept, as in "&#65rest".
TEST(UnescapeTest, Texts) {
  struct {
    const char* text;
    const char* plain;
  } cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&amp;lt;", "&lt;"},
      {"&#65;BC", "ABC"},
      {"&#321;", "A"},  // low 8 bits
      {"&#65 junk;rest", "Arest"},
      {"&#65rest", "Arest"},
      {"a&#;b", "a"},
      {"a&#x41;b", "a"},
      {"&am &lt", "&am &lt"},
      {"&&lt;", "&<"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    unescape_xml_text(&text[0]);
    // Decoding in place does not change the string's size, so the comparison goes through c_str()
    // and stops at the terminator the function wrote.
    EXPECT_STREQ(c.plain, text.c_str());
  }
}

TEST(TrimBlanksTest, CharactersAndStrings) {
  struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"  a b \t\r\n\v\f", "a b"},
      {"a", "a"},
      {"", ""},
      {" \n ", ""},
      {"\xa0 a \xa0", "\xa0 a \xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    trim_blanks(&text[0]);
    // The pointer form shortens the text with a terminator and the string keeps its old size, so
    // it is compared as a C string. The std::string form below must also shrink the size.
    EXPECT_STREQ(c.trimmed, text.c_str());
    std::string growable = c.text;
    trim_blanks(growable);
    EXPECT_EQ(c.trimmed, growable);
  }
}

// Capacity 5 leaves four characters, "abcd", and a terminator. A line with the pattern but no
// later "<" is a miss, so a value continued on another line is not found.
TEST(LineFieldTest, Text) {
  struct {
    const char* line;
    size_t capacity;
    bool found;
    const char* value;
  } cases[] = {
      {"<soft_link>../../projects/x/job.xml</soft_link>\n", 64, true, "../../projects/x/job.xml"},
      {"junk <soft_link>  a &amp; b </soft_link>", 64, true, "a & b"},
      {"<soft_link>abcdefgh</soft_link>", 5, true, "abcd"},
      {"<soft_link>no end tag\n", 64, false, ""},
      {"<other>x</other>", 64, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<char> output(c.capacity, 0);
    EXPECT_EQ(c.found, line_field_text(c.line, "<soft_link>", output.data(), c.capacity));
    if (c.found) {
      EXPECT_STREQ(c.value, output.data());
    }
  }
}

TEST(LineFieldTest, Bool) {
  struct {
    const char* line;
    bool found;
    bool value;
  } cases[] = {
      {"<suspend_network/>", true, true},
      {"  <suspend_network />", true, true},
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network>0x10 trailing", true, true},
      {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
      {"suspend_network mentioned only", false, false},
      {"<other/>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts as the opposite of the expected value, so a call that reports success without storing
    // anything fails the check.
    bool value = !c.value;
    EXPECT_EQ(c.found, line_field_bool(c.line, "suspend_network", value));
    if (c.found) {
      EXPECT_EQ(c.value, value);
    }
  }
}

// The quotes are looked for after the pattern: in the second row the quoted "1" comes before
// "name" and is ignored, and the blanks around "=" do no harm.
TEST(LineFieldTest, QuotedValue) {
  struct {
    const char* line;
    size_t capacity;
    const char* value;
  } cases[] = {
      {"<venue name=\"home\">", 64, "home"},
      {"<venue id=\"1\" name = \"school\">", 64, "school"},
      {"<venue name=\"unterminated>", 64, ""},
      {"<venue>", 64, ""},
      {"<venue name=\"abcdefgh\">", 4, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Filled with a non-zero byte, so the rows expecting "" prove that a terminator is written
    // even when no value is found.
    std::vector<char> output(c.capacity, 'z');
    line_quoted_value(c.line, "name", output.data(), c.capacity);
    EXPECT_STREQ(c.value, output.data());
  }
}

// The whole line with the end tag is consumed, including " trailing", and replaced by a bare end
// tag, so the next read from the file starts at "<after/>".
TEST(ReadElementTextTest, CollectsLinesUpToTheEndTag) {
  char bytes[] = "  <a>1</a>\n<b/>\n  </project_preferences> trailing\n<after/>\n";
  FILE* file = fmemopen(bytes, sizeof(bytes) - 1, "r");
  ASSERT_NE(nullptr, file);
  char* text = nullptr;
  EXPECT_EQ(0, read_element_text(file, "project_preferences", text));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("<project_preferences>\n  <a>1</a>\n<b/>\n</project_preferences>\n", text);
  std::free(text);
  char rest[64] = "";
  ASSERT_NE(nullptr, fgets(rest, sizeof(rest), file));
  EXPECT_STREQ("<after/>\n", rest);
  fclose(file);
}

TEST(ReadElementTextTest, FindsTheEndTagWhereverItFallsInALongLine) {
  // Long lines keep their whole text; the end tag may straddle any read chunk of its line.
  const std::string long_line(400, 'p');
  // The end tag is 22 characters long, so with 240 blanks before it it covers bytes 240 to 261 of
  // its line and crosses offset 256. The other values shift it over, onto and past that boundary.
  for (size_t lead : {0, 1, 240, 250, 254, 255, 256, 500}) {
    SCOPED_TRACE(lead);
    std::string bytes = long_line + "\n" + std::string(lead, ' ') + "</project_preferences>\n<after/>\n";
    FILE* file = fmemopen(&bytes[0], bytes.size(), "r");
    ASSERT_NE(nullptr, file);
    char* text = nullptr;
    ASSERT_EQ(0, read_element_text(file, "project_preferences", text));
    ASSERT_NE(nullptr, text);
    // The blanks before the end tag belong to its line and must be gone, even the 500 of the last
    // case.
    EXPECT_EQ("<project_preferences>\n" + long_line + "\n</project_preferences>\n", std::string(text));
    std::free(text);
    char rest[64] = "";
    ASSERT_NE(nullptr, fgets(rest, sizeof(rest), file));
    EXPECT_STREQ("<after/>\n", rest);
    fclose(file);
  }
}

TEST(ReadElementTextTest, EndOfFileFirstIsASyntaxError) {
  char bytes[] = "<a>1</a>\n";
  FILE* file = fmemopen(bytes, sizeof(bytes) - 1, "r");
  ASSERT_NE(nullptr, file);
  // A non-null start value, so the check for nullptr below proves that the function itself clears
  // the pointer on failure.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(-112, read_element_text(file, "project_preferences", text));
  EXPECT_EQ(nullptr, text);
  fclose(file);
}

}  // namespace
