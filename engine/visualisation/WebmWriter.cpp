/*
 * Writes a Matroska file as nested EBML elements through a SWebmWriter, which carries the stream
 * and the positions needed later. Sizes are not known in advance, so EbmlBeginElement leaves an
 * 8-byte placeholder and EbmlEndElement seeks back to fill it in. The calls must come in the order
 * header, blocks, footer: the header records positions, the blocks add clusters and cues, and the
 * footer writes the index and goes back to overwrite what the header could only guess. The stream
 * must therefore be seekable.
 */
#include "visualisation/WebmWriter.h"

#include "varnel/VarnelLog.h"

#include <vpx/vpx_codec.h>

#include <cstdlib>
#include <cstring>

// Positions go through the standard stream calls, whose `long` is 64 bits on the only targets
// built (x86-64 Linux), so a file may grow past 2 GiB without its positions wrapping.
static_assert(sizeof(long) == 8, "file positions need 64 bits");

namespace {

// Element ids.
constexpr u32 kIdEbml = 0x1A45DFA3;
// EBML ids carry their own length: the place of the first set bit in the top byte gives the byte
// count. 0x42 is 0100 0010, so this id has two bytes, and EbmlWriteId can write the ids unchanged.
constexpr u32 kIdEbmlVersion = 0x4286;
constexpr u32 kIdEbmlReadVersion = 0x42F7;
constexpr u32 kIdEbmlMaxIdLength = 0x42F2;
constexpr u32 kIdEbmlMaxSizeLength = 0x42F3;
constexpr u32 kIdDocType = 0x4282;
constexpr u32 kIdDocTypeVersion = 0x4287;
constexpr u32 kIdDocTypeReadVersion = 0x4285;
constexpr u32 kIdSegment = 0x18538067;
constexpr u32 kIdSeekHead = 0x114D9B74;
constexpr u32 kIdSeek = 0x4DBB;
constexpr u32 kIdSeekId = 0x53AB;
constexpr u32 kIdSeekPosition = 0x53AC;
constexpr u32 kIdInfo = 0x1549A966;
constexpr u32 kIdTimecodeScale = 0x2AD7B1;
constexpr u32 kIdDuration = 0x4489;
constexpr u32 kIdMuxingApp = 0x4D80;
constexpr u32 kIdWritingApp = 0x5741;
constexpr u32 kIdTracks = 0x1654AE6B;
constexpr u32 kIdTrackEntry = 0xAE;
constexpr u32 kIdTrackNumber = 0xD7;
constexpr u32 kIdTrackType = 0x83;
constexpr u32 kIdCodecId = 0x86;
constexpr u32 kIdVideo = 0xE0;
constexpr u32 kIdPixelWidth = 0xB0;
constexpr u32 kIdPixelHeight = 0xBA;
constexpr u32 kIdStereoMode = 0x53B8;
constexpr u32 kIdFrameRate = 0x2383E3;
constexpr u32 kIdCluster = 0x1F43B675;
constexpr u32 kIdTimecode = 0xE7;
constexpr u32 kIdSimpleBlock = 0xA3;
constexpr u32 kIdCues = 0x1C53BB6B;
constexpr u32 kIdCuePoint = 0xBB;
constexpr u32 kIdCueTime = 0xB3;
constexpr u32 kIdCueTrackPositions = 0xB7;
constexpr u32 kIdCueTrack = 0xF7;
constexpr u32 kIdCueClusterPosition = 0xF1;

// The leading 0x01 marks an eight-byte size field, and 56 one bits are EBML's reserved value for
// an unknown size. An element that is never closed keeps it.
constexpr u64 kUnknownSize = 0x01FFFFFFFFFFFFFFull;
// The same length marker with the 56 size bits clear, ready to be combined with the real size.
constexpr u64 kEightByteSizeMarker = 0x0100000000000000ull;
/// Largest block time relative to its cluster (a signed 16-bit field).
constexpr i64 kMaxRelativeTime = 32767;

i64 Tell(SWebmWriter* w) { return i64(ftell(w->file)); }
void SeekTo(SWebmWriter* w, i64 pos) { fseek(w->file, long(pos), SEEK_SET); }

// Id, size 4 and four value bytes whatever the value. EbmlWriteUInt would store the header's 0 in
// one byte and leave no room for the real hash the footer puts in its place.
void WriteTrackUid(SWebmWriter* w, u32 uid) {
    const u8 head[3] = {0x73, 0xC5, 0x84};
    EbmlWriteBytes(w, head, sizeof head);
    EbmlWriteBigEndian(w, uid, 4);
}

void AddCue(SWebmWriter* w, u32 time, i64 clusterPos) {
    if (w->cueCount == w->cueCapacity) {
        // Room grows 64, 128, 256 and so on, so a long recording reallocates rarely.
        const u32 capacity = w->cueCapacity ? w->cueCapacity * 2 : 64;
        void* grown = realloc(w->cueList, size_t(capacity) * sizeof(SWebmCueEntry));
        if (!grown) {
            fputs("\nFailed to realloc cue list.\n", stderr);
            // At once: the render thread writes the film while the simulation's threads run.
            EndProcessAtOnce(1);
        }
        w->cueList = static_cast<SWebmCueEntry*>(grown);
        w->cueCapacity = capacity;
    }
    // Holds the absolute file position; the footer subtracts the start of the Segment data.
    w->cueList[w->cueCount++] = SWebmCueEntry{time, u64(clusterPos)};
}

}  // namespace

