/*
 * Finds where voxels lie in the world and which way an image's axes run. An affine comes from a
 * volume's transform, the default frame or a header's sform, qform or Analyze fields, and
 * OrientationOf reduces it to a signed permutation of the world axes. TurnBetween combines two
 * such permutations into an AxisTurn, whose methods renumber grids and voxels. Nothing is kept
 * between calls: results go into the caller's arrays, which hold nothing usable after a refusal.
 */
#include "volume/VoxelFrame.h"

#include "volume/TrackingRegion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace {

using Mat3 = double[3][3];

double Det3(const Mat3 m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

/// The inverse transpose of m (false when singular).
bool InverseTranspose(const Mat3 m, Mat3 out) {
    const double d = Det3(m);
    // The comparison is negated so that a determinant that is not a number is refused too.
    if (!(std::fabs(d) > 1e-300) || !std::isfinite(d)) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Cofactor (i, j) over the determinant is element (i, j) of the inverse transpose.
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            // The wrapped indices already carry the cofactor's sign: i = 0, j = 1 gives m[1][2] *
            // m[2][0] - m[1][0] * m[2][2], the negated minor.
            out[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / d;
        }
    return true;
}

/// The orthogonal polar factor of m (the rotation or reflection closest to it), by Newton's iteration.
bool ClosestOrthogonal(const Mat3 m, Mat3 out) {
    Mat3 q;
    memcpy(q, m, sizeof q);
    // An orthogonal matrix equals its inverse transpose, so averaging the two leaves it as it is
    // and pulls other matrices towards one: a pure scale of 2 goes to 1.25, then 1.025. The count
    // bounds the loop should rounding keep the change above the limit.
    for (int iteration = 0; iteration < 100; ++iteration) {
        Mat3 it;
        if (!InverseTranspose(q, it)) return false;
        double change = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const double next = 0.5 * (q[i][j] + it[i][j]);
                change = std::max(change, std::fabs(next - q[i][j]));
                q[i][j] = next;
            }
        if (change < 1e-15) break;
    }
    memcpy(out, q, sizeof q);
    return true;
}

/// The rotation of a unit quaternion (w, x, y, z), as nibabel's quat2mat.
void QuaternionMatrix(double w, double x, double y, double z, Mat3 r) {
    const double n = w * w + x * x + y * y + z * z;
    if (n < 1e-12) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r[i][j] = i == j ? 1.0 : 0.0;
        return;
    }
    const double s = 2.0 / n;
    const double X = x * s, Y = y * s, Z = z * s;
    const double wX = w * X, wY = w * Y, wZ = w * Z, xX = x * X, xY = x * Y, xZ = x * Z, yY = y * Y, yZ = y * Z,
                 zZ = z * Z;
    const double m[3][3] = {{1.0 - (yY + zZ), xY - wZ, xZ + wY},
                            {xY + wZ, 1.0 - (xX + zZ), yZ - wX},
                            {xZ - wY, yZ + wX, 1.0 - (xX + yY)}};
    memcpy(r, m, sizeof m);
}

