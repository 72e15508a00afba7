// tktool: the toolkit's files from the command line, for the cross-checks with independent
// readers and writers.
//
//   tktool convert IN OUT            load a tract file, save it in the format OUT names
//   tktool sets OUT IN...            save each IN as one set of a cluster file
//   tktool ends IN OUT               export the end points
//   tktool transform IN OUT m0..m11  export the tracts mapped through a 3 x 4 transform
//   tktool density IN OUT            the tract density image
//   tktool dump IN                   print the tracts ("%.9g" values, one tract a line) and labels
//   tktool region OUT [x,y,z ...] [--sphere CX CY CZ R]
//                                    save a region of the listed voxels (and a ball); prints its
//                                    point count
//   tktool readregion IN             load a region file onto the grid; prints its points, "x y z"
//                                    a line
//   tktool database TEMPLATE OUT SUBJECT...
//                                    build a connectometry database of the subject files on the
//                                    template and save it (OUT.gz); prints the subject count
//   tktool track FIB OUT.trk OUT.nii [OUT.txt] [TRACKING OPTIONS ...]
//                                    one tracking run on a fibre volume (--fiber_count=200 and
//                                    --thread_count=4 unless given), its tracts saved as a track
//                                    file and as their density image (and in voxel coordinates)
// Options anywhere: --dim W H D (default 10 10 10), --voxel X Y Z (default 1 1 1), --refine, --ends,
// --trans m0 .. m15 (the fibre volume's voxel-to-world transform, row order; none by default).
// Every number is read whole and checked. Exit status 0 on success, 1 when an operation failed (its
// file and the reason on standard error), 2 for a wrong command line.
#include "Connectometry.h"
#include "TrackingRegion.h"
#include "TractSet.h"
#include "tracker/TrackFibers.h"
#include "tracker/TrackingContext.h"
#include "tools/CommandNumbers.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace tractkit;

namespace {

struct Options {
    VolumeGeometry geometry{10, 10, 10};
    float voxel[3] = {1, 1, 1};
    bool refine = false;
    bool ends = false;
    std::vector<int> sphere;
    std::vector<float> transform;
    std::vector<std::string> args;
};

using tracking_tools::NumberRange;

bool Fail(const std::string& why) {
    fprintf(stderr, "tktool: %s\n", why.c_str());
    return false;
}

bool ReadFloat(const std::string& option, const char* text, NumberRange range, float& v) {
    double d = 0;
    std::string why;
    if (!tracking_tools::ReadNumber(option, text, range, d, why))
        return Fail(why);
    v = float(d);
    return true;
}

bool ReadInt(const std::string& option, const char* text, long long low, long long high, int& v) {
    long long n = 0;
    std::string why;
    if (!tracking_tools::ReadWholeNumber(option, text, low, high, n, why))
        return Fail(why);
    v = int(n);
    return true;
}

constexpr NumberRange kAnyFloat = {-3.0e38, 3.0e38};

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto values = [&](int n) {
            if (i + n < argc)
                return true;
            return Fail(a + " takes " + std::to_string(n) + " values");
        };
        if (a == "--dim") {
            int d[3];
            if (!values(3))
                return false;
            for (int k = 0; k < 3; ++k)
                if (!ReadInt(a, argv[i + 1 + k], 1, 32767, d[k]))
                    return false;
            o.geometry = VolumeGeometry(d[0], d[1], d[2]);
            i += 3;
        } else if (a == "--voxel") {
            if (!values(3))
                return false;
            for (int k = 0; k < 3; ++k)
                if (!ReadFloat(a, argv[i + 1 + k], {0.0, 1.0e6, false}, o.voxel[k]))
                    return false;
            i += 3;
        } else if (a == "--sphere") {
            if (!values(4))
                return false;
            for (int k = 1; k <= 4; ++k) {
                int v = 0;
                if (!ReadInt(a, argv[i + k], k == 4 ? 0 : -32768, 32767, v))
                    return false;
                o.sphere.push_back(v);
            }
            i += 4;
        } else if (a == "--trans") {
            if (!values(16))
                return false;
            o.transform.resize(16);
            for (int k = 0; k < 16; ++k)
                if (!ReadFloat(a, argv[i + 1 + k], kAnyFloat, o.transform[size_t(k)]))
                    return false;
            i += 16;
        } else if (a == "--refine") {
            o.refine = true;
        } else if (a == "--ends") {
            o.ends = true;
        } else {
            o.args.push_back(a);
        }
    }
    return !o.args.empty();
}

