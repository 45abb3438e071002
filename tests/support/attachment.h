#pragma once

// Checks the Content-Disposition of a file download as the HTTP client hands it over (the filename*
// value percent-decoded): a plain ASCII name with the file's extension for every client, and the full
// UTF-8 name beside it.
//
//   EXPECT_TRUE(NamesBoth(r->get_header_value("Content-Disposition"), "数据备份_t21_", ".json.gz"));

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace norla::testing {

inline ::testing::AssertionResult NamesBoth(const std::string& disposition, const std::string& utf8_start,
                                            const std::string& extension) {
  static const std::regex form(R"re(^attachment; filename="([^"]*)"; filename\*=UTF-8''(.+)$)re");
  std::smatch m;
  if (!std::regex_match(disposition, m, form)) return ::testing::AssertionFailure() << "form: " << disposition;
  const std::string plain = m[1], full = m[2];
  for (char c : plain)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      return ::testing::AssertionFailure() << "the plain name is not ASCII: " << disposition;
  if (plain.size() <= extension.size() || !plain.ends_with(extension))
    return ::testing::AssertionFailure() << "the plain name lacks " << extension << ": " << disposition;
  if (!full.starts_with(utf8_start) || !full.ends_with(extension))
    return ::testing::AssertionFailure() << "the UTF-8 name is not " << utf8_start << "…" << extension << ": "
                                         << disposition;
  return ::testing::AssertionSuccess();
}

}  // namespace norla::testing
