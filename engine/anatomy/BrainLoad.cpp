// Loading the brain data set: the data file paths, the five surfaces, the global triangle index
// space and the per-surface arrays, normals, bounds and the placement in the simulation volume.
#include "anatomy/BrainModel.h"
#include "SimulationBlock.h"
#include "anatomy/MeshCodec.h"
#include "runtime/HomeFile.h"
#include "platform/Module.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

// Loads the five brain surfaces into one model and places it in the simulation volume. Load builds
// the file paths, checks the folder, imports the surfaces, numbers their triangles in one global
// sequence, fills the per-surface arrays and moves the model towards the origin before it reads
// the annotation and flags the valid triangles. ComputeExtents then scales the vertices to a
// target size and CenterAt moves them into place, relying on the box that the step before left
// behind. All steps change the same vertex arrays in place, and the structure records point into
// these arrays.
struct SMeshContextDeleter {
    void operator()(CMeshContext* c) const { MeshFreeContext(c); }
};
using MeshContextPtr = std::unique_ptr<CMeshContext, SMeshContextDeleter>;

// The element size is 1, so the return value counts bytes and a short read shows as a smaller
// number.
size_t ReadFromFile(void* buffer, size_t bytes, void* user) { return fread(buffer, 1, bytes, static_cast<FILE*>(user)); }

/// Loads one surface file into an import context; false when the file cannot be opened or read.
bool LoadSurface(CMeshContext* context, const SHomeDirectory* home, const char* path) {
    // A failed open has already been logged with its reason, so callers only need the result. The
    // import reads the whole file inside MeshLoadCustom, which is why the file can be closed
    // before the error is asked for.
    FILE* f = OpenBrainDataFile(home, path);
    if (!f) return false;
    MeshLoadCustom(context, &ReadFromFile, f);
    fclose(f);
    return MeshGetError(context) == MeshErrorNone;
}

// Widens the box it is given and doesn't reset it, so several surfaces can be gathered into one
// box. Callers start with an inverted box (large minimum, small maximum); with no vertices it
// stays inverted.
void MinMaxOf(const SVertex4* v, u32 n, f32 mn[3], f32 mx[3]) {
    for (u32 i = 0; i < n; ++i) {
        const f32 c[3] = {v[i].x, v[i].y, v[i].z};
        for (int a = 0; a < 3; ++a) {
            if (c[a] < mn[a]) mn[a] = c[a];
            if (c[a] > mx[a]) mx[a] = c[a];
        }
    }
}

}  // namespace

// The caller closes the returned file. Null means that the failure is already in the log.
FILE* OpenBrainDataFile(const SHomeDirectory* home, const char* path) {
    FILE* f = OpenHomeFile(home, path, "rb");
    if (!f) {
        const int error = errno;  // before the path's lookup may change it
        LogMessage(LogError, 0, "Cannot open %s: %s", HomeFullPath(home, path).c_str(), strerror(error));
    }
    return f;
}

// Checks the folder before any file is opened, so that a wrong path gives one message naming the
// folder at fault instead of one failure per file.
bool BrainDataFolderUsable(const SHomeDirectory* home, const char* brainDataDirectory) {
    const bool inHome = home && home->enabled;
    std::string why;
    HomeFolderState homeState = HomeFolderState::Usable;
    if (inHome) {
        homeState = CheckHomeFolder(home->path, &why);
        // Only a home that is missing or not a folder ends the check here. An empty one goes on,
        // because an absolute data path may still exist; its explanation is used further down if
        // the folder is not found.
        if (homeState == HomeFolderState::Missing || homeState == HomeFolderState::NotAFolder) {
            LogMessage(LogError, 0, "Cannot open the brain data: %s", why.c_str());
            return false;
        }
    }
    const char* dir = brainDataDirectory ? brainDataDirectory : "";
    // Follows the same rule as BuildDataFilePaths, absolute as given and otherwise "./" below the
    // home, so the folder checked is the one the files are opened in.
    const std::string folder = dir[0] == '/' ? FullPath(dir) : HomeFullPath(home, (std::string("./") + dir).c_str());
    std::error_code error;
    // With the error_code argument a failure is reported and doesn't throw.
    const std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (std::filesystem::is_directory(status)) return true;
    if (std::filesystem::exists(status)) {
        LogMessage(LogError, 0, "Cannot open the brain data: %s is not a folder", folder.c_str());
    } else if (homeState == HomeFolderState::Empty) {
        LogMessage(LogError, 0, "Cannot open the brain data: the folder %s does not exist, since %s", folder.c_str(),
                   why.c_str());
    } else {
        std::string where = "the current folder";
        if (inHome) {
            where = "the home folder " + FullPath(home->path);
            // The default home is the program's folder, which a user does not expect the data in.
            if (FullPath(home->path) == FullPath(platform::ExecutableDir()))
                where += ", the program's own folder, as no other home folder was named";
        }
        LogMessage(LogError, 0, "Cannot open the brain data: the folder %s does not exist (the anatomy file's <BrainData> "
                   "\"%s\", in %s)", folder.c_str(), dir, where.c_str());
    }
    return false;
}

