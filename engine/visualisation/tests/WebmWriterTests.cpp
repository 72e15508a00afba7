// The WebM container writer on its own: element encodings at their size boundaries, the file's
// head byte for byte, and files that libwebm's parser (an independent reader) takes apart into
// the clusters, blocks and cues the writer meant, also past 2 GiB.
#include "CaptureTestSupport.h"
#include "WebmParse.h"

#include "visualisation/WebmWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr SWebmRational kSixtyFps{60000, 1000};
constexpr SWebmRational kMilliseconds{1, 1000};
constexpr i64 kSegmentData = 55;

/// A writer over a file of the test's scratch folder.
struct SWriterFile {
    SScratchDir scratch;
    std::string path;
    SWebmWriter w{};
    explicit SWriterFile(const std::string& name) : scratch(name), path(scratch / "out.webm") {
        w.file = fopen(path.c_str(), "wb+");
    }
    ~SWriterFile() {
        if (w.file) fclose(w.file);
        free(w.cueList);
    }
    /// Everything written so far.
    std::vector<u8> Bytes() {
        fflush(w.file);
        return ReadFileBytes(path);
    }
    /// Ends writing (the file stays for reading).
    void Close() {
        fclose(w.file);
        w.file = nullptr;
    }
};

std::vector<u8> Hex(std::initializer_list<int> values) { return std::vector<u8>(values.begin(), values.end()); }

std::vector<u8> Slice(const std::vector<u8>& bytes, size_t from, size_t count) {
    if (from + count > bytes.size()) return {};
    return std::vector<u8>(bytes.begin() + long(from), bytes.begin() + long(from + count));
}

SWebmPacket Packet(const std::vector<u8>& data, i64 pts, bool key, bool invisible = false) {
    return SWebmPacket{data.data(), data.size(), pts, key, invisible};
}

}  // namespace

