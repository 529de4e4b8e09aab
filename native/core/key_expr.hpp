#pragma once

#include <string_view>

namespace tarnwick {

// Whether the key expression `expr` includes the key `key` (one without
// wildcards): `*` stands for one chunk, `**` for any number, `$*` for any
// text inside a chunk; no wildcard stands for a chunk that starts with '@'.
bool key_expr_includes(std::string_view expr, std::string_view key);

}  // namespace tarnwick