bool CBrainModel::BuildDataFilePaths() {
    const char* dir = settings.brainDataDirectory;
    if (!dir || !*dir) return false;
    // Relative directories are taken from the working (or home) directory as "./dir/file"; an
    // absolute one is used as it is.
    const char* format = dir[0] == '/' ? "%s/%s" : "./%s/%s";
    // The loop goes on after a bad path, so that every path that is too long gets logged in one
    // run.
    bool ok = true;
    for (u32 i = 0; i < kBrainDataFileCount; ++i) {
        // snprintf returns the length the full path needs, even when it had to cut it; a result at
        // or above the capacity therefore means a cut path.
        const int n = snprintf(dataFilePaths[i], kBrainPathCapacity, format, dir, BrainDataFileName(i));
        const char* description = BrainDataFileDescription(i) ? BrainDataFileDescription(i) : "brain mask";
        if (n < 0 || size_t(n) >= kBrainPathCapacity) {
            // A cut path would open another file: refuse it.
            LogMessage(LogError, 0,
                       "File name + path for the %s is too long. Consider using shorter directory path. File name + path: %s",
                       description, dataFilePaths[i]);
            ok = false;
            continue;
        }
        // A path of 260 characters or more that still fits the buffer is only reported for the
        // files before FileDsiFibers, but for FileDsiFibers itself it makes the load fail.
        if (i < FileDsiFibers && n > 259)
            LogMessage(LogError, 0,
                       "File name + path for the %s is too long. Consider using shorter directory path. File name + path: %s",
                       description, dataFilePaths[i]);
        if (i == FileDsiFibers && n >= 260) {
            LogMessage(LogError, 0,
                       "File name + path for the %s is too long. Consider using shorter directory path. File name + path: %s",
                       description, dataFilePaths[i]);
            ok = false;
        }
    }
    return ok;
}

