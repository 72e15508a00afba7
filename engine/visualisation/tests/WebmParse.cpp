/*
 * Turns a WebM file into a plain SParsedWebm that tests can compare field by field. ParseWebm
 * feeds the file to libwebm's parser, which calls back into a Collector as it meets each element,
 * and the Collector writes straight into the caller's result. The callbacks depend on file order:
 * a block belongs to the cluster opened last, and frame bytes go to the block opened last. Values
 * gathered before a parse error stay in the result, so `status` has to be checked first.
 */
#include "WebmParse.h"

#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

#include <cstdio>

namespace {

class Collector : public webm::Callback {
public:
    Collector(SParsedWebm* out, bool frames) : out(out), frames(frames) {}

    // Notes file positions here because the callbacks for parsed elements below do not store them.
    // If an element occurs twice, the later position wins. Asking for kRead makes the parser go
    // into the element instead of skipping it.
    webm::Status OnElementBegin(const webm::ElementMetadata& m, webm::Action* action) override {
        if (m.id == webm::Id::kInfo) out->infoPosition = m.position;
        if (m.id == webm::Id::kTracks) out->tracksPosition = m.position;
        if (m.id == webm::Id::kCues) {
            out->cuesPosition = m.position;
            out->cuesSeen = true;
        }
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnEbml(const webm::ElementMetadata&, const webm::Ebml& ebml) override {
        out->docType = ebml.doc_type.value();
        out->docTypeVersion = ebml.doc_type_version.value();
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnSegmentBegin(const webm::ElementMetadata& m, webm::Action* action) override {
        out->segmentPosition = m.position;
        // The body starts after the id and size fields: a Segment at 43 with a 12-byte header has
        // its data at 55.
        out->segmentDataPosition = m.position + m.header_size;
        out->segmentSize = m.size;
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnSeek(const webm::ElementMetadata&, const webm::Seek& seek) override {
        out->seeks.push_back({u32(seek.id.value()), seek.position.value()});
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
        out->timecodeScale = info.timecode_scale.value();
        // -1 marks a file without a Duration, which a stored 0 could not be told apart from.
        out->duration = info.duration.is_present() ? info.duration.value() : -1;
        out->muxingApp = info.muxing_app.value();
        out->writingApp = info.writing_app.value();
        return webm::Status(webm::Status::kOkCompleted);
    }
    // Keeps a single track: a second entry would overwrite the first.
    webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
        out->trackNumber = t.track_number.value();
        out->trackUid = t.track_uid.value();
        out->trackType = u64(t.track_type.value());
        out->codecId = t.codec_id.value();
        out->pixelWidth = t.video.value().pixel_width.value();
        out->pixelHeight = t.video.value().pixel_height.value();
        out->frameRate = t.video.value().frame_rate.value();
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnClusterBegin(const webm::ElementMetadata& m, const webm::Cluster& c, webm::Action* action) override {
        out->clusters.push_back({m.position, c.timecode.value(), m.size});
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& b,
                                    webm::Action* action) override {
        // The index refers to the newest cluster, so OnClusterBegin must have run before. The data
        // starts empty and is filled by OnFrame.
        out->blocks.push_back({u64(out->clusters.size() - 1), b.timecode, b.is_key_frame, b.is_visible, b.track_number, {}});
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnFrame(const webm::FrameMetadata& m, webm::Reader* reader, std::uint64_t* remaining) override {
        // The frame's bytes have to be consumed even when they are not wanted, so that the parser
        // can go on behind them.
        if (!frames || out->blocks.empty()) return Skip(reader, remaining);
        std::vector<u8>& data = out->blocks.back().data;
        while (*remaining > 0) {
            u8 buffer[65536];
            std::uint64_t got = 0;
            // Reads at most 64 KiB at a time: a frame of 100,000 bytes takes a read of 65,536 and
            // one of 34,464 if the reader delivers in full.
            const size_t want = size_t(*remaining < sizeof buffer ? *remaining : sizeof buffer);
            const webm::Status status = reader->Read(want, buffer, &got);
            data.insert(data.end(), buffer, buffer + got);
            *remaining -= got;
            // A partial read that made progress continues the loop. A read without bytes or with
            // an error hands its status to the parser, and the bytes received so far are kept.
            if (got == 0 || (!status.completed_ok() && status.code != webm::Status::kOkPartial)) return status;
        }
        return webm::Status(webm::Status::kOkCompleted);
    }
    // Adds one entry per track position, so a cue point that names two tracks yields two cues with
    // the same time.
    webm::Status OnCuePoint(const webm::ElementMetadata&, const webm::CuePoint& cue) override {
        for (const auto& p : cue.cue_track_positions)
            out->cues.push_back({cue.time.value(), p.value().track.value(), p.value().cluster_position.value()});
        return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnSegmentEnd(const webm::ElementMetadata&) override {
        out->segmentEnded = true;
        return webm::Status(webm::Status::kOkCompleted);
    }

private:
    // Not owned; ParseWebm's local result outlives the collector's use of it.
    SParsedWebm* out;
    bool frames;
};

}  // namespace

SParsedWebm ParseWebm(const std::string& path, bool frames) {
    SParsedWebm result;
    FILE* file = fopen(path.c_str(), "rb");
    // A file that cannot be opened leaves the status at -1, which differs from the 0 of a
    // completed parse.
    if (!file) return result;
    // The reader takes ownership of the file and closes it when it is destroyed.
    webm::FileReader reader(file);
    Collector collector(&result, frames);
    webm::WebmParser parser;
    result.status = int(parser.Feed(&collector, &reader).code);
    return result;
}
