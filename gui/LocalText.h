// The text boundary of the window: local text (CP932, as the engine and the
// libraries hold it) to UTF-8 for display, and UTF-8 input back to local text.
// Paths are file-system bytes and never pass through here.
#pragma once

#include <string>
#include <string_view>

// Local text to UTF-8; a byte that is not CP932 becomes U+30FB. The text ends
// at its first NUL.
std::string LocalToUtf8(std::string_view local);

constexpr int kLocalTextNoForm = -1;   // a character CP932 cannot hold
constexpr int kLocalTextTooLong = -2;  // more local bytes than allowed

// UTF-8 to local text. 0 with *local set; kLocalTextNoForm when a character
// has no CP932 form (or the UTF-8 is ill-formed): *local is unchanged and
// *noForm, when given, holds that character; kLocalTextTooLong when maxBytes
// is not negative and the local text is longer than maxBytes bytes.
int Utf8ToLocal(std::string_view utf8, std::string* local, int maxBytes = -1,
                std::string* noForm = nullptr);
