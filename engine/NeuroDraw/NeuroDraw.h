#pragma once
// The renderers of the 3-D view. Every view of the network is drawn by an INeuroDraw; the render
// thread makes the window's two (the brain renderer and the main renderer, one of the box, line
// and mesh renderers) when a simulation starts and deletes them when it stops. All calls come
// from the render thread with its OpenGL context current, so nothing here is locked.
//
// The neurons are coloured through voltage textures: one byte per neuron, 2048 texels per row,
// one texture per partition of compute node 0. The renderer registers the table with the compute
// manager; the CPU node then writes each neuron's normalised soma voltage into a host buffer that
// the renderer uploads every frame, a device node paints the textures itself.
#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/SimulationView.h"
#include "control/FrontEndHost.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

struct SNeuronRecord;
class IComputeNode;

class INeuroDraw {
public:
    virtual ~INeuroDraw() = default;
    /// Builds everything the renderer draws, on the render thread; true when ready to draw.
    virtual bool Create(const CSimulationView& simulation) = 0;
    /// Frees what Create made and returns to the constructed state; true.
    virtual bool Release() = 0;
    /// The renderer's own option record (`size` bytes); renderers without options ignore it.
    virtual void SetOption(const void* data, u32 size) = 0;
    /// Draws one frame; flag bit 0: drawn by another renderer as part of its frame. True.
    virtual bool Draw(u32 width, u32 height, u32 flags) = 0;
    /// The camera moved.
    virtual void OnViewChanged() = 0;
    /// After the scene, before the swap: takes over the simulation's new state (voltage textures).
    virtual void UpdateFromSimulation() = 0;
};

/// Draw flag: this renderer is drawn by another one as part of its frame.
inline constexpr u32 kDrawNested = 1;

/// One byte of the front end's view flags (control/FrontEndHost.h) that the window's
/// threads and the front end's console keys share: read and written whole, atomically.
class CViewFlag {
public:
    explicit constexpr CViewFlag(u8 SViewFlags::*flag) : field(flag) {}
    u8 load() const { return std::atomic_ref<u8>(viewFlags.*field).load(std::memory_order_relaxed); }
    void store(u8 value) const { std::atomic_ref<u8>(viewFlags.*field).store(value, std::memory_order_relaxed); }
    u8 exchange(u8 value) const {
        return std::atomic_ref<u8>(viewFlags.*field).exchange(value, std::memory_order_relaxed);
    }
    /// Flips the flag; returns the new value.
    u8 Toggle() const { return u8(std::atomic_ref<u8>(viewFlags.*field).fetch_xor(1, std::memory_order_relaxed) ^ 1); }
    explicit operator bool() const { return load() != 0; }

private:
    u8 SViewFlags::*field;
};

/// The demonstration layout is on (no volume outline in the main view).
inline constexpr CViewFlag DemoMode{&SViewFlags::DemoMode};

/// Colour settings of the renderers' shaders.
struct SRendererColours {
    f32 boxColorFactor = 1.2f;   ///< box renderer: scale of the normalised voltage
    f32 boxColorMin = 0.4f;      ///< box renderer: least colour value
    f32 lineColorFactor = 0.75f; ///< line renderer: scale of the normalised voltage
    f32 lineColorMin = 0.25f;    ///< line renderer: least colour value
};

/// What the window sets for its renderers and they read while they draw.
struct SRendererSettings {
    /// The front end's "disablevbo": geometry stays in host memory instead of buffer objects.
    bool disableVbo = false;
    /// Draw the outline of the network volume (key 0, on the window thread); read by the
    /// renderers and the scene.
    std::atomic<u8> showAxes{1};
    /// Set when colour or transparency settings change (the dialogs' thread): the next draw
    /// re-sends the colour uniforms.
    std::atomic<u8> uniformsDirty{0};
    SRendererColours colours;
};

class ITractLineSource;
class ILineNetworkSource;
class CBrainModel;

/// Where a window's renderers (and its panels) read what network construction made beyond the
/// neuron records: the network's tracts, its placement and tract data, the brain model. Each
/// points at something that outlives the renderers.
struct SNetworkSources {
    const ITractLineSource* tracts;
    const ILineNetworkSource* network;
    const CBrainModel* brain;
};
/// Network construction's tracts and data, and the engine's brain model.
SNetworkSources EngineNetworkSources();

/// What a renderer draws with and reads from, given by whoever makes it (the render thread, a
/// test): the context's state, the window's renderer settings, the network's sources, and the
/// brain renderer that a main renderer draws inside its frame. Each points at something that
/// outlives the renderer.
struct SRendererContext {
    CGlState* gl;
    SRendererSettings* settings;
    SNetworkSources sources;
    INeuroDraw* brainRenderer = nullptr;  ///< none: the main renderer draws no brain
};

/// Fills the renderers' entry of simulation control's record (frontEndHost: the LGN input view
/// of a new network) when the engine library loads.
void InstallNeuroDrawHooks();

/// Half edge of a neuron's box for a network of `neuronCount` neurons: 0.4 up to 29,999 neurons,
/// then 0.3, 0.225, 0.15, 0.133, 0.1, 0.0666 and 0.05 from 1,500,000 on; scaled by the block's
/// neuronDrawSize relative to its default 0.4.
f32 NeuronBoxHalfEdge(u32 neuronCount, f32 neuronDrawSize);