bool CBrainModel::Load(const SBrainLoadSettings& loadSettings) {
    // Once loaded, further calls succeed at once and ignore the settings they bring.
    if (loaded) return true;
    FreeBuffers();
    // The settings are copied, but the pointers in them are not followed: ComputeExtents later
    // writes through the scale pointers, so their targets must live as long as the model is used.
    settings = loadSettings;
    anatomy = settings.anatomy;
    if (!BuildDataFilePaths()) {
        LogMessage(LogError, 0, "File path verification failed!");
        return false;
    }

    if (!BrainDataFolderUsable(settings.home, settings.brainDataDirectory)) {
        LogMessage(LogFatal, 0, "Unable to open pial cortical surface!");
        return false;
    }
    // Owning pointers, so every return below releases the import contexts. They have to last until
    // the indices and positions have been copied out of them.
    MeshContextPtr contexts[StructureCount];
    bool surfacesOk = true;
    for (u32 s = 0; s < StructureCount; ++s) {
        contexts[s].reset(MeshNewContext(MeshModeImport));
        // The surface files must stand in the same order as the structures, starting at
        // FileLeftPial. A failure doesn't stop the loop, so every surface that can't be opened is
        // logged.
        if (!contexts[s] || !LoadSurface(contexts[s].get(), settings.home, dataFilePaths[FileLeftPial + s]))
            surfacesOk = false;
    }
    if (!surfacesOk) {
        LogMessage(LogFatal, 0, "Unable to open pial cortical surface!");
        return false;
    }

    // Summed in 64 bits, so that the check below sees the true totals and not wrapped ones. Up to
    // 1,431,655,765 triangles pass, three times that being exactly the largest u32.
    u64 total = 0, totalVertices = 0;
    u32 triangles[StructureCount];
    for (u32 s = 0; s < StructureCount; ++s) {
        vertexCount[s] = MeshGetInteger(contexts[s].get(), MeshPropVertexCount);
        triangles[s] = MeshGetInteger(contexts[s].get(), MeshPropTriangleCount);
        total += triangles[s];
        totalVertices += vertexCount[s];
    }
    // Global indices are u32 and every index array holds three per triangle.
    if (3 * total > 0xFFFFFFFFull || totalVertices > 0xFFFFFFFFull) {
        LogMessage(LogError, 0, "The brain surfaces have too many triangles (%llu) or vertices (%llu)!",
                   (unsigned long long)total, (unsigned long long)totalVertices);
        FreeBuffers();
        return false;
    }
    // Running sum that lays the surfaces end to end: with 10, 12, 3, 4 and 5 triangles the first
    // indices are 0, 10, 22, 25 and 29.
    u32 first = 0;
    for (u32 s = 0; s < StructureCount; ++s) {
        indexCount[s] = 3 * triangles[s];
        firstTriangle[s] = first;
        first += triangles[s];
    }
    // These slots are not structure numbers: slot 2 holds both hemispheres together, so structures
    // 2 to 4 move up to slots 3 to 5.
    triangleCount[0] = triangles[0];
    triangleCount[1] = triangles[1];
    triangleCount[2] = triangles[0] + triangles[1];
    triangleCount[3] = triangles[2];
    triangleCount[4] = triangles[3];
    triangleCount[5] = triangles[4];
    totalTriangleCount = u32(total);
    totalVertexCount = u32(totalVertices);
    totalIndexCount = u32(3 * total);
    const u32 cortical = triangleCount[2];

    for (u32 s = 0; s < StructureCount; ++s) {
        const u32 n = vertexCount[s], t = triangles[s];
        vertices[s] = AllocateArray<SVertex4>(n);
        vertexNormals[s] = AllocateArray<SVertex4>(n);
        faceNormals[s] = AllocateArray<SVertex4>(t, false);
        indices[s] = AllocateArray<u32>(3 * size_t(t));
        // Two entries per triangle. The brainstem has none, and its structure record gets a null
        // pointer for them.
        if (s < StructureBrainstem) mapCentroids[s] = AllocateArray<SMapUv>(2 * size_t(t));
    }
    for (u32 h = 0; h < 2; ++h) {
        const u32 n = vertexCount[h], t = triangles[h];
        triangleLabels[h] = AllocateArray<u16>(t);
        triangleV1Codes[h] = AllocateArray<i16>(t);
        v1Flags[h] = AllocateArray<u8>(t);
        annotationValues[h] = AllocateArray<i32>(n);
        vertexLabels[h] = AllocateArray<u16>(n);
        vertexV1Codes[h] = AllocateArray<i16>(n);
        // The thalamus on the same side as hemisphere h; its arrays use the same h as the cortical
        // ones.
        const u32 nt = vertexCount[StructureLeftThalamus + h], tt = triangles[StructureLeftThalamus + h];
        vertexNucleusCodes[h] = AllocateArray<i16>(nt);
        triangleNucleusCodes[h] = AllocateArray<i16>(tt);
        lgnUv[h] = AllocateArray<SMapUv>(2 * size_t(nt));
    }
    leftThickness = AllocateArray<f32>(vertexCount[0]);
    rightThickness = AllocateArray<f32>(vertexCount[1]);
    leftValidFlags = AllocateArray<u8>(triangles[0]);
    rightValidFlags = AllocateArray<u8>(triangles[1]);
    globalIndices = AllocateArray<u32>(totalIndexCount);
    // The three arrays sized by `cortical` can be indexed by global triangle number, because the
    // two hemispheres come first in the global order.
    meanThickness = AllocateArray<f32>(cortical);
    maxThickness = AllocateArray<f32>(cortical);
    triangleAreas = AllocateArray<STriangleArea>(cortical);
    validFlags = AllocateArray<u8>(totalTriangleCount);

    // Structure records: the three groups carry only their ranges.
    structures[GroupCortex].firstTriangle = 0;
    // The end is exclusive. The three groups are contiguous because of the order cortex, thalami,
    // brainstem: in the example of 10, 12, 3, 4 and 5 triangles they are 0 to 22, 22 to 29 and 29
    // to 34.
    structures[GroupCortex].endTriangle = cortical;
    structures[GroupThalamus].firstTriangle = firstTriangle[StructureLeftThalamus];
    structures[GroupThalamus].endTriangle = firstTriangle[StructureBrainstem];
    structures[GroupBrainstem].firstTriangle = firstTriangle[StructureBrainstem];
    structures[GroupBrainstem].endTriangle = totalTriangleCount;
    for (u32 g = 0; g < GroupCount; ++g)
        structures[g].triangleCount = structures[g].endTriangle - structures[g].firstTriangle;
    for (u32 s = 0; s < StructureCount; ++s) {
        SBrainStructure& r = Surface(s);
        // The record shares the model's arrays and holds no copy, so the later shift, scaling and
        // placement show up in it without an update.
        r.vertices = vertices[s];
        r.faceNormals = faceNormals[s];
        r.mapCentroids = s < StructureBrainstem ? mapCentroids[s] : nullptr;
        r.mapCoordinates = (s == StructureLeftThalamus || s == StructureRightThalamus) ? lgnUv[s - 2] : nullptr;
        r.indices = indices[s];
        r.vertexCount = vertexCount[s];
        r.firstTriangle = firstTriangle[s];
        r.endTriangle = firstTriangle[s] + triangles[s];
        r.triangleCount = triangles[s];
    }

    // Indices, local and global, and the vertices in 16-byte records.
    u32 vertexBase = 0;
    for (u32 s = 0; s < StructureCount; ++s) {
        const u32* source = MeshGetIntegerArray(contexts[s].get(), MeshPropIndices);
        const f32* positions = MeshGetFloatArray(contexts[s].get(), MeshPropVertices);
        u32* global = globalIndices + 3 * size_t(firstTriangle[s]);
        for (size_t i = 0; i < indexCount[s]; ++i) {
            indices[s][i] = source[i];
            // Adds the vertex count of all earlier surfaces: after surfaces with 100 and 80
            // vertices, vertex 5 of the third one becomes 185. The local index array keeps the 5.
            global[i] = source[i] + vertexBase;
        }
        for (u32 v = 0; v < vertexCount[s]; ++v)
            vertices[s][v] = {positions[3 * size_t(v)], positions[3 * size_t(v) + 1], positions[3 * size_t(v) + 2], 0.0f};
        vertexBase += vertexCount[s];
    }

    f32 mn[3], mx[3];
    // These bounds cover the hemispheres and thalami only. Their minimum corner goes to the origin
    // below, while brainstem vertices may end up with negative coordinates.
    ComputeBounds(mn, mx);
    // A shift leaves directions alone and so does scaling by one positive factor, so the normals
    // stay right through the later placement and are computed only here.
    ComputeNormals();
    for (u32 s = 0; s < StructureCount; ++s)
        for (u32 v = 0; v < vertexCount[s]; ++v) {
            vertices[s][v].x -= mn[0];
            vertices[s][v].y -= mn[1];
            vertices[s][v].z -= mn[2];
        }
    f32 bmin[3] = {1e21f, 1e21f, 1e21f}, bmax[3] = {-1e21f, -1e21f, -1e21f};
    // Structures 0, 1 and 4, the hemispheres and the brainstem; the thalami are left out.
    // ComputeExtents and CenterAt measure the same three, so that the boxes can be compared.
    for (u32 s : {0u, 1u, 4u}) MinMaxOf(vertices[s], vertexCount[s], bmin, bmax);
    for (int a = 0; a < 3; ++a) {
        // The loaded box stays as the reference for the scale ratio, while the placed box is
        // replaced on each scaling or placement.
        loadedBoxMin[a] = placedBoxMin[a] = bmin[a];
        loadedBoxMax[a] = placedBoxMax[a] = bmax[a];
    }

    // The defects are removed only after the annotation was read successfully. A failure of either
    // step frees the arrays and leaves the model unloaded.
    if (!LoadAnnotation() || !RemoveV1TopologicalDefects()) {
        FreeBuffers();
        return false;
    }

    // Valid triangles: labelled cortex, and every thalamic and brainstem triangle.
    validTriangleCount = 0;
    for (u32 t = 0; t < cortical; ++t) {
        const u16 code = GetTriangleRegionCode(t);
        const u32 h = t < triangleCount[0] ? 0 : 1;
        // Cortical flags are kept by global index and by index within the hemisphere: with 10 left
        // triangles, global triangle 12 is number 2 on the right.
        const u32 local = h ? t - triangleCount[0] : t;
        u8* hemisphereValid = h ? rightValidFlags : leftValidFlags;
        const bool valid = code != kNoRegionCode;
        validFlags[t] = valid;
        hemisphereValid[local] = valid;
        // A triangle without a region gets label 0 here and not kNoRegionCode, so the validity
        // flag has to be read to tell that it is unlabelled.
        triangleLabels[h][local] = valid ? code : 0;
        validTriangleCount += valid;
    }
    for (u32 t = cortical; t < totalTriangleCount; ++t) validFlags[t] = 1;
    validTriangleCount += totalTriangleCount - cortical;

    BuildRegionSummary();
    if (dumpBrainSwitch) WriteSummaryXml();
    // Set only at the very end, so that a load that failed earlier can be tried again.
    loaded = 1;
    return true;
}

