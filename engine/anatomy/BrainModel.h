#pragma once
// The engine's anatomical brain: five triangle surfaces (left and right pial cortex, left and
// right thalamus, brainstem) and what is derived from them. There is one instance,
// `theBrainModel`, for the whole process. The project load fills and places it; afterwards it is
// read without locks by network construction, the compute threads, the statistics, the EEG and
// the renderers.
//
// All triangles of the five surfaces share one global index space, in the order left pial,
// right pial, left thalamus, right thalamus, brainstem, each surface's triangles in file order.
// Every user relies on that numbering; it never changes after loading.
#include "VisualMapLayout.h"
#include "runtime/HomeFile.h"
#include "varnel/VarnelTypes.h"

#include <cstddef>

struct SAnatomyParams;
struct SWhiteMatterTract;
struct SSimulationBlock;
struct SBrainVoxelGrid;
struct SBrainGeometry;
struct STriangleEdgeRecord;
struct SVoxelCell;

/// The five surfaces.
enum StructureIndex : u8 {
    StructureLeftPial = 0,
    StructureRightPial = 1,
    StructureLeftThalamus = 2,
    StructureRightThalamus = 3,
    StructureBrainstem = 4,
    StructureCount = 5,
};

/// Groups of surfaces.
enum StructureGroup : u8 {
    GroupCortex = 0,
    GroupThalamus = 1,
    GroupBrainstem = 2,
    GroupCount = 3,
};

/// Codes carried by triangles and vertices.
inline constexpr u16 kNoRegionCode = 0xFFFF;  ///< no label, removed V1 triangle, unassigned nucleus
inline constexpr u16 kV1Code = 0xF000;        ///< part of V1 (-4096 read as i16)
/// Entries of the region summary table, indexed by label.
inline constexpr u32 kRegionSummaryCount = 128;
/// Length of every data file path buffer.
inline constexpr u32 kBrainPathCapacity = 520;
/// Number of data file paths.
inline constexpr u32 kBrainDataFileCount = 19;
/// Buckets of the area sampler.
inline constexpr u32 kAreaBucketCount = 65536;

/// Rows of the data file table (index into `CBrainModel::dataFilePaths`).
enum BrainDataFile : u8 {
    FileLeftPial = 0,
    FileRightPial,
    FileLeftThalamus,
    FileRightThalamus,
    FileBrainstem,
    FileLeftAnnotation,
    FileRightAnnotation,
    FileLeftThickness,
    FileRightThickness,
    FileLeftV1Map,
    FileRightV1Map,
    FileLeftV1Vertices,
    FileRightV1Vertices,
    FileLeftLgnMap,
    FileRightLgnMap,
    FileLeftLgnTriangles,
    FileRightLgnTriangles,
    FileDsiFibers,
    FileBrainMask,
};

/// A vertex, face normal or vertex normal: x, y, z and a fourth value that is not read.
struct alignas(16) SVertex4 {
    f32 x, y, z, w;
};
static_assert(sizeof(SVertex4) == 16);

/// A visual-field map position.
struct SMapUv {
    f32 u, v;
};
static_assert(sizeof(SMapUv) == 8);

/// One group or one surface: its arrays (surfaces only) and its range of global triangles.
struct SBrainStructure {
    SVertex4* vertices;        ///< the surface's vertices; null for the group records
    SVertex4* faceNormals;     ///< one unit normal per triangle
    SMapUv* mapCentroids;      ///< per triangle the (u, v) centroid of its map (V1 or LGN)
    SMapUv* mapCoordinates;    ///< per vertex the LGN (u, v) (thalami only)
    u32* indices;              ///< three local vertex indices per triangle
    u32 vertexCount;           ///< vertices of the surface
    u32 reserved;
    f32 boxMin[4];             ///< bounds of the referenced vertices (thalami and brainstem)
    f32 boxMax[4];
    u32 voxelBoxMin[4];        ///< the box in voxel coordinates (set by the voxelisation)
    u32 voxelBoxMax[4];
    u32 firstTriangle;         ///< first global triangle index of the range
    u32 endTriangle;           ///< one past the last
    u32 triangleCount;         ///< end - first
    u32 reserved2;

