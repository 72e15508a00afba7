// The per-voxel fibre choice, the three interpolations and the trilinear corners.
#include "tracker/Interpolation.h"

#include "MemoryField.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The grid is four voxels in a row, so the voxel index equals x, and each voxel sets up one rule:
// sign, angle, threshold, and the two tests applied to each fibre separately.
TEST(ClosestFiberDirection, ChoiceRules) {
    MemoryField m(4, 1, 1, 2, 0.2f, 60.0f);
    m.Set(0, 0, 0, 0, 0.5f, {-1, 0, 0});                   // opposite the reference: comes back negated
    const float c = m.field.turningCosine;
    // The reference is (1, 0, 0), so the dot product is c itself, without rounding. The y
    // component completes the unit length. The angle test is strict: a fibre must lie closer than
    // the turning angle.
    m.SetRaw(0, 1, 0, 0, 0.5f, {c, std::sqrt(1.0f - c * c), 0});  // exactly at the turning angle: not chosen
    m.Set(0, 2, 0, 0, 0.2f, {1, 0, 0});                    // FA0 equals the threshold
    m.Set(0, 3, 0, 0, 0.5f, {0, 1, 0});                    // fibre 0 off-angle,
    m.Set(1, 3, 0, 0, 0.15f, {1, 0, 0});                   // fibre 1 aligned but not above the threshold
    const float r[3] = {1, 0, 0};
    float out[3];
    ASSERT_TRUE(m.field.ClosestFiberDirection(0, r, out));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_FALSE(m.field.ClosestFiberDirection(1, r, out));
    EXPECT_FALSE(m.field.ClosestFiberDirection(2, r, out));
    EXPECT_FALSE(m.field.ClosestFiberDirection(3, r, out));
    EXPECT_FALSE(m.field.ClosestFiberDirection(4, r, out));  // past the grid
}

// The first field has the same direction everywhere, so acceptance depends on the position alone.
// The second has a single voxel with a direction, so acceptance depends on its weight.
TEST(Interpolation, GridEdgesAndWeights) {
    MemoryField m(4, 4, 4, 1);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) m.Set(0, x, y, z, 0.5f, {1, 0, 0});
    const trilinear_interpolation tri;
    const trilinear_interpolation_with_gaussian_basis gauss;
    const nearest_direction nearest;
    const float r[3] = {1, 0, 0};
    float out[3];
    // The nearest voxel of -0.1 is 0 and that of 3.4 is 3, both on the grid. The trilinear cell at
    // 3.4 would need a corner at x = 4, which a width of 4 does not have.
    const float negative[3] = {-0.1f, 1.0f, 1.0f}, lastLayer[3] = {3.4f, 1.0f, 1.0f}, centre[3] = {1, 1, 1};
    EXPECT_FALSE(tri.EvaluateDirection(m.field, negative, r, out));
    EXPECT_FALSE(gauss.EvaluateDirection(m.field, negative, r, out));
    EXPECT_TRUE(nearest.EvaluateDirection(m.field, negative, r, out));
    EXPECT_FALSE(tri.EvaluateDirection(m.field, lastLayer, r, out));
    EXPECT_TRUE(nearest.EvaluateDirection(m.field, lastLayer, r, out));
    EXPECT_TRUE(tri.EvaluateDirection(m.field, centre, r, out));
    EXPECT_FLOAT_EQ(out[0], 1.0f);

    // Only voxel (1, 1, 1) gives a direction: at its centre it carries weight 1 (trilinear) and
    // 1 of 1.4633 (Gaussian); halfway to (2, 1, 1) the trilinear sum is exactly 0.5 and passes.
    MemoryField one(4, 4, 4, 1);
    one.Set(0, 1, 1, 1, 0.5f, {0, 0, 1});
    // At 1.6 the voxel's weight is 0.4, below the 0.5 that the sum must reach.
    const float half[3] = {1.5f, 1.0f, 1.0f}, beyond[3] = {1.6f, 1.0f, 1.0f};
    const float up[3] = {0, 0, 1};
    EXPECT_TRUE(tri.EvaluateDirection(one.field, centre, up, out));
    EXPECT_TRUE(gauss.EvaluateDirection(one.field, centre, up, out));
    EXPECT_TRUE(tri.EvaluateDirection(one.field, half, up, out));
    EXPECT_FALSE(tri.EvaluateDirection(one.field, beyond, up, out));
    // Weights of 0.5 still give length 1, so the summed direction is normalised and not returned
    // as a weighted sum.
    EXPECT_FLOAT_EQ(out[2], 1.0f);
}

// A position is inside when all eight corners around it exist. On an axis of 10 voxels that means
// from 0 up to, but not including, 9.
TEST(CornerSet, TrilinearCornersAndWeights) {
    VolumeGeometry g(10, 8, 6);
    struct Case {
        float p[3];
        bool inside;
    };
    // The huge value and NaN must be refused before a conversion to an integer, which the language
    // leaves undefined for them.
    for (const Case& c : {Case{{9, 1, 1}, false}, Case{{8.5f, 1, 1}, true}, Case{{1, 7, 1}, false},
                          Case{{1, 1, 5}, false}, Case{{-0.01f, 1, 1}, false}, Case{{0, 0, 0}, true},
                          Case{{1e30f, 1, 1}, false}, Case{{1, NAN, 1}, false}}) {
        CornerSet s;
        EXPECT_EQ(s.LocateTrilinear(g, c.p), c.inside) << c.p[0] << " " << c.p[1] << " " << c.p[2];
    }
    CornerSet s;
    const float p[3] = {1.25f, 2.5f, 3.75f};
    ASSERT_TRUE(s.LocateTrilinear(g, p));
    EXPECT_EQ(g.planeSize, 80u);
    // One step in y skips a row of 10 and one in z a plane of 80, so the base is 1 + 20 + 240 =
    // 261. The corners follow with x changing fastest, then y, then z.
    const u32 base = 1 + 2 * 10 + 3 * 80;
    const u32 idx[8] = {base, base + 1, base + 10, base + 11, base + 80, base + 81, base + 90, base + 91};
    // The fractions are 0.25, 0.5 and 0.75. The lower corner on an axis takes one minus the
    // fraction and the upper one the fraction, so the first weight is 0.09375 and the eight add up
    // to 1.
    const float w[8] = {0.75f * 0.5f * 0.25f, 0.25f * 0.5f * 0.25f, 0.75f * 0.5f * 0.25f, 0.25f * 0.5f * 0.25f,
                        0.75f * 0.5f * 0.75f, 0.25f * 0.5f * 0.75f, 0.75f * 0.5f * 0.75f, 0.25f * 0.5f * 0.75f};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(s.index[k], idx[k]) << k;
        EXPECT_FLOAT_EQ(s.weight[k], w[k]) << k;
    }
}

}  // namespace