// Returns the length without trailing slashes even if the path doesn't fit, so that a caller can
// tell a path that is too long from an empty one; both leave the home disabled. "/data/brain//"
// gives 11 characters, and a lone "/" is kept.
size_t HomeDirectoryFrom(const char* directory, size_t capacity, SHomeDirectory* home) {
    memset(home, 0, sizeof *home);
    // The length is bounded by the capacity, so a field filled to its last byte without a
    // terminator is not read past its end.
    size_t n = strnlen(directory, capacity);
    while (n > 1 && directory[n - 1] == '/') --n;
    if (n > 0 && n < sizeof home->path) {
        // The bytes were zeroed above and n is smaller than the array, so the copy ends with a
        // terminator.
        memcpy(home->path, directory, n);
        home->enabled = 1;
    }
    return n;
}

size_t BlockHomeDirectory(const SSimulationBlock* block, SHomeDirectory* home) {
    return HomeDirectoryFrom(block->homeDirectory, sizeof block->homeDirectory, home);
}

bool CBrainModel::Load(SSimulationBlock* block, const char* brainDataDirectory, SAnatomyParams* anatomyParams) {
    if (loaded) return true;
    SBrainLoadSettings fromBlock;
    fromBlock.brainDataDirectory = brainDataDirectory;
    fromBlock.anatomy = anatomyParams;
    if (block) {
        // These point into the block, so ComputeExtents can hand its results back through them;
        // the block must outlive that use.
        fromBlock.voxelGrid = &block->brainVoxelGrid;
        fromBlock.nearestTriangleSettings = block->nearestTriangleSettings;
        fromBlock.claimedMemory = &block->claimedMemory;
        fromBlock.brainScaleRatio = block->brainScaleRatio;
        fromBlock.brainScaleFactor = &block->brainScaleFactor;
        memcpy(fromBlock.volumeCentre, block->volumeCentre, sizeof fromBlock.volumeCentre);
        // Files open below the block's home directory.
        const size_t n = BlockHomeDirectory(block, &blockHome);
        // Such a path was not stored and the home is disabled. Going on would look for the files
        // below the current folder, so the load is refused.
        if (n >= sizeof blockHome.path) {
            LogMessage(LogError, 0, "Home directory path is too long for the brain data files (%zu characters).", n);
            return false;
        }
        // `blockHome` is not a local variable, so the pointer kept in the settings stays valid
        // after this call.
        if (blockHome.enabled) fromBlock.home = &blockHome;
    }
    return Load(fromBlock);
}

