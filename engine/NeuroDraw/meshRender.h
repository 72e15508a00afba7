#pragma once
// The mesh renderer: the cortex as an activity map. The two pial surfaces are drawn as lit
// triangles whose colours start from the parcellation colours and brighten towards white where
// the neurons of the surrounding cell of the neuron voxel grid carry much synaptic conductance.
// It draws no neurons. Geometry and base colours are built once; every Draw recomputes the
// colours and streams them to the buffer objects.
#include "NeuroDraw/NeuroDraw.h"

#include <vector>

class CBrainModel;

/// A vertex of the mesh (32 bytes): position and normal, each padded to four floats.
struct MeshVertex {
    f32 x, y, z, unused0;
    f32 nx, ny, nz, unused1;
};
static_assert(sizeof(MeshVertex) == 32);

class CNeuroDrawMesh : public INeuroDraw {
public:
    /// A renderer drawing with the context's state and settings the context's brain model.
    explicit CNeuroDrawMesh(const SRendererContext& context);
    ~CNeuroDrawMesh() override;

    bool Create(const CSimulationView& simulation) override;
    bool Release() override;
    void SetOption(const void*, u32) override {}
    bool Draw(u32 width, u32 height, u32 flags) override;
    void OnViewChanged() override { viewChanged = 1; }
    void UpdateFromSimulation() override {}

    /// The geometry, base colours and cell lists, without OpenGL.
    void BuildMesh(const CSimulationView& simulation);
    /// The colours of this frame from the neurons' conductances.
    void UpdateMeshColours();
    /// The cell of the neuron voxel grid that a stored position lies in (a coordinate beyond
    /// either end of an axis takes that axis's last cell).
    u32 CellOf(const f32 p[3]) const;

    CSimulationView simulation;
    u8 created = 0;
    u8 vboReady = 0;
    u8 viewChanged = 1;
    u32 vertexBuffer = 0, indexBuffer = 0, colourBuffer = 0;
    u32 triangleCount = 0;
    std::vector<MeshVertex> meshVertices;
    std::vector<u32> meshIndices;
    std::vector<u8> baseColours;    ///< 3 per vertex
    std::vector<u8> shownColours;   ///< 3 per vertex
    std::vector<std::vector<u32>> cellTriangles;  ///< per cell of the voxel grid: the cortical triangles touching it
    std::vector<f32> cellActivity;  ///< per cell: scratch of the colour update
    std::vector<u32> cornerCells;   ///< per vertex: its cell

private:
    CGlState& gl;
    SRendererSettings& settings;
    const CBrainModel* model;
    u32 cells[3] = {0, 0, 0};
    f32 scaleXY = 0, scaleZ = 0;
};