TEST(WebmWriter, UnsignedIntegersTakeTheirWidthAtEachBoundary) {
    const struct {
        u32 value;
        std::vector<u8> sizeAndValue;
    } cases[] = {
        {0, Hex({0x81, 0x00})},
        {126, Hex({0x81, 0x7E})},
        {127, Hex({0x82, 0x00, 0x7F})},
        {1280, Hex({0x82, 0x05, 0x00})},
        {16255, Hex({0x82, 0x3F, 0x7F})},
        {16256, Hex({0x83, 0x00, 0x3F, 0x80})},
        {1000000, Hex({0x83, 0x0F, 0x42, 0x40})},
        {2080767, Hex({0x83, 0x1F, 0xBF, 0xFF})},
        {2080768, Hex({0x84, 0x00, 0x1F, 0xC0, 0x00})},
        {0xFFFFFFFF, Hex({0x84, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SWriterFile f("uint");
        EbmlWriteUInt(&f.w, 0xE7, c.value);
        std::vector<u8> expected = Hex({0xE7});
        expected.insert(expected.end(), c.sizeAndValue.begin(), c.sizeAndValue.end());
        EXPECT_EQ(f.Bytes(), expected) << c.value;
    }
}

TEST(WebmWriter, IdsStringsFloatsAndMastersHaveTheirLayouts) {
    const struct {
        const char* what;
        void (*write)(SWebmWriter*);
        std::vector<u8> bytes;
    } cases[] = {
        {"one-byte id", [](SWebmWriter* w) { EbmlWriteId(w, 0xA3); }, Hex({0xA3})},
        {"two-byte id", [](SWebmWriter* w) { EbmlWriteId(w, 0x4286); }, Hex({0x42, 0x86})},
        {"three-byte id", [](SWebmWriter* w) { EbmlWriteId(w, 0x2AD7B1); }, Hex({0x2A, 0xD7, 0xB1})},
        {"four-byte id", [](SWebmWriter* w) { EbmlWriteId(w, 0x1A45DFA3); }, Hex({0x1A, 0x45, 0xDF, 0xA3})},
        {"id element", [](SWebmWriter* w) { EbmlWriteIdElement(w, 0x53AB, 0x1549A966); },
         Hex({0x53, 0xAB, 0x84, 0x15, 0x49, 0xA9, 0x66})},
        {"short id element", [](SWebmWriter* w) { EbmlWriteIdElement(w, 0x53AB, 0xAE); }, Hex({0x53, 0xAB, 0x81, 0xAE})},
        {"uint64", [](SWebmWriter* w) { EbmlWriteUInt64(w, 0xF1, 0x0102030405060708ull); },
         Hex({0xF1, 0x88, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"float", [](SWebmWriter* w) { EbmlWriteFloat(w, 0x4489, 16.0); },
         Hex({0x44, 0x89, 0x88, 0x40, 0x30, 0, 0, 0, 0, 0, 0})},
        {"string", [](SWebmWriter* w) { EbmlWriteString(w, 0x86, "V_VP8"); },
         Hex({0x86, 0x85, 'V', '_', 'V', 'P', '8'})},
        {"master", [](SWebmWriter* w) {
             const i64 size = EbmlBeginElement(w, 0xE0);
             EbmlWriteUInt(w, 0xB0, 640);
             EbmlEndElement(w, size);
         },
         Hex({0xE0, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0xB0, 0x82, 0x02, 0x80})},
    };
    for (const auto& c : cases) {
        SWriterFile f("layouts");
        c.write(&f.w);
        EXPECT_EQ(f.Bytes(), c.bytes) << c.what;
    }
}

TEST(WebmWriter, TheHeadFollowsTheFixedLayout) {
    SWriterFile f("head");
    WriteWebmHeader(&f.w, 640, 480, kSixtyFps);
    const std::vector<u8> bytes = f.Bytes();
    // 43-byte EBML header: id, 8-byte size 31, seven children.
    EXPECT_EQ(Slice(bytes, 0, 43),
              Hex({0x1A, 0x45, 0xDF, 0xA3, 0x01, 0, 0, 0, 0, 0, 0, 0x1F, 0x42, 0x86, 0x81, 0x01, 0x42,
                   0xF7, 0x81, 0x01, 0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x84, 'w',
                   'e', 'b', 'm', 0x42, 0x87, 0x81, 0x02, 0x42, 0x85, 0x81, 0x02}));
    // The Segment at 43, its size still unknown at 47, its data from 55 with the SeekHead.
    EXPECT_EQ(Slice(bytes, 43, 12), Hex({0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(f.w.segmentSizePos, 47);
    EXPECT_EQ(f.w.segmentDataPos, kSegmentData);
    EXPECT_EQ(f.w.seekInfoPos, kSegmentData);
    EXPECT_EQ(Slice(bytes, 55, 4), Hex({0x11, 0x4D, 0x9B, 0x74}));
    // The first SeekHead's entries point at Tracks with 0 - 55 until the footer rewrites them.
    const std::vector<u8> firstSeek = Slice(bytes, 67, 12 + 7 + 11);
    EXPECT_EQ(Slice(firstSeek, 0, 2), Hex({0x4D, 0xBB}));
    EXPECT_EQ(Slice(firstSeek, 10, 7), Hex({0x53, 0xAB, 0x84, 0x16, 0x54, 0xAE, 0x6B}));
    EXPECT_EQ(Slice(firstSeek, 17, 11), Hex({0x53, 0xAC, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9}));
    // Info, then Tracks holding the TrackUID placeholder, with the application text inside Info.
    EXPECT_EQ(Slice(bytes, size_t(f.w.segmentInfoPos), 4), Hex({0x15, 0x49, 0xA9, 0x66}));
    EXPECT_EQ(Slice(bytes, size_t(f.w.tracksPos), 4), Hex({0x16, 0x54, 0xAE, 0x6B}));
    EXPECT_EQ(Slice(bytes, size_t(f.w.trackUidPos), 7), Hex({0x73, 0xC5, 0x84, 0, 0, 0, 0}));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(WebmApplicationText()), std::string::npos);
    EXPECT_EQ(std::string(WebmApplicationText()).rfind("Brenmoor v", 0), 0u) << WebmApplicationText();
    EXPECT_LE(strlen(WebmApplicationText()), 63u);
    EXPECT_EQ(i64(bytes.size()), ftell(f.w.file));
}

TEST(WebmWriter, AnEmptyRecordingClosesToAValidFile) {
    SWriterFile f("empty");
    WriteWebmHeader(&f.w, 640, 480, kSixtyFps);
    WriteWebmFooter(&f.w, 0);
    const i64 size = ftell(f.w.file);
    f.Close();
    const SParsedWebm p = ParseWebm(f.path);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.docType, "webm");
    EXPECT_EQ(p.docTypeVersion, 2u);
    EXPECT_EQ(p.segmentDataPosition, u64(kSegmentData));
    EXPECT_EQ(p.segmentSize, u64(size - kSegmentData));
    EXPECT_TRUE(p.segmentEnded);
    EXPECT_TRUE(p.clusters.empty());
    EXPECT_TRUE(p.cuesSeen);
    EXPECT_TRUE(p.cues.empty());
    EXPECT_EQ(p.duration, 16.0);  // one frame time at 60 frames per second
    EXPECT_EQ(p.trackUid, 0u);
    EXPECT_EQ(p.timecodeScale, 1000000u);
    EXPECT_EQ(p.muxingApp, WebmApplicationText());
    EXPECT_EQ(p.writingApp, WebmApplicationText());
    EXPECT_EQ(p.codecId, "V_VP8");
    EXPECT_EQ(p.pixelWidth, 640u);
    EXPECT_EQ(p.pixelHeight, 480u);
    EXPECT_EQ(p.frameRate, 60.0);
    // The SeekHead holds the real positions, in the order Tracks, Cues, Info.
    ASSERT_EQ(p.seeks.size(), 3u);
    EXPECT_EQ(p.seeks[0].id, 0x1654AE6Bu);
    EXPECT_EQ(p.seeks[0].position + kSegmentData, p.tracksPosition);
    EXPECT_EQ(p.seeks[1].id, 0x1C53BB6Bu);
    EXPECT_EQ(p.seeks[1].position + kSegmentData, p.cuesPosition);
    EXPECT_EQ(p.seeks[2].id, 0x1549A966u);
    EXPECT_EQ(p.seeks[2].position + kSegmentData, p.infoPosition);
    // (ffmpeg 5.1 opens no Matroska file without a cluster, its own empty recordings included, so
    // libwebm's parser is the only reader here.)
}

TEST(WebmWriter, KeyFramesStartClustersWithOneCueEach) {
    SWriterFile f("blocks");
    WriteWebmHeader(&f.w, 320, 240, kSixtyFps);
    const i64 headEnd = ftell(f.w.file);
    const i64 infoPos = f.w.segmentInfoPos, tracksPos = f.w.tracksPos;
    const std::vector<u8> a(100, 0xAA), b(7, 0xBB), c(1, 0xCC);
    // pts (ms), key, invisible: the first frame at 0 is stamped 1 ms; two frames in the same
    // millisecond get increasing times; a key frame starts a cluster with a cue; a gap of more
    // than 32,767 ms starts a cluster without one.
    const struct {
        i64 pts;
        bool key, invisible;
        const std::vector<u8>* data;
        i64 time;
    } packets[] = {
        {0, true, false, &a, 1},        {16, false, false, &b, 16},    {16, false, true, &c, 17},
        {50, true, false, &a, 50},      {66, false, false, &b, 66},    {40066, false, false, &c, 40066},
        {40083, false, false, &b, 40083}, {40100, true, false, &a, 40100},
    };
    for (const auto& p : packets) WriteWebmBlock(&f.w, Packet(*p.data, p.pts, p.key, p.invisible), kMilliseconds);
    WriteWebmFooter(&f.w, 0xDEADBEEF);
    f.Close();

    const SParsedWebm p = ParseWebm(f.path, true);
    ASSERT_EQ(p.status, 0);
    ASSERT_EQ(p.blocks.size(), std::size(packets));
    for (size_t i = 0; i < p.blocks.size(); ++i) {
        EXPECT_EQ(p.BlockTime(i), packets[i].time) << i;
        EXPECT_EQ(p.blocks[i].keyFrame, packets[i].key) << i;
        EXPECT_EQ(p.blocks[i].visible, !packets[i].invisible) << i;
        EXPECT_EQ(p.blocks[i].track, 1u);
        EXPECT_EQ(p.blocks[i].data, *packets[i].data) << i;
    }
    // Clusters at the key frames and at the long gap.
    ASSERT_EQ(p.clusters.size(), 4u);
    EXPECT_EQ(p.clusters[0].timecode, 1u);
    EXPECT_EQ(p.clusters[1].timecode, 50u);
    EXPECT_EQ(p.clusters[2].timecode, 40066u);
    EXPECT_EQ(p.clusters[3].timecode, 40100u);
    // One cue per key frame, pointing at its cluster.
    ASSERT_EQ(p.cues.size(), 3u);
    const size_t keyClusters[] = {0, 1, 3};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.cues[i].time, p.clusters[keyClusters[i]].timecode);
        EXPECT_EQ(p.cues[i].track, 1u);
        EXPECT_EQ(p.cues[i].clusterPosition + kSegmentData, p.clusters[keyClusters[i]].position);
    }
    EXPECT_EQ(p.duration, 40100.0 + 16.0);
    EXPECT_EQ(p.trackUid, 0xDEADBEEFu);
    // The footer's rewrite of SeekHead and Info covered exactly their first bytes.
    EXPECT_EQ(p.infoPosition, u64(infoPos));
    EXPECT_EQ(p.tracksPosition, u64(tracksPos));
    EXPECT_EQ(p.clusters[0].position, u64(headEnd));
}

TEST(WebmWriter, PositionsPastTwoGibibytesKeepTheirHighBits) {
    // A sparse file: a Void element of 2.5 GiB inside the first cluster puts the second cluster and
    // everything after it beyond 2^31 without writing the bytes between.
    SWriterFile f("large");
    WriteWebmHeader(&f.w, 320, 240, kSixtyFps);
    const std::vector<u8> frame(64, 0x5A);
    WriteWebmBlock(&f.w, Packet(frame, 0, true), kMilliseconds);
    constexpr u64 kHole = 0xA0000000ull;
    EbmlWriteId(&f.w, 0xEC);
    EbmlWriteBigEndian(&f.w, 0x0100000000000000ull | kHole, 8);
    ASSERT_EQ(fseek(f.w.file, long(kHole), SEEK_CUR), 0);
    WriteWebmBlock(&f.w, Packet(frame, 16, false), kMilliseconds);
    WriteWebmBlock(&f.w, Packet(frame, 33, true), kMilliseconds);
    WriteWebmFooter(&f.w, 7);
    const i64 size = ftell(f.w.file);
    f.Close();
    ASSERT_GT(size, i64(1) << 31);

    const SParsedWebm p = ParseWebm(f.path);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.segmentSize, u64(size - kSegmentData));
    ASSERT_EQ(p.clusters.size(), 2u);
    EXPECT_GT(p.clusters[1].position, u64(1) << 31);
    ASSERT_EQ(p.cues.size(), 2u);
    EXPECT_EQ(p.cues[1].clusterPosition + kSegmentData, p.clusters[1].position);
    ASSERT_EQ(p.seeks.size(), 3u);
    EXPECT_EQ(p.seeks[1].position + kSegmentData, p.cuesPosition);
    EXPECT_GT(p.cuesPosition, u64(1) << 31);
    EXPECT_EQ(p.trackUid, 7u);
    ASSERT_EQ(p.blocks.size(), 3u);
    EXPECT_EQ(p.BlockTime(2), 33);
}

TEST(WebmWriter, TheTrackHashMatchesASecondImplementation) {
    std::mt19937 random(12345);
    std::vector<std::vector<u8>> inputs = {{}, {0x01}, {0x01, 0x02}, {0x01, 0x02, 0x03}, {1, 2, 3, 4}, {1, 2, 3, 4, 5}};
    for (size_t n : {7, 8, 9, 63, 64, 65, 1000, 4099}) {
        std::vector<u8> bytes(n);
        for (u8& x : bytes) x = u8(random());
        inputs.push_back(bytes);
    }
    for (u32 start : {0u, 1u, 0x9747B28Cu, 0xFFFFFFFFu})
        for (const auto& in : inputs)
            EXPECT_EQ(MurmurHash2(in.data(), in.size(), start), ReferenceMurmur2(in, start))
                << "size " << in.size() << " start " << start;
    // The track UID chains the packets: each hash starts from the previous one.
    u32 chained = 0, reference = 0;
    for (const auto& in : inputs) {
        chained = MurmurHash2(in.data(), in.size(), chained);
        reference = ReferenceMurmur2(in, reference);
    }
    EXPECT_EQ(chained, reference);
    EXPECT_NE(chained, 0u);
}