bool Finite(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

void Identity(float out[16]) {
    for (int i = 0; i < 16; ++i) out[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

bool HasDirections(const float m[16]) {
    AxisOrientation o;
    return Finite(m, 16) && OrientationOf(m, o);
}

/// The qform of a header (nibabel's get_qform); false when its quaternion or sizes are broken.
bool QformAffine(const NiftiHeader& h, float out[16]) {
    const double b = h.quatern_b, c = h.quatern_c, d = h.quatern_d;
    // The fourth part follows from the quaternion's length of 1. A sum slightly over 1 counts as
    // rounding and gives w = 0: b = 1, c = d = 0 is a half turn about x.
    double w2 = 1.0 - (b * b + c * c + d * d);
    if (w2 < 0.0) {
        if (w2 < -1e-6) return false;
        w2 = 0.0;
    }
    Mat3 r;
    QuaternionMatrix(std::sqrt(w2), b, c, d, r);
    double zoom[3] = {h.pixdim[1], h.pixdim[2], h.pixdim[3]};
    for (double& z : zoom)
        if (!(z > 0.0) || !std::isfinite(z)) return false;
    // Applied after the check above, which a negative size would fail. A pixdim[0] of 0 acts as
    // +1.
    if (h.pixdim[0] < 0.0f) zoom[2] = -zoom[2];  // qfac
    Identity(out);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[4 * i + j] = float(r[i][j] * zoom[j]);
    out[3] = h.qoffset_x;
    out[7] = h.qoffset_y;
    out[11] = h.qoffset_z;
    return true;
}

}  // namespace

bool AxisOrientation::operator==(const AxisOrientation& o) const {
    for (int i = 0; i < 3; ++i)
        if (axis[i] != o.axis[i] || sign[i] != o.sign[i]) return false;
    return true;
}

bool OrientationOf(const float a[16], AxisOrientation& out) {
    if (!Finite(a, 12)) return false;
    Mat3 rs;
    for (int j = 0; j < 3; ++j) {
        double norm = 0.0;
        for (int i = 0; i < 3; ++i) norm += double(a[4 * i + j]) * a[4 * i + j];
        norm = std::sqrt(norm);
        if (norm == 0.0) return false;
        for (int i = 0; i < 3; ++i) rs[i][j] = a[4 * i + j] / norm;
    }
    Mat3 r;
    if (!ClosestOrthogonal(rs, r)) return false;
    // Voxel axes choose in order, and a world axis once taken has its row cleared, so the result
    // is a permutation; a tie goes to the lower world axis. After a 30 degree turn about z, axis 0
    // takes x (0.87 against 0.5) and leaves y to axis 1.
    for (int j = 0; j < 3; ++j) {
        int best = 0;
        for (int i = 1; i < 3; ++i)
            if (std::fabs(r[i][j]) > std::fabs(r[best][j])) best = i;
        if (r[best][j] == 0.0) return false;
        out.axis[j] = best;
        out.sign[j] = r[best][j] < 0.0 ? -1 : 1;
        for (int k = 0; k < 3; ++k) r[best][k] = 0.0;
    }
    return true;
}

std::string AxisCodes(const AxisOrientation& o) {
    static const char kPositive[3] = {'R', 'A', 'S'}, kNegative[3] = {'L', 'P', 'I'};
    std::string codes;
    for (int j = 0; j < 3; ++j) codes += o.sign[j] > 0 ? kPositive[o.axis[j]] : kNegative[o.axis[j]];
    return codes;
}

bool OrientationFromCodes(const char* codes, AxisOrientation& out) {
    bool used[3] = {false, false, false};
    for (int j = 0; j < 3; ++j) {
        const char c = char(std::toupper(static_cast<unsigned char>(codes[j])));
        const char* letters = "RLAPSI";
        // strchr also finds the terminating 0, which would give k = 6 and axis 3. Stopping at it
        // also keeps a short string from being read past its end.
        const char* at = c ? strchr(letters, c) : nullptr;
        if (!at) return false;
        const int k = int(at - letters);
        out.axis[j] = k / 2;
        out.sign[j] = k % 2 == 0 ? 1 : -1;
        if (used[out.axis[j]]) return false;
        used[out.axis[j]] = true;
    }
    return codes[3] == 0;
}

void DefaultVoxelFrame(const VolumeGeometry& g, const float vs[3], float out[16]) {
    Identity(out);
    // A grid 40 wide with 2 mm voxels gets -2 and 78 in this row: voxel 0 lies at 78, voxel 39 at
    // 0.
    out[0] = -vs[0];
    out[3] = float(double(g.width - 1) * vs[0]);
    out[5] = -vs[1];
    out[7] = float(double(g.height - 1) * vs[1]);
    out[10] = vs[2];
}

bool UsableTransform(const std::vector<float>& transform) {
    if (transform.size() < 16 || !Finite(transform.data(), 16)) return false;
    float inverse[16];
    return InvertMatrix4x4(transform.data(), inverse) && HasDirections(transform.data());
}

bool VoxelFrameOf(const VolumeGeometry& g, const float vs[3], const std::vector<float>& transform, float out[16]) {
    if (UsableTransform(transform)) {
        std::copy(transform.begin(), transform.begin() + 16, out);
        return true;
    }
    DefaultVoxelFrame(g, vs, out);
    return false;
}

void ImageFileAffine(const float frame[16], int scale, bool reversed, const VolumeGeometry& image, float out[12]) {
    // Stored index -> image voxel: (W - 1 - i, H - 1 - j, k) for reversed planes; then / scale.
    double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    if (reversed) {
        m[0][0] = -1;
        m[0][3] = image.width - 1;
        m[1][1] = -1;
        m[1][3] = image.height - 1;
    }
    // The offsets are divided too, so the reversal must be set in image voxels before this. In an
    // image 80 wide at scale 2, stored voxel 0 is image voxel 79 and fibre voxel 39.5; a default
    // frame of 40 voxels of 2 mm puts it at -2 * 39.5 + 78 = -1.
    for (auto& row : m)
        for (double& v : row) v /= scale;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            double sum = j == 3 ? double(frame[4 * i + 3]) : 0.0;
            for (int k = 0; k < 3; ++k) sum += double(frame[4 * i + k]) * m[k][j];
            out[4 * i + j] = float(sum);
        }
}

void AnalyzeBaseAffine(const i32 dims[3], const float zooms[3], const i16* origin, float out[16]) {
    // nibabel takes the origin only when it is set and no coordinate lies far outside the grid.
    bool useOrigin = origin && (origin[0] != 0 || origin[1] != 0 || origin[2] != 0);
    for (int k = 0; useOrigin && k < 3; ++k) useOrigin = origin[k] > -dims[k] && origin[k] < 2 * dims[k];
    Identity(out);
    for (int k = 0; k < 3; ++k) {
        // A size that gives no direction (0, negative or not a number) counts as 1 mm.
        double z = zooms[k] > 0.0f && std::isfinite(zooms[k]) ? zooms[k] : 1.0;
        // Flipped before the offset is worked out, so that voxel `at` lands on 0 in x as well: 91
        // voxels of 2 mm without an origin have at = 45, giving -2 and 90 in x but 2 and -90 in y.
        if (k == 0) z = -z;
        const double at = useOrigin ? origin[k] - 1.0 : (std::max(dims[k], 1) - 1) / 2.0;
        out[5 * k] = float(z);
        out[4 * k + 3] = float(-at * z);
    }
}

bool BestImageAffine(const NiftiImageFile& file, float out[16]) {
    const NiftiHeader& h = file.header;
    const bool nifti = file.IsNifti();
    if (nifti && h.sform_code > 0) {
        const float s[16] = {h.srow_x[0], h.srow_x[1], h.srow_x[2], h.srow_x[3], h.srow_y[0], h.srow_y[1],
                             h.srow_y[2], h.srow_y[3], h.srow_z[0], h.srow_z[1], h.srow_z[2], h.srow_z[3],
                             0.0f,         0.0f,         0.0f,         1.0f};
        std::copy(s, s + 16, out);
    } else if (nifti && h.qform_code > 0) {
        // A broken qform fails the call; there is no fallback to the Analyze placement.
        if (!QformAffine(h, out)) return false;
    } else {
        const i32 dims[3] = {h.dim[1], h.dim[2], h.dim[3]};
        const float zooms[3] = {h.pixdim[1], h.pixdim[2], h.pixdim[3]};
        // A NIfTI header keeps its form codes where Analyze keeps the origin: it has none.
        i16 origin[3];
        file.GetAnalyzeOrigin(origin);
        AnalyzeBaseAffine(dims, zooms, nifti ? nullptr : origin, out);
    }
    return HasDirections(out);
}

AxisTurn TurnBetween(const AxisOrientation& from, const AxisOrientation& to) {
    AxisTurn turn;
    // Expects both orientations to use each world axis once, so that each t finds one i. From
    // "PSR" to "LPS" the sources are 2, 0, 1 and only the first is reversed.
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 3; ++i)
            if (from.axis[i] == to.axis[t]) {
                turn.source[t] = i;
                turn.reversed[t] = from.sign[i] != to.sign[t];
            }
    return turn;
}