    /// Whether global triangle `triangle` lies in the range.
    bool Contains(u32 triangle) const { return triangle >= firstTriangle && triangle < endTriangle; }
};
static_assert(sizeof(SBrainStructure) == 128);
static_assert(offsetof(SBrainStructure, boxMin) == 48);
static_assert(offsetof(SBrainStructure, firstTriangle) == 112);

/// One entry of an annotation colour table.
struct SAnnotColorEntry {
    char name[128];      ///< region name, words split by spaces
    i32 red, green, blue;  ///< as stored in the file
    i32 alpha;           ///< 255 - transparency
    f32 redF, greenF, blueF, alphaF;  ///< each of the four / 255
};
static_assert(sizeof(SAnnotColorEntry) == 160);
static_assert(offsetof(SAnnotColorEntry, alpha) == 140);

/// An annotation colour table: slots by table position, any of which may be empty.
struct SAnnotColorTable {
    SAnnotColorEntry** entries;  ///< one slot per position
    i32 entryCount;              ///< number of slots
    char name[128];              ///< the table's name in the file (at most 127 characters)
    i32 version;                 ///< 1 positive-count form, 2 version-2 form
};

/// One labelled cortical region.
struct SRegionSummary {
    f32 area;            ///< summed triangle area (model units squared)
    u32 reserved;        ///< 0
    u32 triangleCount;   ///< valid triangles with this label
    u16 label;           ///< the label
    u8 hemisphere;       ///< 0 left, 1 right (right when present on both sides)
    u8 pad;
};
static_assert(sizeof(SRegionSummary) == 16);

/// Sums over the valid cortical triangles, per label: area (double), triangle count, the last
/// hemisphere seen, and whether the label occurs at all.
struct SRegionTally {
    double area[kRegionSummaryCount] = {};
    u32 count[kRegionSummaryCount] = {};
    u8 side[kRegionSummaryCount] = {};
    bool present[kRegionSummaryCount] = {};
};

/// Area of one cortical triangle and where it sits in the running sum.
struct STriangleArea {
    f32 area;
    f32 before;  ///< cumulative area of the valid triangles before it
    f32 after;   ///< before + area
};

/// One bin of the area sampler.
struct SAreaBucket {
    f32 low, high;           ///< the bin [k w, (k + 1) w)
    f32 minBefore, maxBefore;  ///< range of the "before" values falling into it
    u32 firstTriangle, lastTriangle;
};
static_assert(sizeof(STriangleArea) == 12);
static_assert(sizeof(SAreaBucket) == 24);

/// A sphere around the vertices of a structure.
struct SBoundingSphere {
    f32 centre[4];      ///< x, y, z; the fourth is carried along and not used
    f32 radius;
    f32 radiusSquared;
};

/// A caller's random state: four parallel multiply-with-carry streams (z and w words with their
/// masks and multipliers), the last four outputs and a draw counter. Each thread passes its own.
struct SMwcRandomState {
    u32 z[4];            ///< first word of each stream
    u32 w[4];            ///< second word of each stream
    u32 mask[4];         ///< 0xFFFF
    u32 zMultiplier[4];  ///< 18000
    u32 wMultiplier[4];  ///< 30903
    u32 output[4];       ///< the outputs of the last advance
    u32 counter;         ///< draws so far; the streams advance on every fourth
};
static_assert(sizeof(SMwcRandomState) == 100);

/// Sets the masks and multipliers, the eight stream words from `initial` and the counter to 0.
void InitializeMwcRandomState(SMwcRandomState* state, const u32 initial[8]);

/// Bytes of one retinal or LGN map slot.
inline constexpr u32 kVisualMapSlotBytes = 32;

/// Front-end switch "dumpbrain": non-zero writes the brain summary file at the end of a load.
extern u32 dumpBrainSwitch;

/// What the model needs from its surroundings when it loads: the project's brain data
/// directory and anatomy block, the engine's home directory, and of the simulation block the
/// memory counter, scale fields, volume centre, voxel grid and nearest-triangle settings.
struct SBrainLoadSettings {
    const char* brainDataDirectory = nullptr;  ///< the project's brain data directory
    SAnatomyParams* anatomy = nullptr;         ///< the project's anatomy block (not owned)
    const SHomeDirectory* home = nullptr;      ///< data files open relative to it; null: as they are
    u64* claimedMemory = nullptr;              ///< receives the bytes allocated (atomic adds)
    f32* brainScaleRatio = nullptr;            ///< two copies of the scale ratio
    f32* brainScaleFactor = nullptr;           ///< scale factor of the last extent computation
    f32 volumeCentre[3] = {16.0f, 16.0f, 16.0f};  ///< its x is the midline of the brainstem query
    SBrainVoxelGrid* voxelGrid = nullptr;      ///< receives the voxel arrays; null: no voxelisation
    const u8* nearestTriangleSettings = nullptr;  ///< the search's settings (SNearestTriangleSettings' bytes)
};

