// UTF-8 validation and repair, the one decoder every text check here uses: well-formed means no
// overlong forms, no surrogates and nothing past U+10FFFF. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lorquin {

// Length of the UTF-8 sequence at s[i] (i < s.size()). `complete` is set false when it is an
// invalid sequence, or the maximal valid prefix of one, which a decoder replaces by one U+FFFD.
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, std::size_t i,
                                        bool& complete) noexcept;

// True when `s` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every invalid sequence replaced by U+FFFD, as a UTF-8 decoder reads it.
[[nodiscard]] std::string to_valid_utf8(std::string_view s);

}  // namespace lorquin
