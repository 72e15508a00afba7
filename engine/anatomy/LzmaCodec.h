#pragma once
// One-call LZMA packing over the encoder and decoder of the LZMA SDK: a stream of five property
// bytes (lc/lp/pb byte, then the dictionary size little-endian) kept apart from the raw stream,
// which carries no end marker and no size; the reader knows the unpacked size.
#include <cstddef>

/// Number of property bytes.
inline constexpr size_t kLzmaPropsSize = 5;

/// Output capacity that always suffices for `srcLen` bytes, however incompressible.
inline constexpr size_t LzmaCompressBound(size_t srcLen) { return srcLen + srcLen / 3 + 128; }

/// Packs `src` into `dest` (capacity *destLen, set to the packed length) and the five property
/// bytes into `outProps` (*outPropsSize must be 5). level 0 to 9; 0 or -1 for the other settings
/// take the SDK's defaults for the level (dictSize 0 likewise); algo 0 fast, 1 normal, -1 default.
/// Returns 0 (SZ_OK) or the SDK's error code (SZ_ERROR_OUTPUT_EOF when dest is too small).
int LzmaCompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t srcLen,
                 unsigned char* outProps, size_t* outPropsSize, int level, unsigned dictSize, int lc, int lp,
                 int pb, int fb, int numThreads, int algo);

/// Unpacks until `dest` (capacity *destLen) is full or the stream ends; *destLen becomes the
/// count produced and *srcLen the count consumed. Returns 0 (SZ_OK), SZ_ERROR_DATA,
/// SZ_ERROR_MEM, SZ_ERROR_UNSUPPORTED (bad properties) or SZ_ERROR_INPUT_EOF (stream too short).
int LzmaUncompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t* srcLen,
                   const unsigned char* props, size_t propsSize);
