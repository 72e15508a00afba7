#pragma once
// Operations on raw 16-byte identifiers as the readers and the colour table keep them.
#include "varnel/VarnelTypes.h"

/// The two ids are equal (compared as two 64-bit words).
bool GuidEquals(const u8 a[16], const u8 b[16]);

/// Fills the 16 bytes from the cryptographic random source.
void NewRandomGuid(u8 out[16]);

/// Writes the id and a line end to standard output, bytes 0 to 15 in memory order.
void PrintGuid(const u8 id[16]);