// A failed write is not noticed here. It stays recorded in the stream, where the encoder's ferror
// check finds it at the end.
void EbmlWriteBytes(SWebmWriter* w, const void* buffer, size_t n) { fwrite(buffer, 1, n, w->file); }

void EbmlWriteBigEndian(SWebmWriter* w, u64 value, u32 n) {
    u8 bytes[8];
    // The top byte comes first: 0x1234 with n = 2 is shifted by 8 and then 0, giving 12 34. n may
    // not exceed the 8 bytes of the buffer.
    for (u32 i = 0; i < n; ++i) bytes[i] = u8(value >> (8 * (n - 1 - i)));
    EbmlWriteBytes(w, bytes, n);
}

void EbmlWriteId(SWebmWriter* w, u32 id) {
    const u32 n = id >= 0x1000000 ? 4 : id >= 0x10000 ? 3 : id >= 0x100 ? 2 : 1;
    EbmlWriteBigEndian(w, id, n);
}

// A width of 640 (0x280) is written as B0 82 02 80. The length depends on the value, so an element
// that is rewritten in place needs a value that does not change or one of the fixed-width writers.
void EbmlWriteUInt(SWebmWriter* w, u32 id, u32 value) {
    // The boundaries are 127 x 2^(7k): a value of 127 already takes two bytes.
    const u32 n = value < 127 ? 1 : value < 16256 ? 2 : value < 2080768 ? 3 : 4;
    EbmlWriteId(w, id);
    EbmlWriteBigEndian(w, 0x80 + n, 1);
    EbmlWriteBigEndian(w, value, n);
}

void EbmlWriteUInt64(SWebmWriter* w, u32 id, u64 value) {
    EbmlWriteId(w, id);
    EbmlWriteBigEndian(w, 0x88, 1);
    EbmlWriteBigEndian(w, value, 8);
}

void EbmlWriteFloat(SWebmWriter* w, u32 id, f64 value) {
    u64 bits;
    // Copying the bits into an integer lets the big-endian writer set the byte order, whatever the
    // host's is.
    memcpy(&bits, &value, sizeof bits);
    EbmlWriteId(w, id);
    EbmlWriteBigEndian(w, 0x88, 1);
    EbmlWriteBigEndian(w, bits, 8);
}

void EbmlWriteString(SWebmWriter* w, u32 id, const char* text) {
    const size_t length = strlen(text);
    EbmlWriteId(w, id);
    // A one-byte size field. Length 127 would give 0xFF, which EBML reads as an unknown size, so
    // 126 is the longest text.
    EbmlWriteBigEndian(w, 0x80 + length, 1);
    EbmlWriteBytes(w, text, length);
}

void EbmlWriteIdElement(SWebmWriter* w, u32 id, u32 idValue) {
    // Must arrive at the same byte count as EbmlWriteId: 0x1654AE6B gives 4. The limit of 4 also
    // prevents a shift by 32, which is undefined for a u32.
    u32 k = 1;
    while (k < 4 && (idValue >> (8 * k)) != 0) ++k;
    EbmlWriteId(w, id);
    EbmlWriteBigEndian(w, 0x80 + k, 1);
    EbmlWriteId(w, idValue);
}

i64 EbmlBeginElement(SWebmWriter* w, u32 id) {
    EbmlWriteId(w, id);
    const i64 sizePos = Tell(w);
    EbmlWriteBigEndian(w, kUnknownSize, 8);
    return sizePos;
}

void EbmlEndElement(SWebmWriter* w, i64 sizePos) {
    // The current position, which need not be the end of the file: during the footer's rewrite it
    // lies inside the head. Inner elements must be closed before the outer one.
    const i64 end = Tell(w);
    // Leaves out the size field itself: with sizePos 100 and end 128 the content is 20 bytes, and
    // the field becomes 0x0100000000000014.
    const u64 size = u64(end - sizePos - 8);
    SeekTo(w, sizePos);
    EbmlWriteBigEndian(w, kEightByteSizeMarker | size, 8);
    SeekTo(w, end);
}

