// Indents a compact JSON text for people to read, keeping every token exactly
// as the encoder wrote it (numbers, escapes), so what is shown is what the
// panel would receive.
#pragma once

#include <string>
#include <string_view>

namespace kvmd {

// Two spaces per level, "key": value, empty objects and lists kept as {} and [].
// The input must be a JSON text as the encoder writes it (no white space).
[[nodiscard]] std::string indentJSON(std::string_view compact);

}  // namespace kvmd