class CBrainModel {
public:
    CBrainModel();
    virtual ~CBrainModel();
    CBrainModel(const CBrainModel&) = delete;
    CBrainModel& operator=(const CBrainModel&) = delete;

    /// Releases every array and colour table, empties the paths, zeroes the counts and clears
    /// the loaded and voxelised flags.
    void FreeBuffers();
    /// The same; true. Called by the project's reset.
    bool Clear();

    /// Reads the brain data set. True when the model is (or already was) loaded; false with a
    /// message when the paths or the data are unusable. Missing files end the process.
    bool Load(const SBrainLoadSettings& settings);
    /// The same with the settings taken from the simulation block (claimed memory, scale
    /// fields, volume centre, home directory, voxel grid) and the project's brain data
    /// directory and anatomy block.
    bool Load(SSimulationBlock* block, const char* brainDataDirectory, SAnatomyParams* anatomyParams);
    /// The 19 data file paths from the brain data directory; false when it is empty or the
    /// fibre data path is too long.
    bool BuildDataFilePaths();
    /// Face and vertex normals of the five surfaces.
    void ComputeNormals();
    /// Bounds over the pial and thalamus vertices.
    void ComputeBounds(f32 minimum[3], f32 maximum[3]) const;
    /// Scales the model so that its largest coordinate equals `target`.
    void ComputeExtents(f32 target);
    /// Moves the model so that its placed box is centred on the point; structure boxes and
    /// brainstem segments.
    void CenterAt(f32 x, f32 y, f32 z);
    /// Adds the offset to every vertex of the five surfaces.
    void Translate(f32 x, f32 y, f32 z);
    /// The placement since loading: loaded point p maps to p x scale + offset.
    void GetCoordinateTransform(f32 offset[4], f32* scale) const;

    /// Reads both annotation files: values, colour tables, vertex labels.
    bool LoadAnnotation();
    /// Reads both V1 vertex lists, marks V1 triangles and vertices, removes defects.
    bool RemoveV1TopologicalDefects();
    /// Fills the region summary table from the valid pial triangles.
    void BuildRegionSummary();
    /// Tallies the valid pial triangles by label; a label beyond the table is warned about as
    /// unusable for `use` and skipped.
    void TallyRegions(SRegionTally& tally, const char* use);
    /// Reads both thickness files (after placement).
    bool LoadCorticalThickness();
    /// Reads both V1 map files (after thickness).
    bool LoadSupplementaryUvMap();
    /// One hemisphere of the above: the (u, v) of every vertex of a V1 triangle.
    bool LoadVertexUvMap(const char* path, u32 vertexCount, u32 triangleCount, SMapUv* out, const u32* indices,
                         const u8* triangleFlags);

    /// Nucleus codes of every thalamic triangle and vertex from the cortico-thalamic tracts.
    void AssignThalamicNuclei(const SWhiteMatterTract* tracts, u32 tractCount);
    /// The distinct thalamic end triangles of the cortico-thalamic tracts.
    void CollectThalamicTractEnds(const SWhiteMatterTract* tracts, u32 tractCount);
    /// The LGN of both thalami from the LGN triangle lists and maps, replacing the LGN that the
    /// assignment derived (which becomes lateral pulvinar). False with a message for a damaged
    /// file; a missing one ends the process.
    bool LoadLgnTriangles();

