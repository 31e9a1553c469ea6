#pragma once
// Reading an integer from an INI-style profile file:
//   [Section]
//   key = value
// Section and key names match without regard to case; blanks around names and
// values are ignored; lines starting with ';' or '#' are comments.
#include <string_view>

namespace platform {

// The leading decimal digits of the key's value, or fallback when the file,
// the section or the key is missing. A value that does not start with a digit
// gives 0, and so does a negative one; a value too large for an int gives the
// largest int. The file name is taken as given, so a bare name means the
// current directory.
int profile_int(std::string_view section, std::string_view key, int fallback,
                const char* file_name);

}  // namespace platform
