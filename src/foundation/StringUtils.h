#pragma once

#include <string>
#include <vector>

// Text helpers of the command parser, the program loader and the app interface.
// All texts are byte strings; no multi-byte encoding is treated specially.
namespace StringUtils {

// The part of text after the last occurrence of separator; text itself when the
// separator is empty or missing, "" when text ends with it.
std::string SplitGetLast(const std::string& text, const std::string& separator);

// Sort order of file lists: empty first, folders ("…/") before files, then
// case-insensitive. A strict weak order.
bool FileComparator(const std::string& a, const std::string& b);

std::string ToLower(const std::string& text);

// Replaces every occurrence of from by to, searching again from the start after
// each replacement. Throws std::logic_error for an empty from, when to
// contains from, or when replacements keep creating new occurrences without end.
std::string Replace(const std::string& text, const std::string& from, const std::string& to);

// Decodes "&quot;" and then "&amp;".
std::string UnescapeHtml(const std::string& text);

// Removes every leading and trailing ch.
std::string Trim(const std::string& text, char ch);

// "true"/"1" → true, "false"/"0" → false (any letter case), else defaultValue.
bool ParseBool(const std::string& text, bool defaultValue);
bool ParseBool(const char* text, bool defaultValue);

// Everything after the first slash or backslash; the path itself without one.
std::string TrimTopFolder(const std::string& path);

// C-style backslash escapes for backslash, quotes, '?' and the control
// characters a b f n r t v.
std::string EscapeBackslash(const std::string& text);
std::string UnescapeBackslash(const std::string& text);

// Splits at every separator that is not escaped by an odd number of
// backslashes. With quoted, only the contents of each pair of separators are
// returned. Every token but the unquoted last one is unescaped.
std::vector<std::string> SplitIgnoreEscaped(const std::string& text, char separator, bool quoted);

// A number as the shortest text that reads back (strtof / strtod, tinyxml2's
// attribute queries) to exactly the same bits: 100.000015f gives "100.000015",
// -0.0f gives "-0", 3.4028235e38f gives "3.4028235e+38"; "nan", "inf",
// "-inf" for the non-finite values. Every writer of numbers into a file uses it.
// Allocates the result only.
std::string NumberToText(float value);
std::string NumberToText(double value);

} // namespace StringUtils
