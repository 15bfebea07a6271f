#include "lib/error_codes.h"

#include <gtest/gtest.h>

#include <string>

// Codes written as bare numbers, such as -209 and -238, have a text but no name in the enum.
TEST(ErrorText, ListedCodes) {
  const std::pair<int, const char*> rows[] = {
      {0, "Success"},
      {404, "HTTP file not found"},
      {504, "HTTP gateway timeout"},
      {ERR_SELECT, "select() failed"},
      {ERR_FOPEN, "fopen() failed"},
      {ERR_XML_PARSE, "unexpected XML tag or syntax"},
      {ERR_FGETS, "gets()/fgets() failedj"},
      {ERR_NOT_FOUND, "not found"},
      {ERR_KILL, "kill() or TerminateProcess() failed"},
      {ERR_TIMEOUT, "timeout"},
      {ERR_MKDIR, "mkdir() failed"},
      {-209, "Couldn't start master page download"},
      {ERR_BAD_FILENAME, "file name is empty or has '..'"},
      {ERR_PROC_PARSE, "a /proc entry was not parsed correctly"},
      {-238, "HTTPS needed"},
  };
  for (const auto& row : rows) EXPECT_STREQ(row.second, error_text(row.first)) << row.first;
}

TEST(ErrorText, UnlistedCodesReadErrorAndNumber) {
  // The gaps inside the table, its neighbours outside, and codes of no meaning at all.
  const int unlisted[] = {-141, -142, -177, -188, -207, -214, -215, -219, -220, -221, -228,
                          -233, -234, -236, -99,  -239, -1,   1,    200,  405,  -2147483647 - 1};
  // The last code is the smallest int, written as a subtraction because 2147483648 does not fit an
  // int.
  for (int code : unlisted) EXPECT_EQ("Error " + std::to_string(code), error_text(code)) << code;
}

TEST(ErrorText, UnlistedTextIsOverwrittenByTheNextUnlistedLookup) {
  const char* first = error_text(-141);
  const char* listed = error_text(-112);
  EXPECT_STREQ("Error -141", first);
  // The result is ignored on purpose: this call rewrites the buffer first points to, while listed
  // keeps its own text.
  error_text(-177);
  EXPECT_STREQ("Error -177", first);
  EXPECT_STREQ("unexpected XML tag or syntax", listed);
}

TEST(DescribeResultCode, HexAndNameWhereKnown) {
  const std::pair<int, const char*> rows[] = {
      {static_cast<int>(0x80BB0004u), "-2135228412 (0x80BB0004, VBOX_E_FILE_ERROR)"},
      {static_cast<int>(0x80BB0007u), "-2135228409 (0x80BB0007, VBOX_E_INVALID_OBJECT_STATE)"},
      {static_cast<int>(0x80004005u), "-2147467259 (0x80004005, NS_ERROR_FAILURE)"},
      {static_cast<int>(0x800706BAu), "-2147023174 (0x800706BA, RPC_S_SERVER_UNAVAILABLE)"},
      // A VirtualBox code of no known name still shows its hexadecimal form.
      {static_cast<int>(0x80BB00FFu), "-2135228161 (0x80BB00FF)"},
      {-2147483647 - 1, "-2147483648 (0x80000000)"},
      // The program's own codes carry their text; those without one stay a number.
      {ERR_FOPEN, "-108 (fopen() failed)"},
      {ERR_EXEC, "-148 (exec() failed)"},
      {-1001, "-1001 (VBoxManage failed without a result code)"},
      {-141, "-141"},
      // Exit statuses and HTTP-like numbers are never read as codes of a table.
      {0, "0"},
      {194, "194"},
      {404, "404"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.second, describe_result_code(row.first)) << row.first;
}