    // ---- Visual pathway maps ----
    /// Nuclei from the tracts, the thalamic tract ends, the LGN from its files, the V1 lists,
    /// the counts and the map centroids. False when an LGN file is damaged.
    bool LoadVisualPathwayMaps(const SWhiteMatterTract* tracts, u32 tractCount);
    /// LGN triangle counts per thalamus and the V1 triangle lists per hemisphere, logged.
    void CountVisualPathwayTriangles();
    /// LGN centroids of the LGN triangles and V1 centroids of the V1 triangles.
    void ComputeMapCentroids();
    /// Local index of the triangle of thalamus `structure` (2 or 3) with nucleus `code` whose
    /// LGN centroid is nearest to `point`; -1 when none has that code.
    void FindNearestRegionPoint(const SMapUv& point, u8 structure, u16 code, i32* triangle) const;
    /// Global index of the V1 (map 0 left, 1 right) or LGN (2 left, 3 right) triangle whose map
    /// centroid is nearest to (u, v); -1 when the map has no triangle. Other maps act as 1.
    void FindVisualMapTriangle(u8 map, f32 u, f32 v, i32* triangle) const;
    /// V1 (u, v) of the three vertices of pial triangle `triangle` (global index).
    void GetTriangleMapUv(SMapUv out[3], u32 triangle, bool right) const;
    /// One map edge record per triangle of `structure` (2 or 3) from its LGN (u, v).
    void GetRegionTriangleEdges(u8 structure, STriangleEdgeRecord* out) const;

    // ---- Voxel grid and cortical sampling ----
    /// Lists every valid triangle in the block's voxel grid under the voxels of its vertices.
    /// False only without a simulation block or joined geometry.
    bool VoxelizeBrain();
    /// An area-weighted valid cortical triangle (global index), drawn from the caller's state.
    /// 0xFFFFFFFF when the cortex has no area.
    u32 GenerateRandomCorticalTriIdx(SMwcRandomState* random) const;
    /// The sampler's bucket search for a position in [0, total area].
    u32 FindAreaBucket(f32 position) const;

    // ---- Bounding volumes and tract tests ----
    /// The bounding spheres of the left thalamus, the right thalamus and the brainstem.
    void ComputeBoundingVolumes();
    /// Whether the point lies in the sphere and the box of structure 2, 3 or 4.
    bool IsPointInStructureBounds(const f32 point[3], u32 structure) const;
    /// Whether the point lies inside structure 2, 3 or 4: in its bounds and behind its nearest
    /// triangle. `marks`: one zero byte per global triangle (left zero).
    bool IsPointInsideStructure(const f32 point[3], const i32 voxel[3], u32 structure, u8* marks, u32 searchOption) const;
    /// Whether some segment of the tract (3 reals per point) spans voxels that overlap the box.
    bool TractTouchesVoxelBox(const f32* points, u32 pointCount, const u32 boxMin[3], const u32 boxMax[3]) const;
    /// Whether some segment of the tract crosses a triangle of the global range [first, end).
    bool TractCrossesStructure(const f32* points, u32 pointCount, u32 first, u32 end) const;
    /// 0 when the tract crosses the left cortex, else 1 when it crosses the right; false when neither.
    bool FindTractCorticalSide(const f32* points, u32 pointCount, u8* side) const;
    /// The first two crossings of the tract with structure 2 or 3 (one per segment at most):
    /// triangles (0xFFFFFFFF when none), segment numbers and barycentric (u, v) of each.
    bool FindTractStructureCrossings(const f32* points, u32 pointCount, u32 structure, u32 triangles[2],
                                     u32 segments[2], f32 uv[4]) const;
    /// FindTractStructureCrossings with the left thalamus (side 0), else the right (side 1).
    bool FindTractThalamicEnd(const f32* points, u32 pointCount, u8* side, u32 triangles[2], u32 segments[2],
                              f32 uv[4]) const;

    // ---- Services ----
    /// The (upper, lower) bound of every cortical layer in every layer thickness map of the
    /// anatomy block, from 1.0 at the top of layer 1 down by the relative heights.
    void ComputeLayerBoundaries();
    /// Per triangle area and running sums over the valid cortical triangles, and the buckets.
    void BuildCorticalAreaTable();
    /// Keeps the settings, allocates the four map slot arrays and fills the thalamic map triangles.
    void AllocateVisualMapSlots(const SVisualPathwaySettings* visualSettings);
    /// Writes "temp.xml", the summary of the cortical regions. False when it cannot be written.
    bool WriteSummaryXml();

