// Unicode helpers over UTF-8 text held in std::string_view.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

// `s` without its leading and trailing Unicode white space: the code points with the White_Space
// property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Trimming stops at a byte that starts no UTF-8 sequence or at a
// sequence cut short by the end of `s`, which stay in the result. The view borrows `s`.
std::string_view trim_unicode_space(std::string_view s);

// The pieces of `s` between the separators, each trimmed by `trim_unicode_space`, empty pieces
// kept; one piece for a text without a separator. The views borrow `s`.
std::vector<std::string_view> split_trimmed(std::string_view s, char separator);

// Why `s` is not well-formed UTF-8 (overlong forms, surrogates and code points above U+10FFFF are
// not), or nothing when it is: "invalid utf-8 sequence of N bytes from index I" where the bytes
// from I on cannot start a character (N counts the bytes that began one before it broke), or
// "incomplete utf-8 byte sequence from index I" where the text ends inside a character.
std::optional<std::string> utf8_error(std::string_view s);

// `s` with every maximal run of bytes that is not part of a well-formed UTF-8 sequence (a byte that
// starts none, or the start of a sequence cut short) replaced by U+FFFD; well-formed text unchanged.
std::string to_valid_utf8(std::string_view s);

// Whether `s` is well-formed UTF-8: no stray continuation byte, no sequence cut short, no overlong
// form, no surrogate and nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace korvel::text
