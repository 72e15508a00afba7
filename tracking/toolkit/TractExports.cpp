// Exports: the tracts' end points (text or MAT "end_points") and tracts mapped through an affine
// transform into any tract format.
#include "io/MatReader.h"
#include "TextIo.h"
#include "TractSet.h"

namespace tractkit {

// Writes the first and last point of each tract, six floats per tract. The name is searched for
// both extensions, so one containing both writes both formats to that same name, and one
// containing neither returns false.
bool TractSet::SaveEndPoints(const std::string& name) const {
    std::vector<float> ends;
    ends.reserve(tracts.size() * 6);
    for (const Tract& t : tracts) {
        // A tract without points has no end points.
        if (t.size() < 3)
            continue;
        // Start of the last whole point: 7 floats hold two points, so it is float 3 and the stray
        // value is ignored.
        const size_t last = (t.size() / 3 - 1) * 3;
        ends.insert(ends.end(), t.begin(), t.begin() + 3);
        ends.insert(ends.end(), t.begin() + ptrdiff_t(last), t.begin() + ptrdiff_t(last) + 3);
    }
    bool ok = true;
    bool chosen = false;
    if (name.find(".txt") != std::string::npos) {
        chosen = true;
        CheckedFile out;
        if (out.Open(name)) {
            for (float v : ends)
                out.Float(v);
            ok = out.Close() && ok;
        } else {
            ok = false;
        }
    }
    if (name.find(".mat") != std::string::npos) {
        chosen = true;
        MatReader writer;
        if (writer.OpenForWrite(name, false)) {
            // Two columns of three rows per tract, first point then last.
            writer.WriteMatrix("end_points", ends.data(), 3, int32_t(ends.size() / 3));
            ok = writer.CloseOutput() && ok;
        } else {
            ok = false;
        }
    }
    return chosen && ok;
}

// Maps the tracts in place so that the ordinary writers can be reused, then puts the originals
// back.
bool TractSet::SaveTransformed(const std::string& name, const float m[12], bool endPointsOnly) {
    TractList kept = tracts;
    for (Tract& t : tracts) {
        for (size_t k = 0; k + 3 <= t.size(); k += 3) {
            // Copied first, because each output row needs all three old coordinates.
            const float x = t[k], y = t[k + 1], z = t[k + 2];
            t[k] = m[0] * x + m[1] * y + m[2] * z + m[3];
            t[k + 1] = m[4] * x + m[5] * y + m[6] * z + m[7];
            t[k + 2] = m[8] * x + m[9] * y + m[10] * z + m[11];
        }
    }
    const bool ok = endPointsOnly ? SaveEndPoints(name) : SaveToFile(name);
    // Runs whether or not the save succeeded.
    tracts.swap(kept);
    return ok;
}

}  // namespace tractkit
