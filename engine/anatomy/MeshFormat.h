#pragma once
// The building blocks of the "QUIV" mesh format that its reader and writer share: byte layers of
// packed arrays, the triangle delta code, the BPCK grid, vertex rebuilding and the normal code.
// All integer sums wrap modulo 2^32, as in the file.
#include "varnel/VarnelTypes.h"

#include <cstddef>

namespace meshformat {

inline constexpr u32 kVersion = 5;
inline constexpr char kMagic[4] = {'Q', 'U', 'I', 'V'};
inline constexpr char kTagRaw[4] = {'R', 'A', 'W', 0};
inline constexpr char kTagMG1[4] = {'M', 'G', '1', 0};
inline constexpr char kTagBPCK[4] = {'B', 'P', 'C', 'K'};
inline constexpr char kChunkIndices[4] = {'I', 'D', 'A', 'T'};
inline constexpr char kChunkVertices[4] = {'V', 'D', 'A', 'T'};
inline constexpr char kChunkNormals[4] = {'N', 'D', 'A', 'T'};
inline constexpr char kChunkUVMap[4] = {'T', 'D', 'A', 'T'};
inline constexpr char kChunkAttribMap[4] = {'A', 'T', 'T', 'R'};
inline constexpr char kChunkGridHeader[4] = {'B', 'P', 'K', 'H'};
inline constexpr char kChunkMetadata[4] = {'M', 'E', 'T', 'A'};
inline constexpr char kChunkGridIndices[4] = {'G', 'I', 'D', 'X'};

/// Flag bit 0: one normal per vertex.
inline constexpr u32 kFlagNormals = 1;
/// Largest unpacked size of a packed array (the size is a 32-bit quantity).
inline constexpr u64 kMaxUnpackedBytes = 0xFFFFFFFFull;
/// No LZMA stream unpacks to more than about 7,100 bytes per packed byte (a maximal repeat costs
/// at least 0.3 bits); a size claim above this bound cannot be honest.
inline constexpr u64 kMaxLzmaExpansion = 8192;
inline constexpr u64 MaxUnpackedFrom(u64 packedBytes) { return kMaxLzmaExpansion * (packedBytes + 1); }

/// Previous cell index before the first BPCK vertex.
inline constexpr u32 kNoCell = 0x7FFFFFFF;

/// Signed word of a packed array: 2v for v >= 0, -2v - 1 for v < 0.
inline u32 ZigZag(u32 v) { return (v << 1) ^ (0u - (v >> 31)); }
inline u32 UnZigZag(u32 w) { return (w >> 1) ^ (0u - (w & 1)); }

/// Spreads C x S words (element i, component k at words[i * S + k]) into four byte layers, most
/// significant first, components grouped: byte b of (i, k) goes to (3 - b) C S + k C + i.
/// A signed array has its words zigzag-coded on the way.
void SplitLayers(const void* words, u32 count, u32 components, bool isSigned, u8* layers);
/// The inverse of SplitLayers (a signed array is mapped back to two's complement).
void JoinLayers(const u8* layers, u32 count, u32 components, bool isSigned, void* words);

/// Undoes the triangle delta code in place (T triples).
void DecodeTriangles(u32* indices, u32 triangleCount);
/// Delta-codes sorted triangles in place, the exact inverse of DecodeTriangles.
void EncodeTriangles(u32* indices, u32 triangleCount);
/// Rotates each triangle so that its smallest index leads (cyclic order kept), then sorts the
/// triangles by first, second and third index. May throw std::bad_alloc.
void RotateAndSortTriangles(u32* indices, u32 triangleCount);

/// The BPCK grid.
struct SMeshGrid {
    float min[3];    ///< grid minimum per axis
    float max[3];    ///< grid maximum per axis (at least the minimum)
    u32 div[3];      ///< divisions per axis (at least 1)
    float cell[3];   ///< cell size per axis, (max - min) / div
    /// Fills `cell` from the box and the divisions.
    void ComputeCellSizes();
    /// Origin of the cell with index g (splitting g as the file defines, in 64 bits).
    void Origin(u32 g, float origin[3]) const;
};

/// Rebuilds BPCK vertex positions from the VDAT words and the summed cell indices.
void DecodeBpckVertices(const u32* words, const u32* cells, u32 vertexCount, const SMeshGrid& grid,
                        float precision, float* vertices);

/// Smooth normals: unit face normals (when longer than 1e-10) summed per
/// corner, then each sum made unit under the same rule.
void SmoothNormals(const float* vertices, u32 vertexCount, const u32* indices, u32 triangleCount, float* normals);

/// Frame on the smooth normal N: A = (-Ny, Nx - Nz, Ny) made unit when longer than 1e-20; B = N x A.
void NormalFrame(const float n[3], float a[3], float b[3]);
/// The normal of NDAT words (magnitude, polar step, azimuth step) about the smooth normal.
void DecodeNormal(const u32 words[3], const float smooth[3], float precision, float normal[3]);
/// The NDAT words of `normal` about the smooth normal; false when a word does not fit 32 bits.
bool EncodeNormal(const float normal[3], const float smooth[3], float precision, u32 words[3]);

/// floor(value + 0.5) as a 32-bit word holding a signed integer; false when it does not fit.
bool RoundToWord(float value, u32* word);

}  // namespace meshformat
