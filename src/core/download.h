#pragma once

#include <string>
#include <string_view>

namespace norla::core {

inline constexpr char kContentDisposition[] = "Content-Disposition";

// The value of the Content-Disposition header of a file download:
//   attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded name>
// so that every client gets a usable name with the file's extension and modern ones the full UTF-8
// name. The HTTP layer sets it on the response before writing the file.
std::string AttachmentDisposition(std::string_view file_name);

// The plain-ASCII stand-in for a file name, never empty: the name's extension (its trailing ".xlsx",
// ".json.gz": dot-separated runs of ASCII letters and digits) is kept, and the rest becomes its ASCII
// letters, digits and ( ) - . _ with spaces and tabs as _ and every other character dropped, leading
// and trailing _ - . trimmed; "download" when nothing of the rest remains.
// "销售单 SO-2024.xlsx" -> "SO-2024.xlsx", "报表.xlsx" -> "download.xlsx", "报表" -> "download".
std::string ToASCIIFallback(std::string_view name);

// Percent-encodes a text as one URL path segment: the UTF-8 bytes of everything outside A-Z a-z 0-9
// and - . _ ~ $ & + : = @ become %XX (upper-case hexadecimal); a space becomes %20.
std::string PathEscape(std::string_view s);

}  // namespace norla::core
