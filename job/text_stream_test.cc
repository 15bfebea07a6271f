/*
 * Checks that MFILE holds appends in memory until a flush or close, and that TEXT_STREAM picks the
 * right source and target. The MFILE tests append through its different calls, then compare the
 * buffer, the returned counts and the file on disk. The stream tests attach targets one after
 * another to a single object, so precedence shows without detaching anything. Reading is tried
 * from memory and from a file, because the two report a 0xFF byte differently.
 */
#include "job/text_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/slot_test_support.h"

namespace {

TEST(MfileTest, CollectsAppendsAndFlushesThemToItsFile) {
  TEMP_DIR dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir / "out.xml";
  MFILE out;
  ASSERT_EQ(0, out.open(path.c_str(), "w"));
  EXPECT_EQ(5, out.printf("<%s>", "abc"));
  EXPECT_EQ(3, out.puts("x y"));
  EXPECT_EQ('!', out._putchar('!'));
  EXPECT_EQ(2u, out.write("0123", 2, 2));
  EXPECT_STREQ("<abc>x y!0123", out.data);
  // 5 + 3 + 1 + 4 bytes; write returned its count of 2, not the 4 bytes it appended.
  EXPECT_EQ(13, out.length);
  EXPECT_EQ("", file_content(path));  // nothing reaches the file before a flush

  EXPECT_EQ(0, out.flush());
  EXPECT_EQ(0, out.length);
  EXPECT_STREQ("", out.data);
  EXPECT_EQ("<abc>x y!0123", file_content(path));
  EXPECT_EQ(13, out.tell());

  out.puts("more");
  EXPECT_EQ(0, out.close());
  EXPECT_EQ(nullptr, out.file);
  EXPECT_EQ("<abc>x y!0123more", file_content(path));
  EXPECT_EQ(-1, out.tell());
}

TEST(MfileTest, OpenFailureAndMemoryOnlyUse) {
  TEMP_DIR dir;
  MFILE out;
  // Mode "r" does not create the file, so out is left without one, as the flush below needs.
  EXPECT_EQ(-108, out.open((dir / "missing.xml").c_str(), "r"));
  out.puts("held");
  EXPECT_EQ(0, out.flush());  // no file: the bytes stay
  EXPECT_STREQ("held", out.data);
}

TEST(MfileTest, GrowsPastItsFirstBufferEvenAfterClose) {
  MFILE out;
  // 70000 is more than INITIAL_SIZE (65536), so a single append has to enlarge the buffer.
  std::string big(70000, 'b');
  out.write(big.data(), 1, big.size());
  EXPECT_EQ(big, std::string(out.data, out.length));
  out.close();
  // A closed MFILE starts a fresh buffer, which must still hold an append larger than it.
  out.write(big.data(), 1, big.size());
  out._putchar('!');
  EXPECT_EQ(big + "!", std::string(out.data, out.length));
  EXPECT_EQ(0, out.data[out.length]);
}

TEST(MfileTest, FormattedResultTooLongForTheScratchIsRefused) {
  MFILE out;
  out.puts("kept");
  // 100000 characters and a terminator need one byte more than the scratch holds; 99999, tried
  // below, just fit.
  std::string big(MFILE::FORMAT_BUFFER_SIZE, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, out.printf("%s", big.c_str()));
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ("ERROR: buffer too small in MFILE::vprintf()\nERROR: format: %s\nERROR: k=100000, BUFSIZE=100000\n",
            errors);
  EXPECT_STREQ("kept", out.data);
  std::string fits(MFILE::FORMAT_BUFFER_SIZE - 1, 'y');
  EXPECT_EQ(MFILE::FORMAT_BUFFER_SIZE - 1, out.printf("%s", fits.c_str()));
  EXPECT_EQ(4 + MFILE::FORMAT_BUFFER_SIZE - 1, out.length);
}

TEST(TextStreamTest, PrintGoesToTheMemoryFileThenTheFileThenTheBuffer) {
  TEMP_DIR dir;
  std::string path = dir / "printed.txt";
  FILE* file = fopen(path.c_str(), "we");
  ASSERT_NE(nullptr, file);
  MFILE memory;
  char buffer[10] = "ab";

  TEXT_STREAM stream;
  EXPECT_EQ(-1, stream.print("nowhere"));
  stream.attach_print_buffer(buffer, sizeof(buffer));
  EXPECT_EQ(5, stream.print("%d", 12345));
  EXPECT_STREQ("ab12345", buffer);
  // Capacity 10 leaves room for 9 characters: 7 are held, so 2 more fit before the terminator.
  stream.print("%s", "overflowing");  // appended, cut to the capacity
  EXPECT_STREQ("ab12345ov", buffer);

  stream.attach_file(file);
  EXPECT_EQ(4, stream.print("%s", "file"));
  stream.attach_memory_file(&memory);
  EXPECT_EQ(3, stream.print("%s", "mem"));
  // Closing first pushes out what stdio still buffers, so the content can be compared.
  fclose(file);
  EXPECT_EQ("file", file_content(path));
  EXPECT_STREQ("mem", memory.data);
  EXPECT_STREQ("ab12345ov", buffer);
}

TEST(TextStreamTest, ReadsCharactersAndLinesFromMemory) {
  TEXT_STREAM stream;
  stream.attach_text("ab\ncdefgh\nno newline");
  EXPECT_EQ('a', stream.next_char());
  stream.push_back('a');
  // Room for 4 characters and the terminator, so "cdefgh" must be cut.
  char line[5];
  ASSERT_TRUE(stream.read_line(line, sizeof(line)));
  EXPECT_STREQ("ab\n", line);
  ASSERT_TRUE(stream.read_line(line, sizeof(line)));
  EXPECT_STREQ("cdef", line);  // cut, but the whole line is consumed
  // The refused line is not consumed: the next character is still its first.
  EXPECT_FALSE(stream.read_line(line, sizeof(line)));
  EXPECT_EQ('n', stream.next_char());

  stream.attach_text("\xe9\xff");
  EXPECT_EQ(static_cast<signed char>(0xe9), stream.next_char());
  EXPECT_EQ(EOF, stream.next_char());
  stream.attach_text("");
  EXPECT_EQ(EOF, stream.next_char());
}

TEST(TextStreamTest, ReadsCharactersAndLinesFromAFile) {
  // The x ends the hex escape before it. The zero byte inside the text must stop the reading
  // although "after" follows.
  char bytes[] = "\xff\xe9x\nline two\n\0after";
  FILE* file = fmemopen(bytes, sizeof(bytes) - 1, "r");
  ASSERT_NE(nullptr, file);
  TEXT_STREAM stream;
  stream.attach_file(file);
  // From a file the byte arrives as 255, distinct from EOF.
  EXPECT_EQ(0xff, stream.next_char());
  EXPECT_EQ(0xe9, stream.next_char());
  stream.push_back(0xe9);
  EXPECT_EQ(0xe9, stream.next_char());
  char line[32];
  ASSERT_TRUE(stream.read_line(line, sizeof(line)));
  EXPECT_STREQ("x\n", line);
  ASSERT_TRUE(stream.read_line(line, sizeof(line)));
  EXPECT_STREQ("line two\n", line);
  EXPECT_EQ(EOF, stream.next_char());  // a zero byte ends the input
  fclose(file);
}

}  // namespace