// Takes structures 0 to 3 and leaves out the brainstem. Without vertices the result stays
// inverted, minimum 1e21 and maximum -1e21.
void CBrainModel::ComputeBounds(f32 minimum[3], f32 maximum[3]) const {
    for (int a = 0; a < 3; ++a) minimum[a] = 1e21f, maximum[a] = -1e21f;
    for (u32 s = 0; s < 4; ++s) MinMaxOf(vertices[s], vertexCount[s], minimum, maximum);
}

// Face normals are the normalised cross product of two edges, so their side follows the order of
// the triangle's indices. A vertex normal is the normalised sum of the unit normals of its
// triangles, which gives a small triangle the same say as a large one.
void CBrainModel::ComputeNormals() {
    for (u32 s = 0; s < StructureCount; ++s) {
        const SVertex4* v = vertices[s];
        SVertex4* vn = vertexNormals[s];
        SVertex4* fn = faceNormals[s];
        if (!v) continue;
        for (u32 i = 0; i < vertexCount[s]; ++i) vn[i] = {0, 0, 0, 0};
        const u32 t = indexCount[s] / 3;
        for (u32 i = 0; i < t; ++i) {
            const u32* tri = indices[s] + 3 * size_t(i);
            const SVertex4 &a = v[tri[0]], &b = v[tri[1]], &c = v[tri[2]];
            const f32 e1[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, e2[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
            // For corners (0,0,0), (2,0,0) and (0,3,0) this is (0,0,6), which the division by its
            // length 6 turns into (0,0,1).
            f32 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            const f32 len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // A triangle with almost no area has no usable direction. Its normal becomes zero,
            // which adds nothing to its vertices and avoids a division by nearly zero.
            if (len < 1e-10f)
                n[0] = n[1] = n[2] = 0;
            else
                for (f32& c0 : n) c0 /= len;
            fn[i] = {n[0], n[1], n[2], 0};
            for (int k = 0; k < 3; ++k) {
                vn[tri[k]].x += n[0];
                vn[tri[k]].y += n[1];
                vn[tri[k]].z += n[2];
            }
        }
        for (u32 i = 0; i < vertexCount[s]; ++i) {
            const f32 len = std::sqrt(vn[i].x * vn[i].x + vn[i].y * vn[i].y + vn[i].z * vn[i].z);
            // Reached by vertices that no triangle uses and by those whose face normals cancel
            // out.
            if (len < 1e-10f)
                vn[i] = {0, 0, 0, 0};
            else
                vn[i] = {vn[i].x / len, vn[i].y / len, vn[i].z / len, 0};
        }
    }
}

// Scales all surfaces by one factor so that the largest coordinate of the hemispheres and the
// brainstem becomes `target`. It measures from the origin and not from the box minimum, which fits
// the position Load leaves the model in. With maxima 150, 200 and 120 and a target of 100 the
// factor is 0.5.
void CBrainModel::ComputeExtents(f32 target) {
    f32 mn[3] = {1e21f, 1e21f, 1e21f}, mx[3] = {-1e21f, -1e21f, -1e21f};
    for (u32 s : {0u, 1u, 4u}) MinMaxOf(vertices[s], vertexCount[s], mn, mx);
    const f32 m = std::max(mx[0], std::max(mx[1], mx[2]));
    // On this return the vertices, the placed box and the caller's scale values all stay as they
    // were.
    if (!(m > 0.0f)) {
        // No pial or brainstem vertex, or none above the origin: there is nothing to scale by.
        LogMessage(LogWarning, 0, "Brain model has no extent to scale; left unscaled.");
        return;
    }
    scale = target / m;
    for (u32 s = 0; s < StructureCount; ++s)
        for (u32 v = 0; v < vertexCount[s]; ++v) {
            vertices[s][v].x *= scale;
            vertices[s][v].y *= scale;
            vertices[s][v].z *= scale;
        }
    f32 pmn[3] = {1e21f, 1e21f, 1e21f}, pmx[3] = {-1e21f, -1e21f, -1e21f};
    for (u32 s : {0u, 1u, 4u}) MinMaxOf(vertices[s], vertexCount[s], pmn, pmx);
    for (int a = 0; a < 3; ++a) placedBoxMin[a] = pmn[a], placedBoxMax[a] = pmx[a];
    // New height of the box over the height at load, as z maxima: 60 / 120 = 0.5 in the example. A
    // loaded maximum of 0 can't be divided by, so the factor itself is used.
    scaleRatio = loadedBoxMax[2] != 0.0f ? placedBoxMax[2] / loadedBoxMax[2] : scale;
    // Follows the scaling, so a ratio of 0.5 gives 2.5.
    defaultThickness = 5.0f * scaleRatio;
    if (settings.brainScaleRatio) settings.brainScaleRatio[0] = settings.brainScaleRatio[1] = scaleRatio;
    if (settings.brainScaleFactor) *settings.brainScaleFactor = scale;
}

// Moves the vertices only. The boxes don't follow, so a caller has to measure them again, as
// CenterAt does.
void CBrainModel::Translate(f32 x, f32 y, f32 z) {
    for (u32 s = 0; s < StructureCount; ++s)
        for (u32 v = 0; v < vertexCount[s]; ++v) {
            vertices[s][v].x += x;
            vertices[s][v].y += y;
            vertices[s][v].z += z;
        }
}

void CBrainModel::CenterAt(f32 x, f32 y, f32 z) {
    // Half the box maximum stands for the box centre, which is exact when the box starts at 0, so
    // this belongs after the scaling and before any other move. For x = 100 and a maximum of 75
    // the offset is 62.5, and the box runs from 62.5 to 137.5.
    placementOffset[0] = x - 0.5f * placedBoxMax[0];
    placementOffset[1] = y - 0.5f * placedBoxMax[1];
    placementOffset[2] = z - 0.5f * placedBoxMax[2];
    placementOffset[3] = 0;
    Translate(placementOffset[0], placementOffset[1], placementOffset[2]);
    f32 pmn[3] = {1e21f, 1e21f, 1e21f}, pmx[3] = {-1e21f, -1e21f, -1e21f};
    for (u32 s : {0u, 1u, 4u}) MinMaxOf(vertices[s], vertexCount[s], pmn, pmx);
    for (int a = 0; a < 3; ++a) placedBoxMin[a] = pmn[a], placedBoxMax[a] = pmx[a];

    // Boxes for the thalami and the brainstem only, taken after the move so that they are in final
    // coordinates.
    for (u32 s = StructureLeftThalamus; s < StructureCount; ++s) {
        SBrainStructure& r = Surface(s);
        f32 bmn[4] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f, 0};
        f32 bmx[4] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f, 0};
        // Goes through the indices, so vertices that no triangle uses don't widen the box.
        for (u32 i = 0; i < indexCount[s]; ++i) MinMaxOf(&vertices[s][indices[s][i]], 1, bmn, bmx);
        memcpy(r.boxMin, bmn, sizeof bmn);
        memcpy(r.boxMax, bmx, sizeof bmx);
    }
    const SBrainStructure& stem = Surface(StructureBrainstem);
    // The brainstem's extent along y, with two cuts at fixed fractions of its length.
    const f32 a = stem.boxMin[1], b = stem.boxMax[1], d = std::fabs(b - a);
    const f32 p = a + 0.19473189f * d, q = p + 0.48071495f * d;
    // Four pairs of start and end: the whole length, then its three consecutive parts. For a = 0
    // and b = 100 the cuts are at about 19.47 and 67.54.
    const f32 segments[8] = {a, b, a, p, p, q, q, b};
    memcpy(brainstemSegments, segments, sizeof segments);
}

// For a model that was scaled and then centred, a point as Load left it is placed at point x scale
// + offset. The shift to the origin done during Load is not part of this.
void CBrainModel::GetCoordinateTransform(f32 offset[4], f32* scaleOut) const {
    memcpy(offset, placementOffset, sizeof placementOffset);
    *scaleOut = scale;
}
