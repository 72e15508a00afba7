#pragma once
// What an independent WebM reader (libwebm's parser) finds in a file, for the tests to compare
// with what the writer meant to write.
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

struct SParsedCluster {
    u64 position;   ///< file position of the cluster's id
    u64 timecode;   ///< its Timecode
    u64 size;       ///< its body size
};

struct SParsedBlock {
    u64 cluster;     ///< index into clusters
    i16 timecode;    ///< relative to the cluster
    bool keyFrame;
    bool visible;
    u64 track;
    std::vector<u8> data;  ///< the frame bytes
};

struct SParsedCue {
    u64 time;
    u64 track;
    u64 clusterPosition;  ///< relative to the Segment's data
};

struct SParsedSeek {
    u32 id;
    u64 position;  ///< relative to the Segment's data
};

struct SParsedWebm {
    int status = -1;             ///< the parser's final status (0 = completed)
    std::string docType;
    u64 docTypeVersion = 0;
    u64 segmentPosition = 0;     ///< file position of the Segment's id
    u64 segmentDataPosition = 0; ///< first byte of its body
    u64 segmentSize = 0;
    bool segmentEnded = false;
    std::vector<SParsedSeek> seeks;
    u64 infoPosition = 0, tracksPosition = 0, cuesPosition = 0;
    u64 timecodeScale = 0;
    double duration = -1;
    std::string muxingApp, writingApp;
    u64 trackNumber = 0, trackUid = 0, trackType = 0;
    std::string codecId;
    u64 pixelWidth = 0, pixelHeight = 0;
    double frameRate = 0;
    std::vector<SParsedCluster> clusters;
    std::vector<SParsedBlock> blocks;
    std::vector<SParsedCue> cues;
    bool cuesSeen = false;

    /// Absolute time (ms) of block i.
    i64 BlockTime(size_t i) const { return i64(clusters[blocks[i].cluster].timecode) + blocks[i].timecode; }
};

/// Reads the whole file with libwebm's parser; with `frames` the blocks keep their frame bytes.
SParsedWebm ParseWebm(const std::string& path, bool frames = false);
