#pragma once
// The keys chosen level by level in a choice tree, and their one-line text
// form "[key|key|key]" used on the clipboard and in the chooser's history.
// There is no escaping: keys holding "|", "]" or white space do not survive it.
#include <iosfwd>
#include <string>
#include <vector>

using ChoicePath = std::vector<std::string>;

// "[" + keys joined by "|" + "]"; the empty path is "[]".
std::ostream& operator<<(std::ostream& out, const ChoicePath& path);
// Empties the path; reads nothing unless the next character is "[". White
// space is dropped wherever it stands, "|" starts a new key, "]" ends the path
// and a missing "]" keeps the keys read so far.
std::istream& operator>>(std::istream& in, ChoicePath& path);

std::string choice_path_text(const ChoicePath& path);
ChoicePath parse_choice_path(const std::string& text);

// The text's leading decimal digits as a number; 0 when it has none or they
// are too many for an int (no number, rather than a wrong one).
int leading_number(const std::string& text);
