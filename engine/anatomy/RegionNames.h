#pragma once
// Readable region names: the parcellation stores compound names ("superiortemporal"); a space
// goes after every known word of the cortical vocabulary ("superior temporal").
#include <cstddef>

/// Rewrites the zero-terminated name in `name` (capacity `capacity` bytes) in place. A word is
/// split off only when it is complete in the vocabulary; unmatched tails stay glued. When the
/// split name would not fit, the name is left as it was and the answer is false.
bool SplitRegionName(char* name, size_t capacity);