std::unique_ptr<TractSet> Load(const Options& o, const std::string& name) {
    auto s = std::make_unique<TractSet>(o.geometry, o.voxel);
    s->voxelToWorld = o.transform;
    std::string why;
    if (!s->LoadFromFile(name, false, &why)) {
        fprintf(stderr, "tktool: cannot load %s: %s\n", name.c_str(), why.c_str());
        return nullptr;
    }
    return s;
}

int Result(bool ok, const std::string& what, const std::string& file) {
    if (!ok)
        fprintf(stderr, "tktool: %s: %s failed (the file could not be written, or its name has no kind to write)\n",
                file.c_str(), what.c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        fprintf(stderr, "usage: tktool convert|sets|ends|transform|density|dump|region|readregion|database|track ... "
                        "(see the source)\n");
        return 2;
    }
    const std::string cmd = o.args[0];
    const std::vector<std::string> a(o.args.begin() + 1, o.args.end());
    if (cmd == "convert" && a.size() == 2) {
        auto s = Load(o, a[0]);
        return s ? Result(s->SaveToFile(a[1]), "save", a[1]) : 1;
    }
    if (cmd == "sets" && a.size() >= 2) {
        std::vector<std::unique_ptr<TractSet>> sets;
        std::vector<const TractSet*> list;
        for (size_t i = 1; i < a.size(); ++i) {
            sets.push_back(Load(o, a[i]));
            if (!sets.back())
                return 1;
            list.push_back(sets.back().get());
        }
        return Result(SaveTractSets(a[0], list), "save", a[0]);
    }
    if (cmd == "ends" && a.size() == 2) {
        auto s = Load(o, a[0]);
        return s ? Result(s->SaveEndPoints(a[1]), "export", a[1]) : 1;
    }
    if (cmd == "transform" && a.size() == 14) {
        float m[12];
        for (int k = 0; k < 12; ++k)
            if (!ReadFloat("transform m" + std::to_string(k), a[2 + k].c_str(), kAnyFloat, m[k]))
                return 2;
        auto s = Load(o, a[0]);
        return s ? Result(s->SaveTransformed(a[1], m, o.ends), "export", a[1]) : 1;
    }
    if (cmd == "density" && a.size() == 2) {
        auto s = Load(o, a[0]);
        return s ? Result(s->SaveDensityImage(a[1], o.refine, o.ends), "density", a[1]) : 1;
    }
    if (cmd == "dump" && a.size() == 1) {
        auto s = Load(o, a[0]);
        if (!s)
            return 1;
        for (const Tract& t : s->tracts) {
            for (float v : t)
                printf("%.9g ", double(v));
            printf("\n");
        }
        printf("labels:");
        for (uint32_t l : s->clusterLabels)
            printf(" %d", int32_t(l));
        printf("\n");
        return 0;
    }
    if (cmd == "region" && !a.empty()) {
        tractkit::TrackingRegion r(o.geometry, o.voxel);
        std::vector<VoxelPoint> list;
        for (size_t i = 1; i < a.size(); ++i) {
            std::vector<long long> c;
            std::string why;
            if (!tracking_tools::ReadWholeNumberList("a voxel", a[i].c_str(), -32768, 32767, c, why) || c.size() != 3) {
                Fail(why.empty() ? "a voxel takes x,y,z, not \"" + a[i] + "\"" : why);
                return 2;
            }
            list.push_back({int16_t(c[0]), int16_t(c[1]), int16_t(c[2])});
        }
        if (o.sphere.size() == 4) {
            const int cx = o.sphere[0], cy = o.sphere[1], cz = o.sphere[2], rr = o.sphere[3] * o.sphere[3];
            for (int z = 0; z < o.geometry.depth; ++z)
                for (int y = 0; y < o.geometry.height; ++y)
                    for (int x = 0; x < o.geometry.width; ++x)
                        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= rr)
                            list.push_back({int16_t(x), int16_t(y), int16_t(z)});
        }
        r.AddPoints(list, false);
        printf("%zu\n", r.points.size());
        std::vector<float> rows;
        if (!o.transform.empty())
            rows.assign(o.transform.begin(), o.transform.begin() + 12);
        return Result(r.SaveToFile(a[0], rows), "region save", a[0]);
    }
    if (cmd == "readregion" && a.size() == 1) {
        ::TrackingRegion r(o.geometry, o.voxel);
        if (!r.LoadFromFile(a[0], o.transform)) {
            fprintf(stderr, "tktool: %s: %s\n", a[0].c_str(), r.GetErrorText().c_str());
            return 1;
        }
        for (const std::string& note : r.GetNotes())
            fprintf(stderr, "tktool: %s: note: %s\n", a[0].c_str(), note.c_str());
        for (const VoxelPoint& p : r.points)
            printf("%d %d %d\n", p.x, p.y, p.z);
        return 0;
    }
    if (cmd == "database" && a.size() >= 2) {
        FibVolume volume;
        if (!volume.LoadFromFile(a[0])) {
            fprintf(stderr, "tktool: %s: %s\n", a[0].c_str(), volume.error.c_str());
            return 1;
        }
        tractkit::SubjectDatabase db;
        db.AttachFibVolume(volume);
        const std::vector<std::string> files(a.begin() + 2, a.end());
        if (!db.BuildFromSubjectFiles(files, files)) {
            fprintf(stderr, "tktool: %s\n", db.errorText.c_str());
            return 1;
        }
        printf("%u\n", db.subjectCount);
        return Result(db.SaveToFile(a[1]), "database save", a[1]);
    }
    if (cmd == "track" && a.size() >= 3) {
        std::vector<std::string> words = {"trk", "--silent=1", "--source=" + a[0]};
        bool count = false, threads = false;
        const bool text = a.size() > 3 && a[3].rfind("--", 0) != 0;
        for (size_t i = text ? 4 : 3; i < a.size(); ++i) {
            words.push_back(a[i]);
            count = count || a[i].rfind("--fiber_count=", 0) == 0;
            threads = threads || a[i].rfind("--thread_count=", 0) == 0;
        }
        if (!count)
            words.push_back("--fiber_count=200");
        if (!threads)
            words.push_back("--thread_count=4");
        std::vector<char*> argv2;
        for (std::string& w : words)
            argv2.push_back(w.data());
        void* reserved[2] = {};
        uint32_t progress = 0;
        TrackingContext* context = nullptr;
        TractList* found = nullptr;
        const int result = TrackFibers(&reserved[0], &reserved[1], &context, &progress, &found, int(argv2.size()),
                                       argv2.data());
        if (!result || !context) {
            fprintf(stderr, "tktool: no tracts from %s\n", a[0].c_str());
            if (context)
                destroy_tracking_context(context);
            return 1;
        }
        TractSet set(context->geometry, context->voxelSize);
        set.voxelToWorld = context->voxelToWorld;
        set.tracts = context->tracts;
        destroy_tracking_context(context);
        printf("%zu\n", set.tracts.size());
        return Result(set.SaveToFile(a[1]) && set.SaveDensityImage(a[2], o.refine, o.ends) &&
                          (!text || set.SaveToFile(a[3])),
                      "track save", a[1]);
    }
    fprintf(stderr, "tktool: unknown command or wrong argument count: %s\n", cmd.c_str());
    return 2;
}
