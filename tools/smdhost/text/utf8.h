// UTF-8 cleaning for every text the runner writes (JSON lines, the table,
// exporter labels): valid sequences pass, any other byte becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace smdhost {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when none starts
// there: an overlong form, a surrogate or a cut sequence counts as invalid.
[[nodiscard]] std::size_t utf8_length(std::string_view s, std::size_t i);

// Appends text to out with every byte that is not part of a valid UTF-8
// sequence replaced by U+FFFD (EF BF BD).
void append_valid_utf8(std::string& out, std::string_view text);

// text cleaned as append_valid_utf8 does it.
[[nodiscard]] std::string valid_utf8(std::string_view text);

}  // namespace smdhost