const char* WebmApplicationText() {
    // Built once on first use and unchanged afterwards, so the header and the footer write texts
    // of equal length and Info keeps its size.
    static const struct Text {
        char value[64];
        Text() { snprintf(value, sizeof value, "Brenmoor %s", vpx_codec_version_str()); }
    } text;
    return text.value;
}

void WriteWebmSeekInfo(SWebmWriter* w) {
    // 0 can stand for "not written yet" because the EBML header comes first in the file, so the
    // real position is never 0.
    if (w->seekInfoPos == 0)
        w->seekInfoPos = Tell(w);
    else
        SeekTo(w, w->seekInfoPos);

    const i64 head = EbmlBeginElement(w, kIdSeekHead);
    const struct {
        u32 id;
        i64 pos;
    } entries[3] = {{kIdTracks, w->tracksPos}, {kIdCues, w->cuesPos}, {kIdInfo, w->segmentInfoPos}};
    // Before the footer the positions are still 0 and the entries hold 0 - segmentDataPos; the
    // footer's rewrite covers exactly these bytes with the true values.
    for (const auto& e : entries) {
        const i64 seek = EbmlBeginElement(w, kIdSeek);
        EbmlWriteIdElement(w, kIdSeekId, e.id);
        EbmlWriteUInt64(w, kIdSeekPosition, u64(e.pos - w->segmentDataPos));
        EbmlEndElement(w, seek);
    }
    EbmlEndElement(w, head);

    // One frame in whole milliseconds, added so that the duration covers the last frame: at
    // 30000/1000 it is 33, and a last block at 66 gives 99. The encoder's constructor has already
    // refused a rate of 0.
    const u32 frameTime = 1000u * u32(w->frameRate.den) / u32(w->frameRate.num);
    // Known only once the SeekHead is written, so the entry above gets the true value on the
    // second pass, when Info lands on the same position again.
    w->segmentInfoPos = Tell(w);
    const i64 info = EbmlBeginElement(w, kIdInfo);
    // Nanoseconds per tick: all block, cluster and cue times are in milliseconds.
    EbmlWriteUInt(w, kIdTimecodeScale, 1000000);
    EbmlWriteFloat(w, kIdDuration, f64(w->lastPtsMs + i64(frameTime)));
    EbmlWriteString(w, kIdMuxingApp, WebmApplicationText());
    EbmlWriteString(w, kIdWritingApp, WebmApplicationText());
    EbmlEndElement(w, info);
}

void WriteWebmHeader(SWebmWriter* w, i32 frameWidth, i32 frameHeight, SWebmRational frameRate) {
    const i64 ebml = EbmlBeginElement(w, kIdEbml);
    EbmlWriteUInt(w, kIdEbmlVersion, 1);
    EbmlWriteUInt(w, kIdEbmlReadVersion, 1);
    EbmlWriteUInt(w, kIdEbmlMaxIdLength, 4);
    EbmlWriteUInt(w, kIdEbmlMaxSizeLength, 8);
    EbmlWriteString(w, kIdDocType, "webm");
    EbmlWriteUInt(w, kIdDocTypeVersion, 2);
    EbmlWriteUInt(w, kIdDocTypeReadVersion, 2);
    EbmlEndElement(w, ebml);

    // Left open while the blocks are written; the footer closes it with the position kept here.
    w->segmentSizePos = EbmlBeginElement(w, kIdSegment);
    // This and the frame rate must be set before WriteWebmSeekInfo, which uses both.
    w->segmentDataPos = Tell(w);
    w->frameRate = frameRate;
    WriteWebmSeekInfo(w);

    w->tracksPos = Tell(w);
    const i64 tracks = EbmlBeginElement(w, kIdTracks);
    const i64 entry = EbmlBeginElement(w, kIdTrackEntry);
    EbmlWriteUInt(w, kIdTrackNumber, 1);
    w->trackUidPos = Tell(w);
    // A placeholder, since the UID is a hash of packets that do not exist yet.
    WriteTrackUid(w, 0);
    EbmlWriteUInt(w, kIdTrackType, 1);
    EbmlWriteString(w, kIdCodecId, "V_VP8");
    const i64 video = EbmlBeginElement(w, kIdVideo);
    EbmlWriteUInt(w, kIdPixelWidth, u32(frameWidth));
    EbmlWriteUInt(w, kIdPixelHeight, u32(frameHeight));
    EbmlWriteUInt(w, kIdStereoMode, 0);
    EbmlWriteFloat(w, kIdFrameRate, f64(f32(frameRate.num) / f32(frameRate.den)));
    EbmlEndElement(w, video);
    EbmlEndElement(w, entry);
    EbmlEndElement(w, tracks);
}

