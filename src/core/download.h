#pragma once

#include <string>
#include <string_view>

namespace norla::core {

inline constexpr char kContentDisposition[] = "Content-Disposition";

// The value of the Content-Disposition header of a file download:
//   attachment; filename="<ASCII fallback or download>"; filename*=UTF-8''<percent-encoded name>
// so that every client gets a usable name and modern ones the full UTF-8 name. The HTTP layer sets it
// on the response before writing the file.
std::string AttachmentDisposition(std::string_view file_name);

// The plain-ASCII stand-in for a file name: ASCII letters, digits and ( ) - . _ are kept, spaces and
// tabs become _, everything else is dropped, then leading and trailing _ - . are trimmed.
// "销售单 SO-2024.xlsx" -> "SO-2024.xlsx", "报表.xlsx" -> "xlsx".
std::string ToASCIIFallback(std::string_view name);

// Percent-encodes a text as one URL path segment: the UTF-8 bytes of everything outside A-Z a-z 0-9
// and - . _ ~ $ & + : = @ become %XX (upper-case hexadecimal); a space becomes %20.
std::string PathEscape(std::string_view s);

}  // namespace norla::core