    /// Region code of a global triangle: cortical label, thalamic nucleus or 0xFFFF.
    u16 GetTriangleRegionCode(u32 triangle) const;
    /// Whether a global triangle is a pial triangle of V1 (inline: synapse growth asks it of
    /// every candidate of a visual-pathway neuron).
    bool IsV1Triangle(u32 triangle) const {
        if (triangle >= triangleCount[2]) return false;
        const u32 h = triangle < triangleCount[0] ? 0 : 1;
        return u16(triangleV1Codes[h][h ? triangle - triangleCount[0] : triangle]) == kV1Code;
    }
    /// Whether a global triangle lies in the right hemisphere.
    bool IsRightSideTriangle(u32 triangle) const;
    /// Hemisphere (0 left, 1 right) of a brainstem triangle, by its first vertex.
    void GetBrainstemTriangleSide(u32 triangle, u8* side) const;

    /// The structure record of surface s (record s + 3).
    SBrainStructure& Surface(u32 s) { return structures[s + GroupCount]; }
    const SBrainStructure& Surface(u32 s) const { return structures[s + GroupCount]; }

    SAnatomyParams* anatomy;        ///< the project's anatomy block (not owned)
    u32 v1TriangleCount[2];         ///< left and right V1 triangles (visual pathway maps)
    u32* v1Triangles[2];            ///< their local indices, ascending
    void* mapSlots[8];              ///< owned by the visual map slot allocation
    u32 thalamicTractEndCount;      ///< distinct thalamic ends of cortico-thalamic tracts
    u32* thalamicTractEnds;         ///< their global triangle indices, in order of first appearance
    u32 indexCount[StructureCount];   ///< per surface: 3 x triangle count
    u32 vertexCount[StructureCount];  ///< per surface
    u32 triangleCount[6];           ///< left pial, right pial, both pial, left thalamus, right thalamus, brainstem
    u32 totalTriangleCount;         ///< sum over the five surfaces
    u32 validTriangleCount;         ///< labelled cortical plus all thalamic and brainstem triangles
    u32 firstTriangle[StructureCount];  ///< first global triangle of each surface
    u32* globalIndices;             ///< 3 x total: indices shifted by each surface's first global vertex
    u32 totalVertexCount;           ///< vertices of the five surfaces
    u32 totalIndexCount;            ///< indices of the five surfaces
    STriangleArea* triangleAreas;   ///< per cortical triangle (area sampler)
    f32 totalArea;                  ///< area sampler: total valid cortical area
    f32 bucketWidth;                ///< area sampler: total / 65536
    SAreaBucket* areaBuckets;       ///< area sampler: 65,536 buckets (allocated by the sampler)

    // Per-surface arrays (index = StructureIndex).
    SVertex4* vertices[StructureCount];       ///< per vertex
    SMapUv* v1Uv[2];                          ///< pial: V1 (u, v) per vertex (supplementary map)
    SVertex4* vertexNormals[StructureCount];  ///< per vertex
    SVertex4* faceNormals[StructureCount];    ///< per triangle
    SMapUv* mapCentroids[4];                  ///< per triangle: V1 (pial) or LGN (thalami) centroid
    u32* indices[StructureCount];             ///< three local indices per triangle
    u16* triangleLabels[2];                   ///< pial: parcellation label per triangle
    i16* triangleV1Codes[2];                  ///< pial: V1 code per triangle
    i16* vertexNucleusCodes[2];               ///< thalami: nucleus code per vertex
    i16* triangleNucleusCodes[2];             ///< thalami: nucleus code per triangle
    SMapUv* lgnUv[2];                         ///< thalami: LGN (u, v) per vertex
    f32* leftThickness;                       ///< left pial: thickness per vertex
    u8* leftValidFlags;                       ///< left pial: valid flag per triangle