/// The wire frame of the network volume: the box with corners +-(volume edge + 1) on each axis,
/// its six faces as closed line loops, in the current colour.
void DrawVolumeWireFrame(const CSimulationView& simulation);

/// A neuron's synaptic activity as the views show it: the AMPA, NMDA, GABAa and GABAb
/// conductances summed over all its compartments.
f32 NeuronConductanceSum(const SNeuronRecord& record);

/// Drawing position of a network coordinate on an axis of extent `volumeSize`.
inline f32 DrawCoordinate(f32 p, f32 volumeSize) { return 2.0f * p + 0.5f - volumeSize; }

// ---- Voltage textures --------------------------------------------------------------------

/// Texels per row of a voltage texture.
inline constexpr u32 kVoltageTextureWidth = 2048;

/// One voltage texture and the neurons it covers (40 bytes).
struct STextureDesc {
    u32 texture;       ///< GL texture name
    u32 width;         ///< texels per row (2048)
    u32 height;        ///< rows
    u32 firstNeuron;   ///< global index of the range's first neuron
    u32 neuronCount;   ///< neurons of the range
    u8 reserved[20];   ///< zero
};
static_assert(sizeof(STextureDesc) == 40);
static_assert(offsetof(STextureDesc, firstNeuron) == 12);
static_assert(offsetof(STextureDesc, neuronCount) == 16);

/// Rows of a voltage texture for `neuronCount` neurons: the smallest power of two that is at
/// least ceil(neuronCount / 2048), and at least 1.
u32 VoltageTextureHeight(u32 neuronCount);

/// Finds the first entry of `table` whose range holds `neuron` and writes its index and first
/// neuron; without such an entry the outputs keep their values.
void FindTextureRangeOfNeuron(const STextureDesc* table, u32 count, u32 neuron, u8* rangeIndex, u32* firstNeuron);

/// Texel coordinates of neuron position i within a range's texture of width x height, as the
/// renderers store them (normalised 16-bit): u = (i mod width) x (65536 div width),
/// v = (65536 div height) x (i div width).
void VoltageTexel(u32 i, u32 width, u32 height, u16* u, u16* v);

/// The step a renderer shows before its first refresh: whatever the counter says, it refreshes.
inline constexpr u32 kNoStepShown = 0xFFFFFFFEu;

/// Whether a renderer whose textures show step `lastStep` must refresh them: the simulation moved
/// on, the renderer has not refreshed yet, or the simulation stopped.
bool VoltageRefreshDue(const CSimulationView& simulation, u32 lastStep);

/// The voltage textures of a renderer: made in Create from compute node 0's partitions,
/// registered with the compute manager at the first refresh, refreshed every frame.
class CVoltageTextures {
public:
    CVoltageTextures() = default;
    ~CVoltageTextures() { Release(); }
    CVoltageTextures(const CVoltageTextures&) = delete;
    CVoltageTextures& operator=(const CVoltageTextures&) = delete;

    /// Asks node 0 of the block's compute manager for its partitions and makes one texture per
    /// partition on texture units 1, 2, ... Without node or partitions the renderer has none.
    void Create(const CSimulationView& simulation) {
        QueryPartitions(simulation);
        MakeTextures();
    }
    /// The first half without OpenGL: the partition table (ranges and texture sizes), no textures.
    void QueryPartitions(const CSimulationView& simulation);
    /// The second half: one texture per partition of the table (render thread).
    void MakeTextures();
    /// Registers the table (first time), then uploads node 0's voltage buffer into texture 0, or
    /// lets a node that paints its own textures do so.
    void Refresh(const CSimulationView& simulation);
    /// Refresh when it is due for a renderer that shows step *lastStep and the simulation is not
    /// stopping; *lastStep then follows the counter.
    void RefreshIfDue(const CSimulationView& simulation, u32* lastStep);
    /// Deletes the textures and the table.
    void Release();

    u32 PartitionCount() const { return partitionCount; }
    /// Replaces the partition table (tests of renderers with several partitions).
    void SetPartitions(const STextureDesc* table, u32 count);
    const STextureDesc* Table() const { return partitions; }
    const std::vector<std::unique_ptr<GlTexture>>& Textures() const { return textures; }
    bool Registered() const { return registered; }

private:
    STextureDesc* partitions = nullptr;
    u32 partitionCount = 0;
    std::vector<std::unique_ptr<GlTexture>> textures;
    bool registered = false;
    bool priorityRaised = false;
};

/// Node `index` of the block's compute manager, with a reference the caller releases; null when
/// there is no manager or the node cannot be had.
IComputeNode* QueryComputeNode(const CSimulationView& simulation, u32 index);

// ---- Shader programs ---------------------------------------------------------------------

/// Compiles the two shaders and links a program (fragment shader attached first). A shader that
/// does not compile logs "Error compiling shader %d = %s" at level 255. Returns the program; the
/// shader names go to the out arguments. The named vertex attributes are bound to locations 1, 2,
/// ... before the link, so that none shares location 0 with the fixed-function vertex position.
u32 BuildShaderProgram(const char* vertexSource, const char* fragmentSource, u32* vertexShader, u32* fragmentShader,
                       const char* const* attributes = nullptr, u32 attributeCount = 0);
/// Makes no program current, detaches and deletes both shaders and the program, zeroes the names.
void DeleteShaderProgram(u32* program, u32* vertexShader, u32* fragmentShader);
