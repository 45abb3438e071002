#pragma once

#include <string>

#include "core/result.h"

// The desktop program's folder and the two files it keeps there: the preferences and the signing secret.
namespace norla::core::desktop {

struct Prefs {
  bool minimize_on_close = true;
};

// The folder of the running executable (symbolic links resolved); if it cannot be found, the user's
// configuration folder joined with "morvel"; failing that, ".".
std::string UserDataDir();
std::string PrefsFilePath();      // <folder>/desktop-prefs.json
std::string JWTSecretPath();      // <folder>/jwt.secret

// The current preferences (minimize_on_close true until loaded).
Prefs Get();
// Reads the preferences file once at start-up; an unreadable or invalid file leaves the current value.
void Load();
void LoadFrom(const std::string& path);  // for tests
// Writes the file and only then makes the value current; a failed save changes nothing.
Status Save(bool minimize_on_close);
Status SaveTo(const std::string& path, bool minimize_on_close);  // for tests

// Reads <folder>/jwt.secret; at least 64 hexadecimal characters (after trimming) are used as they
// are, anything else is replaced by 32 new random bytes written as 64 lower-case hex characters
// (mode 0600, through a ".tmp" file and a rename).
Result<std::string> LoadOrCreateJWTSecret();
Result<std::string> LoadOrCreateJWTSecretAt(const std::string& path);  // for tests

}  // namespace norla::core::desktop
