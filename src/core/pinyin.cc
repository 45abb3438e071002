/*
 * Turns text into search initials in one pass: Decode reads a code point, and Initials either maps
 * it to a reading's letter, keeps it in lower case through ToLower and AppendUTF8, or drops it.
 * The lookups are binary searches over constant tables from the included file, which needs the
 * three structs declared before it. Those tables must be sorted by first, with no overlaps, or the
 * searches miss entries.
 */
#include "core/pinyin.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace norla::core {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct CaseRun {
  char32_t first;
  char32_t last;
  uint32_t stride;
  int32_t delta;
};
struct InitialSegment {
  char32_t first;
  uint32_t length;
  uint32_t offset;
};

#include "core/pinyin_table.inc"

// The extra one is the terminating NUL of the letter table.
static_assert(sizeof(kInitialLetters) == kInitialLettersSize + 1);

bool InRanges(const CodeRange* begin, const CodeRange* end, char32_t c) {
  // Finds the first range starting after c, so the one before it is the only range that can hold
  // c.
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != begin && c <= std::prev(it)->last;
}

bool IsHan(char32_t c) { return InRanges(std::begin(kHanRanges), std::end(kHanRanges), c); }

bool IsLetterOrDigit(char32_t c) {
  return InRanges(std::begin(kLetterOrDigitRanges), std::end(kLetterOrDigitRanges), c);
}

char32_t ToLower(char32_t c) {
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const CaseRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const CaseRun& run = *std::prev(it);
  // With first 0x100, stride 2 and delta 1, 0x102 becomes 0x103, while 0x101 is off the stride and
  // stays unchanged.
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run.delta);
}

// 0 when the character has no reading.
char InitialOf(char32_t c) {
  auto it = std::upper_bound(std::begin(kInitialSegments), std::end(kInitialSegments), c,
                             [](char32_t v, const InitialSegment& s) { return v < s.first; });
  if (it == std::begin(kInitialSegments)) return 0;
  const InitialSegment& seg = *std::prev(it);
  // The subtraction cannot wrap, since the search ensures seg.first <= c; this rejects the gap
  // after the segment.
  if (c - seg.first >= seg.length) return 0;
  char letter = kInitialLetters[seg.offset + (c - seg.first)];
  return letter == '.' ? 0 : letter;
}

// Decodes one UTF-8 character at s[i], advancing i; malformed input yields U+FFFD and advances one byte.
char32_t Decode(std::string_view s, size_t& i) {
  constexpr char32_t kBad = 0xFFFD;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  size_t n;
  char32_t cp;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kBad;
  }
  if (i + n > s.size()) {
    ++i;
    return kBad;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      // Skipping only the lead byte lets the byte that broke the sequence be read afresh: in E4 41
      // 42, the A and B survive.
      ++i;
      return kBad;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end: C0 80 decodes to 0, below
  // the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBad;
  }
  i += n;
  return cp;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string Initials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < kMaxInitials;) {
    char32_t c = Decode(text, i);
    if (IsHan(c)) {
      // A Han character without a reading ends here and does not fall through to the letter
      // branch, which could append the character itself.
      if (char letter = InitialOf(c)) {
        out.push_back(letter);
        ++chars;
      }
    } else if (IsLetterOrDigit(c)) {
      AppendUTF8(out, ToLower(c));
      ++chars;
    }
  }
  return out;
}

}  // namespace norla::core
