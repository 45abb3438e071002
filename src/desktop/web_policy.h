#pragma once

#include <string>

// What the window lets the page do with addresses and downloads; kept free of GTK so it is tested alone.
namespace norla::desktop {

// True when a navigation to `uri` leaves the program: any address outside the local server's origin
// (other sites, mailto: and the like). The shell's own pages (about:, data:, blob:, javascript:) stay inside.
bool OpensOutside(const std::string& uri, const std::string& local_origin);

// A name from the page or the server reduced to a plain file name (its last path element, without
// leading dots or control characters), so that a download can never land outside the download folder.
std::string SafeDownloadName(const std::string& suggested);

// "<dir>/<name>", or "<dir>/<stem> (n)<ext>" with the first n whose file does not exist yet.
std::string UniqueDownloadPath(const std::string& dir, const std::string& name);

}  // namespace norla::desktop
