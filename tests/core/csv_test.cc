// The CSV form of the product and partner files.
#include "core/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace norla::core {
namespace {

// A value that begins with =, +, - or @ gets a leading apostrophe so that a spreadsheet takes it
// as text, unless it is a plain signed number: -3.50 and +12 pass unchanged, while "+86 10" and a
// lone "-" do not. The guard is added before quoting, so it ends up inside the quotes.
TEST(CsvTest, FieldsAreQuotedAndFormulaStartsNeutralised) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""},
      {"=1+1", "'=1+1"},
      {"+86 10", "'+86 10"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"-negative", "'-negative"},
      {"=HYPERLINK(\"x\",1)", "\"'=HYPERLINK(\"\"x\"\",1)\""},
      {"-3.50", "-3.50"},
      {"+12", "+12"},
      {"3.00", "3.00"},
      {"-", "'-"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << c.in;
  EXPECT_EQ(CsvRecord({"a", "b,c", ""}), "a,\"b,c\",\n");
}

TEST(CsvTest, ParsesQuotedBreaksBlankLinesAndCountsRecords) {
  auto rows = ParseCsv("h1,h2\r\n\r\nx,\"multi\nline, with comma\"\n\n\"q\"\"uote\",,\nlast");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 4u);
  // The number counts non-blank records, not physical lines: this record starts on the third line
  // of the input, and the next one, on the sixth, is 3.
  EXPECT_EQ((*rows)[1].line, 2);
  EXPECT_EQ((*rows)[1].fields, (std::vector<std::string>{"x", "multi\nline, with comma"}));
  EXPECT_EQ((*rows)[2].line, 3);
  EXPECT_EQ((*rows)[2].fields, (std::vector<std::string>{"q\"uote", "", ""}));
  EXPECT_EQ((*rows)[3].fields, (std::vector<std::string>{"last"}));
  EXPECT_TRUE(ParseCsv("")->empty());
}

TEST(CsvTest, StrayQuotesAreErrors) {
  for (const char* bad : {"a,b\"c\n", "\"open\n", "\"closed\"x,1\n"}) {
    auto r = ParseCsv(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(CsvTest, ImportValuesLoseTheGuardAndTheSpaces) {
  // The apostrophe stays, since no formula start follows it.
  EXPECT_EQ(CsvValue("  'x  "), "'x");
  EXPECT_EQ(CsvValue(" '=1+1 "), "=1+1");
  EXPECT_EQ(CsvValue("'-5"), "-5");
  for (const char* v : {"=1+1", "+86 10", "a,b", " lead", "-负号"}) {
    auto rows = ParseCsv(CsvRecord({v}));
    ASSERT_TRUE(rows.ok());
    // The expected value is trimmed because CsvValue drops outer spaces, even those that CsvField
    // kept by quoting.
    EXPECT_EQ(CsvValue((*rows)[0].fields[0]), TrimSpace(v)) << v;
  }
}

}  // namespace
}  // namespace norla::core
