#pragma once
// The WebM container of a video recording: one VP8 track in the "webm" profile of Matroska. The
// capture encoder owns the file; the writer puts the head down when the encoder starts, appends
// one SimpleBlock per compressed frame in clusters with a cue point for every key frame, and at
// the end writes the cue index and patches the head with the final sizes, positions, duration
// and track UID.
//
// Every master element gets an 8-byte size field, and SeekHead and Info have fixed sizes, so the
// footer can rewrite them in place. File positions are 64-bit: a recording at the default bit
// rate passes 2 GiB in a minute or two, and 32-bit positions would wrap there.
#include "varnel/VarnelTypes.h"

#include <cstddef>
#include <cstdio>

/// A rational number (frames per second as num / den, or a time base in seconds).
struct SWebmRational {
    i32 num;  ///< numerator
    i32 den;  ///< denominator
};

/// One cue point: a cluster that starts with a key frame.
struct SWebmCueEntry {
    u32 time;        ///< the cluster's timecode (ms)
    u64 clusterPos;  ///< the cluster's file position
};

/// The writer's state, one per recording; all zero before the header is written.
struct SWebmWriter {
    FILE* file;                   ///< the capture file, opened and closed by the encoder
    i64 lastPtsMs;                ///< time (ms) of the last block written
    SWebmRational frameRate;      ///< frames per second as num / den
    i64 segmentDataPos;           ///< first byte after the Segment's size field; seek and cue positions count from here
    i64 seekInfoPos;              ///< position of the SeekHead; 0 until written
    i64 segmentInfoPos;           ///< position of the Info element
    i64 tracksPos;                ///< position of the Tracks element
    i64 cuesPos;                  ///< position of the Cues element
    i64 clusterPos;               ///< position of the open cluster's id
    i64 trackUidPos;              ///< position of the TrackUID element
    i64 segmentSizePos;           ///< position of the Segment's 8-byte size field
    i64 clusterSizePos;           ///< position of the open cluster's 8-byte size field
    u32 clusterTimecode;          ///< timecode (ms) of the open cluster
    u32 clusterOpen;              ///< a cluster has been started and not yet closed
    SWebmCueEntry* cueList;       ///< the cue entries, in the order of their clusters
    u32 cueCount;                 ///< entries in cueList
    u32 cueCapacity;              ///< room in cueList
};

/// One compressed frame as the encoder hands it over.
struct SWebmPacket {
    const void* data;  ///< the frame bytes
    size_t size;       ///< their count
    i64 pts;           ///< presentation time in time-base units
    bool keyFrame;     ///< a key frame: starts a cluster with a cue point
    bool invisible;    ///< the codec marks the frame as not shown
};

// ---- Element writers (most significant byte first; nothing is reported) -------------------

void EbmlWriteBytes(SWebmWriter* w, const void* buffer, size_t n);
/// The low n bytes of `value` (n = 1 to 8), most significant first.
void EbmlWriteBigEndian(SWebmWriter* w, u64 value, u32 n);
/// The id in 4 bytes from 0x1000000 up, 3 from 0x10000, 2 from 0x100, else 1.
void EbmlWriteId(SWebmWriter* w, u32 id);
/// Id, size byte 0x80 + n, the value in n bytes: n = 1 below 127, 2 below 16,256, 3 below
/// 2,080,768, else 4.
void EbmlWriteUInt(SWebmWriter* w, u32 id, u32 value);
/// Id, size byte 0x88, the value in 8 bytes.
void EbmlWriteUInt64(SWebmWriter* w, u32 id, u64 value);
/// Id, size byte 0x88, the IEEE-754 double in 8 bytes.
void EbmlWriteFloat(SWebmWriter* w, u32 id, f64 value);
/// Id, size byte 0x80 + length, the bytes without terminator (texts shorter than 127 bytes).
void EbmlWriteString(SWebmWriter* w, u32 id, const char* text);
/// Id, size byte 0x80 + the byte count of `idValue`, then `idValue` as an id.
void EbmlWriteIdElement(SWebmWriter* w, u32 id, u32 idValue);
/// Id and the 8-byte unknown-size placeholder; returns the position of the size field.
i64 EbmlBeginElement(SWebmWriter* w, u32 id);
/// Patches the size field at `sizePos` with the bytes written after it, and returns to the end.
void EbmlEndElement(SWebmWriter* w, i64 sizePos);

// ---- Operations ---------------------------------------------------------------------------

/// "Brenmoor " and the VP8 library's version text, at most 63 characters in all.
const char* WebmApplicationText();

/// The EBML header, the open Segment, SeekHead, Info and Tracks; once, right after the file is
/// opened.
void WriteWebmHeader(SWebmWriter* w, i32 frameWidth, i32 frameHeight, SWebmRational frameRate);
/// One SimpleBlock for one compressed frame, starting a cluster on a key frame or when the
/// block's time would not fit the cluster's 16-bit relative time.
void WriteWebmBlock(SWebmWriter* w, const SWebmPacket& packet, SWebmRational timeBase);
/// Closes the cluster, writes the Cues, closes the Segment and rewrites SeekHead, Info and the
/// TrackUID in place. Frees the cue list.
void WriteWebmFooter(SWebmWriter* w, u32 trackUid);
/// SeekHead and Info: written where the stream is on the first call, rewritten in place later.
void WriteWebmSeekInfo(SWebmWriter* w);

/// 32-bit MurmurHash2 of `size` bytes started from `hash`: the running track UID takes each
/// packet with the previous result.
u32 MurmurHash2(const void* data, size_t size, u32 hash);
