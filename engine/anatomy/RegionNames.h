#pragma once
// Readable region names: the parcellation stores compound names ("superiortemporal"); a space
// goes after every known word of the cortical vocabulary ("superior temporal").
#include <cstddef>

/// Rewrites the zero-terminated name in `name` (capacity `capacity` bytes) in place. A word is
/// split off only when it is complete in the vocabulary; unmatched tails stay glued. A result
/// that would not fit keeps its first capacity - 1 characters.
void SplitRegionName(char* name, size_t capacity);