    u8* v1Flags[2];                 ///< per pial triangle: 1 for a V1 triangle
    void* lgnEdgeRecords[2];        ///< per thalamic triangle (visual map slot allocation)
    f32* rightThickness;            ///< right pial: thickness per vertex
    u8* rightValidFlags;            ///< right pial: valid flag per triangle
    f32* meanThickness;             ///< per cortical triangle, left then right
    f32* maxThickness;              ///< per cortical triangle, left then right
    u8* validFlags;                 ///< per global triangle: takes part in placement and voxelisation
    f32 brainstemSegments[8];       ///< y ranges: whole brainstem, then its three parts
    SBrainStructure structures[u32(GroupCount) + u32(StructureCount)];  ///< the three groups, then the five surfaces
    f32 loadedBoxMin[4], loadedBoxMax[4];  ///< pial and brainstem bounds after loading
    f32 placedBoxMin[4], placedBoxMax[4];  ///< the same after placement
    SAnnotColorTable* colorTables[2];  ///< left and right
    i32* annotationValues[2];       ///< per pial vertex: packed colour, -1 when none
    u16* vertexLabels[2];           ///< per pial vertex: colour table index, 0xFFFF when none
    i16* vertexV1Codes[2];          ///< per pial vertex: 0xF000 for a vertex of a V1 triangle
    f32 placementOffset[4];         ///< translation applied by CenterAt
    f32 scale;                      ///< factor of the last ComputeExtents
    f32 scaleRatio;                 ///< cumulative scale since loading
    f32 defaultThickness;           ///< 5 x scale ratio
    SBrainLoadSettings settings;    ///< what Load was given
    char dataFilePaths[kBrainDataFileCount][kBrainPathCapacity];  ///< the data files
    u8 loaded;                      ///< set when Load completes
    u8 voxelised;                   ///< set when the voxelisation completes
    SVoxelCell* voxelCells;         ///< owned copy handed to the voxel grid
    u32* voxelTriangleList;         ///< owned copy handed to the voxel grid
    SRegionSummary regionSummary[kRegionSummaryCount];  ///< labelled regions, by label
    SBoundingSphere boundingSpheres[3];  ///< left thalamus, right thalamus, brainstem
    SBrainGeometry* geometry;       ///< network construction's joined geometry (not owned)
    const SVisualPathwaySettings* visualSettings;  ///< map sizes of the last slot allocation (not owned)
    u64 mapSlotBytes[4];            ///< sizes of the four map slot arrays

    /// Allocates a zero-filled, 16-byte aligned array; adds its size to the claimed memory when
    /// `account` is set. Ends the process when memory is exhausted.
    void* Allocate(size_t bytes, bool account);
    template <typename T>
    T* AllocateArray(size_t count, bool account = true) {
        return static_cast<T*>(Allocate(count * sizeof(T), account));
    }
    /// Logs once per load that `label` is too large for the table of `where`.
    void WarnLabelTooLarge(u32 label, const char* where);

private:
    u8 labelOverflowLogged;  ///< a label too large for a table was reported in this load
    SHomeDirectory blockHome;  ///< the block's home directory for a load from the block
};

/// The one brain model of the process.
extern CBrainModel theBrainModel;

/// The simulation block's home directory (kept with a trailing '/') in the form OpenHomeFile
/// takes: enabled when the block has one that fits, else disabled. Answers the directory's
/// length without the trailing '/' (sizeof home->path or more when it does not fit).
size_t BlockHomeDirectory(const SSimulationBlock* block, SHomeDirectory* home);
/// The same over any directory text of `capacity` bytes (the block's field, say).
size_t HomeDirectoryFrom(const char* directory, size_t capacity, SHomeDirectory* home);

/// Opens a file of the brain data set (a path of dataFilePaths) for reading, below `home` when it
/// is enabled; when it cannot, logs "Cannot open <full path>: <reason>" with the full path it
/// looked at, and answers null.
FILE* OpenBrainDataFile(const SHomeDirectory* home, const char* path);

/// Looks at the folders the brain data set `brainDataDirectory` (the anatomy file's BrainData) is
/// read from: the home folder when one is enabled, then the data folder in it. When one cannot
/// hold the data (missing, not a folder, or a home folder that is empty) logs one line that says
/// which, by its full path, and answers false.
bool BrainDataFolderUsable(const SHomeDirectory* home, const char* brainDataDirectory);

/// Name of a data file row as messages give it ("left pial surface", ...); null for the mask.
const char* BrainDataFileDescription(u32 file);
/// File name of a data file row ("lh.pial.bin", ...).
const char* BrainDataFileName(u32 file);

/// One pass of the V1 clean-up over one hemisphere: flagged triangles with a vertex that fewer
/// than `threshold` flagged triangles use lose their flag (code 0xFFFF); vertices with `code`
/// left without flagged triangles get 0xFFFF. Answers the number of triangles removed.
u32 RemoveLowValenceTriangles(const u32* indices, u32* valence, u8* triangleFlags, i16* vertexCodes,
                              i16* triangleCodes, i16 code, u32 triangleCount, u32 vertexCount, u32 threshold);