void WriteWebmBlock(SWebmWriter* w, const SWebmPacket& packet, SWebmRational timeBase) {
    i64 t = i64(u64(packet.pts) * 1000u * u64(timeBase.num) / u64(timeBase.den));
    // Block times strictly increase, even when rounding makes two equal. As lastPtsMs starts at 0,
    // a first packet with time 0 is written at 1.
    if (t <= w->lastPtsMs) t = w->lastPtsMs + 1;
    w->lastPtsMs = t;

    const i64 d = t - i64(w->clusterTimecode);
    i64 relative = d;
    // A block outside any cluster would be lost to every reader, whatever the first packet is.
    if (d > kMaxRelativeTime || packet.keyFrame || !w->clusterOpen) {
        // The old cluster is closed first, so that its size ends just where the new cluster's id
        // begins.
        if (w->clusterOpen) EbmlEndElement(w, w->clusterSizePos);
        w->clusterTimecode = u32(t);
        w->clusterOpen = 1;
        w->clusterPos = Tell(w);
        w->clusterSizePos = EbmlBeginElement(w, kIdCluster);
        EbmlWriteUInt(w, kIdTimecode, w->clusterTimecode);
        // Cues are seek targets, and decoding can start only at a key frame; a cluster opened
        // because of the time limit alone gets none.
        if (packet.keyFrame) AddCue(w, w->clusterTimecode, w->clusterPos);
        relative = 0;
    }

    EbmlWriteId(w, kIdSimpleBlock);
    // A four-byte size field: the marker 0x10000000 leaves 28 bits for the size. The extra 4 bytes
    // are the track number, the two time bytes and the flags, so a packet of 5000 bytes gives
    // 0x1000138C.
    EbmlWriteBigEndian(w, 0x10000000u | u32(packet.size + 4), 4);
    // Track number 1 in EBML's variable-length form, matching the TrackNumber in the header.
    EbmlWriteBigEndian(w, 0x81, 1);
    EbmlWriteBigEndian(w, u16(i16(relative)), 2);
    EbmlWriteBigEndian(w, (packet.keyFrame ? 0x80 : 0) | (packet.invisible ? 0x08 : 0), 1);
    EbmlWriteBytes(w, packet.data, packet.size);
}

void WriteWebmFooter(SWebmWriter* w, u32 trackUid) {
    if (w->clusterOpen) {
        EbmlEndElement(w, w->clusterSizePos);
        w->clusterOpen = 0;
    }

    w->cuesPos = Tell(w);
    const i64 cues = EbmlBeginElement(w, kIdCues);
    for (u32 i = 0; i < w->cueCount; ++i) {
        const SWebmCueEntry& cue = w->cueList[i];
        const i64 point = EbmlBeginElement(w, kIdCuePoint);
        EbmlWriteUInt(w, kIdCueTime, cue.time);
        const i64 positions = EbmlBeginElement(w, kIdCueTrackPositions);
        EbmlWriteUInt(w, kIdCueTrack, 1);
        // Made relative to the Segment data, as Matroska counts cluster positions.
        EbmlWriteUInt64(w, kIdCueClusterPosition, cue.clusterPos - u64(w->segmentDataPos));
        EbmlEndElement(w, positions);
        EbmlEndElement(w, point);
    }
    EbmlEndElement(w, cues);

    // Must come after the Cues and before the rewrites below: the size is measured up to the
    // current position, which the rewrites move back into the head.
    EbmlEndElement(w, w->segmentSizePos);
    WriteWebmSeekInfo(w);
    SeekTo(w, w->trackUidPos);
    WriteTrackUid(w, trackUid);
    // Leaves the stream at the end of the file instead of in the middle of the head.
    fseek(w->file, 0, SEEK_END);

    // The encoder's destructor frees the list again, so the pointer must become null here.
    free(w->cueList);
    w->cueList = nullptr;
    w->cueCount = 0;
    w->cueCapacity = 0;
}

u32 MurmurHash2(const void* data, size_t size, u32 hash) {
    constexpr u32 m = 0x5BD1E995;
    constexpr int r = 24;
    const u8* p = static_cast<const u8*>(data);
    // The previous result enters as the seed together with the size, so the final value depends on
    // the order of the packets and on where they divide.
    u32 h = hash ^ u32(size);
    while (size >= 4) {
        u32 k;
        memcpy(&k, p, 4);  // little-endian words on the targets built
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        size -= 4;
    }
    // Takes the 1 to 3 bytes left over by falling through the cases, with one multiplication at
    // the end; a size that is a multiple of 4 skips it.
    switch (size) {
    case 3:
        h ^= u32(p[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= u32(p[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
    }
    // Final mixing, so that the last bytes also affect the low bits of the result.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}
