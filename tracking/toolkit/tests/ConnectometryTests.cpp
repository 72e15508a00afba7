// Connectometry: the Otsu threshold, the subject database (error texts, reading rules, save and
// reload), the mappings' worked numbers, length distributions and the false discovery rate, and the
// planted trend found by mapping tractography on generated files. A straight-line tracer stands in
// for the fibre tracker.
#include "Connectometry.h"
#include "ConnectometrySynth.h"
#include "ToolkitTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace tractkit;
using namespace tktest;

namespace {

using tractkit::SubjectDatabase;

// A stand-in tracker: from every start point it follows slot 0 of the field (both ways, a voxel a
// step) while the anisotropy stays above the threshold; each start point gives its tract until
// the requested count is reached.
MappingTracker StraightTracer(std::vector<MappingTrackingRequest>* seen = nullptr) {
    return [seen](const MappingTrackingRequest& r, TractList& out) {
        if (seen)
            seen->push_back(r);
        const DirectionField& f = *r.field;
        VolumeGeometry g = f.geometry;
        auto above = [&](int64_t x, int64_t y, int64_t z) {
            return g.Contains(x, y, z) && f.Anisotropy(0, uint32_t(g.Index(x, y, z))) > f.faThreshold;
        };
        TractList one;
        for (const VoxelPoint& p : r.startPoints) {
            const float* d = f.FindDirection(0, uint32_t(g.Index(p.x, p.y, p.z)));
            if (!d)
                continue;
            const int dx = int(std::lround(d[0])), dy = int(std::lround(d[1])), dz = int(std::lround(d[2]));
            int64_t bx = p.x, by = p.y, bz = p.z;
            while (above(bx - dx, by - dy, bz - dz) && (dx || dy || dz)) {
                bx -= dx;
                by -= dy;
                bz -= dz;
            }
            Tract t;
            for (int64_t x = bx, y = by, z = bz; above(x, y, z); x += dx, y += dy, z += dz) {
                t.insert(t.end(), {float(x), float(y), float(z)});
                if (!dx && !dy && !dz)
                    break;
            }
            if (t.size() >= r.minLength && t.size() <= r.maxLength)
                one.push_back(t);
        }
        for (uint32_t k = 0; !one.empty() && out.size() < r.count; ++k)
            out.push_back(one[k % one.size()]);
    };
}

// A template of 4 × 1 × 1 voxels (six ODF vertices: the axes and their opposites) and subject data
// set directly: fibreCount slots, M = the mask voxels.
struct SmallDatabase {
    MemoryFib fib;
    FibVolume& v = fib.v;
    SubjectDatabase db;
    SmallDatabase(std::vector<std::vector<float>> fa, std::vector<std::vector<float>> subjects,
                  std::vector<std::vector<int16_t>> index = {}) {
        fib.SetGrid(VolumeGeometry(int32_t(fa[0].size()), 1, 1));
        fib.SetAxisDirections();
        if (index.empty())
            index.assign(fa.size(), std::vector<int16_t>(fa[0].size(), 0));
        for (size_t f = 0; f < index.size(); ++f)
            for (auto& i : index[f])
                i = i == 0 ? int16_t(f) : i;
        fib.SetFibres(fa, index);
        db.AttachFibVolume(v);
        db.faThreshold = 0;
        db.subjectCount = uint32_t(subjects.size());
        db.ownedSubjectData = subjects;
        for (auto& s : db.ownedSubjectData)
            db.subjectData.push_back(s.data());
        db.subjectNames.assign(subjects.size(), "");
        db.r2Values.assign(subjects.size(), 0);
    }
};

TEST(Database, ThresholdFromTheFirstAnisotropyImage) {
    // 0.6 times the Otsu threshold of FA0: 0.49609375 for the values 0, 0.5 and 1.
    SmallDatabase s({{0, 0.5f, 1}}, {});
    s.db.AttachFibVolume(s.v);
    EXPECT_EQ(s.db.faThreshold, float(0.6 * 0.49609375));
    EXPECT_EQ(s.db.maskVoxels, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(s.db.maskIndex, (std::vector<uint32_t>{0, 0, 1}));
    EXPECT_EQ(s.db.halfVertexCount, 3u);
}

TEST(LengthDistributions, CountNormaliseTail) {
    std::vector<int32_t> h(200, 0);
    CountTractLengths({Tract(6), Tract(750), Tract(3), {}}, h);
    EXPECT_EQ(h[1], 1);    // 2 points: bin 1
    EXPECT_EQ(h[199], 1);  // 250 points: the last bin
    EXPECT_EQ(h[0], 1);
    std::vector<int32_t> none;
    CountTractLengths({Tract(6)}, none);
    EXPECT_TRUE(none.empty());

    std::vector<float> d;
    NormalizeLengthHistogram({1, 1, 2}, d);
    EXPECT_EQ(d, (std::vector<float>{0.25f, 0.25f, 0.5f}));
    ToTailDistribution(d);
    EXPECT_EQ(d, (std::vector<float>{1, 0.75f, 0.5f}));
    NormalizeLengthHistogram({0, 0}, d);  // no count: zeros, no division by 0
    EXPECT_EQ(d, (std::vector<float>{0, 0}));
    std::vector<float> rounding = {0.7f, 0.2f, 0.1f, 0.0000001f, 0.3f};
    ToTailDistribution(rounding);
    for (float v : rounding)
        EXPECT_GE(v, 0.0f);
    EXPECT_EQ(rounding.back(), 0.0f);
}

TEST(Mappings, PercentileRule) {
    // Subject 0 against the four others at voxel 0; later voxels hold other cases.
    SmallDatabase s({{1, 1, 1, 1}}, {{5, 5, 0, 1}, {1, 1, 1, 2}, {2, 9, 2, 3}, {8, 6, 3, 4}, {7, 7, 4, 5}});
    ConnectometryMapping m;
    s.db.ComputeLeaveOneOutMapping(0, m);
    ASSERT_EQ(m.greaterImages.size(), 1u);
    EXPECT_EQ(m.greaterImages[0][0], 0.0f);  // 2 of 4 below: not above 4 / 2
    EXPECT_EQ(m.lesserImages[0][0], 0.0f);
    EXPECT_FLOAT_EQ(m.greaterImages[0][1], 0.0f);
    EXPECT_EQ(m.greaterImages[0][2], 0.0f);  // a value of 0 is no entry
    EXPECT_FLOAT_EQ(m.lesserImages[0][3], 4.0f / 5);  // all four above
    s.db.ComputeLeaveOneOutMapping(4, m);
    EXPECT_FLOAT_EQ(m.greaterImages[0][0], 3.0f / 5);  // 3 of 4 below
    EXPECT_FLOAT_EQ(m.greaterImages[0][3], 4.0f / 5);
    EXPECT_EQ(m.greaterDirIndex[0][0], 0);
}

TEST(Mappings, SlotPacking) {
    // Three template slots at one voxel; only slot 2's value stands out: its entry goes to mapping
    // slot 0 with slot 2's direction index. A slot at or below the threshold ends the walk there.
    SmallDatabase s({{1, 1}, {1, 0.1f}, {1, 1}},
                    {{5, 1, 9, 1, 1, 5}, {5, 1, 1, 1, 1, 1}, {5, 1, 1, 1, 1, 1}, {5, 1, 1, 1, 1, 1}},
                    {{0, 0}, {1, 1}, {5, 5}});
    s.db.faThreshold = 0.5f;
    ConnectometryMapping m;
    s.db.ComputeLeaveOneOutMapping(0, m);
    ASSERT_EQ(m.greaterImages.size(), 3u);
    // Voxel 0: slot 0 value 5 ties every other (none below), slot 1 value 9 is above all.
    EXPECT_FLOAT_EQ(m.greaterImages[0][0], 3.0f / 4);
    EXPECT_EQ(m.greaterDirIndex[0][0], 1);
    EXPECT_EQ(m.greaterImages[1][0], 0.0f);
    // Voxel 1: slot 1 is not above the threshold, so slot 2's 5 is never looked at.
    EXPECT_EQ(m.greaterImages[0][1], 0.0f);
    SmallDatabase t({{1}, {1}, {1}}, {{1, 1, 8}, {1, 1, 2}, {1, 1, 2}, {1, 1, 2}}, {{0}, {1}, {5}});
    t.db.ComputeLeaveOneOutMapping(0, m);
    EXPECT_FLOAT_EQ(m.greaterImages[0][0], 3.0f / 4);
    EXPECT_EQ(m.greaterDirIndex[0][0], 5);
}

TEST(Mappings, TrendNumbers) {
    SmallDatabase s({{1, 1, 1}}, {{1, 3, 2}, {2, 2, 2}, {3, 1, 0}});
    EXPECT_NEAR(s.db.ComputeTrendSigma({1, 2, 3}), std::sqrt(3.0 * 2 * 11 / 18), 1e-12);
    ConnectometryMapping m;
    ASSERT_TRUE(s.db.ComputeTrendMapping(1.0f, {0, 1, 2}, m));
    // Voxel 0 rises: S = 3, S' = 2, z = 2.
    EXPECT_NEAR(m.greaterImages[0][0], 1 - 0.5 * std::erfc(2 / std::sqrt(2.0)), 1e-6);
    EXPECT_NEAR(m.lesserImages[0][1], 1 - 0.5 * std::erfc(2 / std::sqrt(2.0)), 1e-6);
    EXPECT_EQ(m.greaterImages[0][2], 0.0f);  // one subject's 0 removes the element
    EXPECT_EQ(m.lesserImages[0][2], 0.0f);

    SmallDatabase two({{1, 1}}, {{1, 2}, {2, 1}});
    ASSERT_TRUE(two.db.ComputeTrendMapping(1.0f, {0, 1}, m));
    EXPECT_EQ(m.greaterImages[0][0], 0.5f);  // S = 1: z = 0
    EXPECT_EQ(m.lesserImages[0][1], 0.5f);   // S = -1

    std::vector<float> ten(10);
    for (int i = 0; i < 10; ++i)
        ten[size_t(i)] = float(i);
    SmallDatabase big({{1}}, std::vector<std::vector<float>>(10, {1}));
    EXPECT_NEAR(big.db.ComputeTrendSigma(ten), std::sqrt(125.0), 1e-12);
    EXPECT_NEAR(big.db.ComputeTrendSigma({1, 1, 2, 3, 4, 5, 6, 7, 8, 9}), std::sqrt((2250.0 - 18) / 18), 1e-12);

    // All subjects share one covariate value: sigma 0 is refused, not handed to the distribution.
    EXPECT_EQ(big.db.ComputeTrendSigma(std::vector<float>(10, 3)), 0.0);
    EXPECT_FALSE(big.db.ComputeCovariateTrendMapping(std::vector<float>(10, 3), m));
    EXPECT_FALSE(big.db.ComputeTrendMapping(0.0f, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, m));
    EXPECT_FALSE(big.db.ComputeTrendMapping(1.0f, {0, 1}, m));     // not one entry per subject
    EXPECT_FALSE(big.db.ComputeCovariateTrendMapping({1, 2}, m));
    ASSERT_EQ(m.greaterImages.size(), 1u);  // still a mapping of the template, empty
    EXPECT_EQ(m.greaterImages[0][0], 0.0f);
}

TEST(Mappings, PublishTwiceKeepsOneEntryEach) {
    SmallDatabase s({{1}}, {{1}});
    ConnectometryMapping a, b;
    a.Allocate(s.v);
    b.Allocate(s.v);
    a.PublishToFibVolume(s.v);
    b.PublishToFibVolume(s.v);
    ASSERT_EQ(s.v.fib.indexNames.size(), 2u);
    EXPECT_EQ(s.v.fib.indexNames[0], "greater mapping");
    EXPECT_EQ(s.v.fib.nameImages[1][0], b.lesserImagePtrs[0]);
    // The volume's index selection picks a published mapping like any index of the file.
    ASSERT_TRUE(s.v.SelectIndex("lesser mapping"));
    EXPECT_EQ(s.v.fib.faImages[0], b.lesserImagePtrs[0]);
    EXPECT_EQ(s.v.fib.indexImages[0], b.lesserDirIndexPtrs[0]);
}

TEST(Database, AccessAndBounds) {
    SmallDatabase s({{1, 0, 1}, {1, 0, 0}}, {{1, 2, 3, 4}, {5, 6, 7, 8}});
    std::vector<float> out = {9};
    s.db.GetSubjectValues(2, 0, out);
    EXPECT_EQ(out, (std::vector<float>{2, 6}));
    s.db.GetSubjectValues(0, 1, out);
    EXPECT_EQ(out, (std::vector<float>{3, 7}));
    s.db.GetSubjectValues(1, 0, out);  // outside the mask
    EXPECT_TRUE(out.empty());
    s.db.GetSubjectValues(0, 2, out);  // a slot beyond the fibre count
    EXPECT_TRUE(out.empty());
    s.db.GetSubjectValues(3, 0, out);
    EXPECT_TRUE(out.empty());
    SliceImage slice;
    s.db.GetSubjectSlice(1, 0, slice);
    EXPECT_EQ(slice.values, (std::vector<float>{5, 0, 6}));
    s.db.GetSubjectSlice(2, 0, slice);
    EXPECT_EQ(slice.values, (std::vector<float>{0, 0, 0}));
}

// Subject files made record by record for the error texts and reading rules.
struct SubjectFiles {
    ScratchDir tmp;
    std::vector<float> vertices = {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 0, -1, 0, 0, 0, -1};
    std::string Write(const std::string& name, const MatBytes& m) {
        const std::string path = tmp / name;
        WriteBytes(path, m.bytes.data(), m.bytes.size());
        return path;
    }
};

TEST(Database, ErrorTexts) {
    SmallDatabase s({{1, 1, 0, 1}}, {});
    SubjectFiles f;
    const std::vector<float> fa = {1, 1, 0, 1};
    const std::vector<float> odf = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto good = [&] { return MatBytes().Record<float>(10, 3, 6, "odf_vertices", f.vertices); };
    std::vector<float> off = f.vertices;
    off[17] = std::nextafter(off[17], 0.0f);  // the last vertex differs in its last bit
    struct Case {
        const char* what;
        std::string file;
        std::string build;
        std::string individual;
    };
    const std::vector<Case> cases = {
        {"no vertices", f.Write("a.mat", MatBytes().Record<float>(10, 1, 4, "fa0", fa)),
         "Invalid subject data format in ", "Inconsistent ODF dimension"},
        {"a vertex differs in its last bit", f.Write("b.mat", MatBytes().Record<float>(10, 3, 6, "odf_vertices", off)),
         "Inconsistent ODF dimension in ", "Inconsistent ODF dimension"},
        {"another vertex count",
         f.Write("c.mat", MatBytes().Record<float>(10, 3, 5, "odf_vertices",
                                                   std::vector<float>(f.vertices.begin(), f.vertices.end() - 3))),
         "Inconsistent ODF dimension in ", "Inconsistent ODF dimension"},
        {"no fa0", f.Write("d.mat", good().Record<float>(10, 3, 3, "odf0", odf)),
         "Inconsistent fa number in subject fib file", "Inconsistent fa number in subject fib file"},
        {"no ODF block", f.Write("e.mat", good().Record<float>(10, 1, 4, "fa0", fa)), "No ODF data in the subject file:",
         "No ODF data in the subject file:"},
        {"no file", f.tmp / "missing.mat", "failed to load subject data ", "fail to load the fib file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(s.db.BuildFromSubjectFiles({c.file}, {"x"}) == false);
        EXPECT_EQ(s.db.errorText, c.build + c.file);
        std::vector<float> values;
        EXPECT_FALSE(s.db.LoadIndividualValues(c.file, values));
        const bool named = c.individual.find("fa number") != std::string::npos ||
                           c.individual.find("No ODF") != std::string::npos;
        EXPECT_EQ(s.db.errorText, named ? c.individual + c.file : c.individual);
    }
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(f.tmp / "a.mat"));
    EXPECT_FALSE(s.db.CheckOdfVertices(r));
    EXPECT_EQ(s.db.errorText, "Invalid subject data format in ");

    // Blocks 0 and 2 without 1: block 0 only. Voxel 2 has no anisotropy: the ODFs go to 0, 1, 3.
    const std::string gap = f.Write("gap.mat", good()
                                                   .Record<float>(10, 1, 4, "fa0", fa)
                                                   .Record<float>(10, 3, 3, "odf0", {4, 1, 2, 7, 5, 6, 8, 2, 4})
                                                   .Record<float>(10, 3, 1, "odf2", {9, 9, 1}));
    ASSERT_TRUE(s.db.BuildFromSubjectFiles({gap}, {"g"})) << s.db.errorText;
    EXPECT_EQ(s.db.ownedSubjectData[0], (std::vector<float>{3, 2, 6}));  // odf[0] - low
    EXPECT_EQ(s.db.r2Values, (std::vector<float>{0}));
    ASSERT_TRUE(s.db.BuildFromSubjectFiles({}, {"a", "b"}));
    EXPECT_EQ(s.db.subjectCount, 0u);
    EXPECT_EQ(s.db.subjectNames, (std::vector<std::string>{}));
}

// A subject file whose blocks do not fit the template or hold values that are no numbers is refused
// with a line that says which block and why (and names the file), built or read as an individual.
TEST(Database, SubjectBlocksThatDisagreeAreRefused) {
    SmallDatabase s({{1, 1, 0, 1}}, {});
    SubjectFiles f;
    const std::vector<float> fa = {1, 1, 0, 1};
    const std::vector<float> odf = {4, 1, 2, 7, 5, 6, 8, 2, 4};
    auto with = [&](const std::vector<float>& faValues, uint32_t rows, uint32_t cols, const std::vector<float>& odfValues) {
        return MatBytes()
            .Record<float>(10, 3, 6, "odf_vertices", f.vertices)
            .Record<float>(10, 1, uint32_t(faValues.size()), "fa0", faValues)
            .Record<float>(10, rows, cols, "odf0", odfValues);
    };
    std::vector<float> nanOdf = odf, infFa = fa;
    nanOdf[4] = NAN;
    infFa[1] = INFINITY;
    const float nanR2 = NAN;
    struct Case {
        const char* what;
        MatBytes bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a row short", with(fa, 2, 4, std::vector<float>(odf.begin(), odf.begin() + 8)),
         "odf0 has 2 rows, but an ODF of the template has 3 values, in "},
        {"an ODF short of the subject's fa0", with(fa, 3, 2, std::vector<float>(odf.begin(), odf.begin() + 6)),
         "the ODF blocks hold 2 ODFs for the 3 voxels of the subject's fa0, in "},
        {"an ODF beyond it", with({1, 0, 0, 1}, 3, 3, odf), "the ODF blocks hold 3 ODFs for the 2 voxels of the subject's fa0, in "},
        {"a value that is not a number", with(fa, 3, 3, nanOdf), "odf0 holds a value that is not a finite number, in "},
        {"an infinite anisotropy", with(infFa, 3, 3, odf), "fa0 holds a value that is not a finite number, in "},
        {"an image of another size", with({1, 1, 0, 1, 0}, 3, 3, odf), "fa0 holds 5 values for the template's 4 voxels, in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = f.Write("bad.mat", c.bytes);
        EXPECT_FALSE(s.db.BuildFromSubjectFiles({file}, {"x"}));
        EXPECT_EQ(s.db.errorText, c.error + file);
        std::vector<float> values;
        EXPECT_FALSE(s.db.LoadIndividualValues(file, values));
        EXPECT_EQ(s.db.errorText, c.error + file);
    }
    const std::string r2 = f.Write("r2.mat", with(fa, 3, 3, odf).Record<float>(10, 1, 1, "R2", {nanR2}));
    EXPECT_FALSE(s.db.BuildFromSubjectFiles({r2}, {"x"}));
    EXPECT_EQ(s.db.errorText, "R2 is not a finite number in " + r2);
    const std::string fine = f.Write("fine.mat", with(fa, 3, 3, odf));
    EXPECT_TRUE(s.db.BuildFromSubjectFiles({fine}, {"x"})) << s.db.errorText;
}

TEST(Database, EmptyTemplateSlotStopsTheWalk) {
    // Slot 1 of the template is empty at voxel 0, slot 2 is not: voxel 0 gets slot 0 only.
    SmallDatabase s({{1, 1}, {0, 1}, {1, 1}}, {}, {{0, 0}, {1, 1}, {2, 2}});
    SubjectFiles f;
    const std::string file =
        f.Write("s.mat", MatBytes()
                             .Record<float>(10, 3, 6, "odf_vertices", f.vertices)
                             .Record<float>(10, 1, 2, "fa0", {1, 1})
                             .Record<float>(10, 1, 2, "fa1", {0, 1})
                             .Record<float>(10, 1, 2, "fa2", {1, 1})
                             .Record<float>(10, 3, 2, "odf0", {5, 6, 7, 1, 2, 3}));
    ASSERT_TRUE(s.db.BuildFromSubjectFiles({file}, {"s"}));
    // Layout f × M + m with M = 2: slot 0 (0, 0), slot 1 (0, 1), slot 2 (0, 2).
    EXPECT_EQ(s.db.ownedSubjectData[0], (std::vector<float>{0, 0, 0, 1, 0, 2}));
}

TEST(Connectometry, SaveAndReloadKeepExactlyTheSubjects) {
    ScratchDir tmp;
    ConnectometrySet set;
    ASSERT_TRUE(WriteConnectometrySet(tmp.Dir().string(), 3, 0.08f, 3, set));
    FibVolume first;
    ASSERT_TRUE(first.LoadFromFile(set.templateFile)) << first.error;
    SubjectDatabase db;
    db.AttachFibVolume(first);
    ASSERT_TRUE(db.BuildFromSubjectFiles(set.subjectFiles, set.subjectNames)) << db.errorText;
    {
        InDir here(tmp.Dir());
        ASSERT_TRUE(db.SaveToFile("three.fib"));
        EXPECT_TRUE(std::filesystem::exists("three.fib.gz"));
        ASSERT_TRUE(db.SaveToFile("again.gz"));
        EXPECT_TRUE(std::filesystem::exists("again.gz"));
    }
    FibVolume three;
    ASSERT_TRUE(three.LoadFromFile(tmp / "three.fib.gz"));
    ASSERT_TRUE(three.subjects);
    EXPECT_EQ(three.subjects->subjectCount, 3u);
    EXPECT_EQ(three.subjects->subjectNames, set.subjectNames);
    EXPECT_FLOAT_EQ(three.subjects->r2Values[2], 0.92f);

    // A database of two subjects on the three-subject file as its template: the reload must hold
    // those two, not the template's third.
    SubjectDatabase two;
    two.AttachFibVolume(three);
    ASSERT_TRUE(two.BuildFromSubjectFiles({set.subjectFiles[2], set.subjectFiles[0]}, {"late", "early"}));
    ASSERT_TRUE(two.SaveToFile(tmp / "two.fib"));
    FibVolume reloaded;
    ASSERT_TRUE(reloaded.LoadFromFile(tmp / "two.fib.gz"));
    ASSERT_TRUE(reloaded.subjects);
    const ::SubjectDatabase& r = *reloaded.subjects;
    EXPECT_EQ(r.subjectCount, 2u);
    EXPECT_EQ(r.subjectNames, (std::vector<std::string>{"late", "early"}));
    EXPECT_FLOAT_EQ(r.r2Values[0], 0.92f);
    const size_t n = r.fibreCount * r.maskVoxels.size();
    EXPECT_TRUE(std::equal(r.subjectData[1], r.subjectData[1] + n, db.subjectData[0]));
    EXPECT_EQ(reloaded.indexImages.back().name, "md");  // the template's own images stay

    EXPECT_FALSE(two.SaveToFile(tmp / "no-dir/x.fib"));
    SubjectDatabase detached;
    EXPECT_FALSE(detached.SaveToFile(tmp / "d.fib"));
    EXPECT_FALSE(detached.BuildFromSubjectFiles({}, {}));
}

// Eight generated subjects with a strong trend, their database and the covariate trend mapping,
// with a field on its greater lists at the threshold 0.99.
struct PlantedTrend {
    ScratchDir tmp;
    ConnectometrySet set;
    FibVolume volume;
    SubjectDatabase db;
    ConnectometryMapping m;
    DirectionField field;
    PlantedTrend() {
        EXPECT_TRUE(WriteConnectometrySet(tmp.Dir().string(), 8, 0.2f, 5, set));
        EXPECT_TRUE(volume.LoadFromFile(set.templateFile));
        db.AttachFibVolume(volume);
        EXPECT_TRUE(db.BuildFromSubjectFiles(set.subjectFiles, set.subjectNames));
        EXPECT_TRUE(db.ComputeCovariateTrendMapping(set.covariate, m));
        db.MakeMappingField(field, 0.99f);
        field.faImages = m.greaterImagePtrs;
        field.indexImages = m.greaterDirIndexPtrs;
    }
};

TEST(Connectometry, PlantedTrendIsFound) {
    PlantedTrend p;
    SubjectDatabase& db = p.db;
    const ConnectometrySet& set = p.set;
    const ScratchDir& tmp = p.tmp;
    DirectionField& field = p.field;
    std::vector<MappingTrackingRequest> requests;
    db.tracker = StraightTracer(&requests);
    TractList tracts;
    ASSERT_TRUE(db.TrackMapping(field, tracts));
    ASSERT_FALSE(tracts.empty());
    size_t tube = 0;
    for (const Tract& t : tracts) {
        bool inside = true;
        for (size_t k = 0; k < t.size(); k += 3)
            inside &= InTrendTube(int(t[k]), int(t[k + 1]), int(t[k + 2]));
        tube += inside && t.size() == 14 * 3;
    }
    EXPECT_GT(double(tube), 0.9 * double(tracts.size()));
    ASSERT_EQ(requests.size(), 1u);
    const MappingTrackingRequest& r = requests[0];
    EXPECT_EQ(r.stepSize, 2.0f);
    EXPECT_EQ(r.maxLength, 750u);
    EXPECT_EQ(r.minLength, 6u);
    EXPECT_EQ(r.count, 10 * r.startPoints.size());
    EXPECT_EQ(r.threads, 1u);
    EXPECT_EQ(r.initialDirection, 2);
    EXPECT_EQ(field.turningCosine, 0.5f);

    // The same data in a random order finds no long tracts in most permutations; a counter of 999
    // runs one iteration (one greater and one lesser tracking).
    std::vector<int32_t> greater(200, 0), lesser(200, 0);
    uint32_t counter = 999;
    requests.clear();
    db.BuildPermutationNullDistributions(float(db.ComputeTrendSigma(set.covariate)), 0.99f, greater, lesser, counter);
    EXPECT_EQ(counter, 1000u);
    EXPECT_EQ(requests.size(), 2u);
    counter = 1000;
    db.BuildPermutationNullDistributions(1.0f, 0.99f, greater, lesser, counter);
    EXPECT_EQ(requests.size(), 2u);

    // Individuals: a subject file as an individual; a file that cannot be read leaves both
    // outputs as they were.
    std::vector<float> g = {7}, l = {7};
    db.BuildIndividualNullDistributions(0.5f, {set.subjectFiles[7], tmp / "missing.fib"}, g, l);
    EXPECT_EQ(g, (std::vector<float>{7}));
    EXPECT_EQ(db.errorText, "fail to load the fib file");
    db.BuildIndividualNullDistributions(0.5f, {set.subjectFiles[7]}, g, l);
    EXPECT_EQ(g.size(), 200u);
    db.tracker = nullptr;
    EXPECT_FALSE(db.TrackMapping(field, tracts));
    EXPECT_TRUE(tracts.empty());
}

TEST(Connectometry, PlantedTrendFoundByTheFibreTracker) {
    PlantedTrend p;  // the database runs the tracking library's tracker
    SubjectDatabase& db = p.db;
    DirectionField& field = p.field;
    const ConnectometryMapping& m = p.m;
    const FibVolume& volume = p.volume;
    TractList tracts;
    ASSERT_TRUE(db.TrackMapping(field, tracts));
    size_t starts = 0;
    for (uint32_t v = 0; v < volume.voxelCount; ++v)
        starts += field.faImages[0][v] > 0.99f;
    EXPECT_GE(starts, 56u);  // the tube's voxels, and perhaps a few by chance
    EXPECT_GE(tracts.size(), starts * 8 / 10);
    // Tracts along the tube: every point in its cross-section (the ends may pass its last voxel by
    // one, where the interpolated mapping falls below the threshold), most of them long.
    size_t alongTube = 0;
    for (const Tract& t : tracts) {
        bool inside = t.size() >= 3 * 10;
        for (size_t k = 0; k + 3 <= t.size(); k += 3)
            inside &= InTrendTube(std::clamp(int(std::lround(t[k])), 1, 14), int(std::lround(t[k + 1])),
                                  int(std::lround(t[k + 2])));
        alongTube += inside;
    }
    EXPECT_GT(double(alongTube), 0.85 * double(tracts.size()));
    // Along the falling direction of the trend nothing stands out: no tract on the lesser mapping.
    field.faImages = m.lesserImagePtrs;
    field.indexImages = m.lesserDirIndexPtrs;
    ASSERT_TRUE(db.TrackMapping(field, tracts));
    EXPECT_LT(tracts.size(), 50u);
}

TEST(Connectometry, FalseDiscoveryRate) {
    // The real tracking gives 90 tracts of 10 steps and 10 of 50; every null tracking 98 of 10 and 2
    // of 50, so the null tail at 50 steps is 0.02 and the rate there 100 × 0.02 / 10 = 0.2.
    SmallDatabase s({{1, 1}}, {{1, 2}, {2, 1}});
    int calls = 0;
    bool withLong = false;
    auto tract = [](size_t steps) { return Tract((steps + 1) * 3, 1.0f); };
    s.db.tracker = [&](const MappingTrackingRequest&, TractList& out) {
        const bool real = calls++ == 0;
        for (int i = 0; i < 100; ++i)
            out.push_back(tract(real ? (i < 90 ? 10 : 50) : (i < 98 ? 10 : 50)));
        if (real && withLong)
            out.push_back(tract(249));  // 200 steps or more: beyond the null tail, rate 1
    };
    ConnectometryMapping m;
    m.Allocate(s.v);
    TractList kept = {Tract(3)};
    std::vector<float> rates = {9};
    s.db.TrackLesserMappingWithFdr(0.5f, m, kept, rates);
    EXPECT_EQ(calls, 1 + 2 * 2);  // the real tracking, then two per subject left out
    ASSERT_EQ(kept.size(), 11u);  // appended after what was there
    ASSERT_EQ(rates.size(), 11u);
    EXPECT_EQ(rates[0], 9.0f);
    for (size_t i = 1; i < 11; ++i) {
        EXPECT_EQ(kept[i].size(), 51u * 3);
        EXPECT_NEAR(rates[i], 0.2f, 1e-5);
    }
    // A tract of 249 steps is never kept, while it still counts among the tracts at least 50 long.
    calls = 0;
    withLong = true;
    kept.clear();
    rates.clear();
    s.db.TrackLesserMappingWithFdr(0.5f, m, kept, rates);
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_NEAR(rates[0], 101 * 0.02f / 11, 1e-5);
    // No tract from the real tracking: nothing is appended.
    calls = 0;
    s.db.tracker = [&](const MappingTrackingRequest&, TractList&) { ++calls; };
    kept.clear();
    rates.clear();
    s.db.TrackLesserMappingWithFdr(0.5f, m, kept, rates);
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(rates.empty());
    EXPECT_EQ(calls, 1);
}

}  // namespace