VolumeGeometry AxisTurn::TurnedGeometry(const VolumeGeometry& image) const {
    const i32 n[3] = {image.width, image.height, image.depth};
    return VolumeGeometry(n[source[0]], n[source[1]], n[source[2]]);
}

void AxisTurn::TurnedVoxel(const i64 at[3], const i64 size[3], i64 out[3]) const {
    // `size` and `at` follow the image's axes, `out` the turned ones. `out` must be a separate
    // array, as `at` is still read after the first write.
    for (int t = 0; t < 3; ++t) out[t] = reversed[t] ? size[source[t]] - 1 - at[source[t]] : at[source[t]];
}

void AxisTurn::TurnedToImage(const VolumeGeometry& image, float out[16]) const {
    const i32 n[3] = {image.width, image.height, image.depth};
    for (int i = 0; i < 16; ++i) out[i] = 0.0f;
    out[15] = 1.0f;
    // Undoes TurnedVoxel: on a reversed axis of 40 voxels, turned voxel 0 gives image voxel 39.
    for (int t = 0; t < 3; ++t) {
        const int i = source[t];
        out[4 * i + t] = reversed[t] ? -1.0f : 1.0f;
        out[4 * i + 3] = reversed[t] ? float(n[i] - 1) : 0.0f;
    }
}
