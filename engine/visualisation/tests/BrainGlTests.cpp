// The brain surface renderer and the slice panel in a real context (Mesa on a virtual X server):
// the mesh drawn from buffer objects and from host memory, a cortex triangle without a label on
// its first corner left out, the caller's colour against the per-vertex colours, a sort handed to
// the index buffer after a view change, the BOLD panel's grey cells, black empty cells and the
// mirrored picker outline, and a picture of the synthetic brain with the mini network inside.
#include "BrainTestModels.h"
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/brainDraw.h"
#include "SimulationBlock.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/RenderThread.h"
#include "visualisation/SidePanels.h"
#include "visualisation/ViewState.h"

#include "control/EngineContext.h"
#include "optiloom/RetinaInterface.h"

#include "varnel/VarnelLog.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The context of every test of this program (one size for the whole program).
constexpr int kW = 1024, kH = 768;

class BrainGlTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeEngineProcess();
        std::string why;
        if (!MakeTestGlContext(kW, kH, &why, &gl)) GTEST_SKIP() << why;
        SetLogConsoleSink(&BrainGlTest::Capture, &log);
        block = MakeTestBlock();
    }
    void TearDown() override {
        theBrainModel.settings = SBrainLoadSettings{};
        theBrainModel.Clear();
        SetLogConsoleSink(nullptr, nullptr);
    }
    static void Capture(void* context, const char* text, size_t length) {
        static_cast<std::string*>(context)->append(text, length);
    }
    // Looks down the z axis at the whole 32-cell volume (drawing coordinates -31.5 .. 32.5), from
    // far enough in front that the light at the eye falls on the surfaces facing it.
    static void LookDownZ() {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-32, 32, -32, 32, 1, 1000);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glTranslatef(0, 0, -200);
    }
    // The pixel at drawing position (x, y) of LookDownZ.
    static std::array<u8, 4> PixelAt(f32 x, f32 y) {
        const int px = int((x + 32.0f) / 64.0f * kW), py = int((y + 32.0f) / 64.0f * kH);
        const std::vector<u8> p = ReadPixelsRgba(px, py, 1, 1);
        return {p[0], p[1], p[2], p[3]};
    }
    static void Clear() {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    std::unique_ptr<SSimulationBlock> block;
    std::string log;
    CTestWindow test;
    CRenderState& render = test.render;
    CViewState& view = test.view;
    CGlState& gl = test.gl;
};

// Drawing position of network coordinate p in the 32-cell test volume.
f32 D(f32 p) { return 2.0f * p + 0.5f - 32.0f; }

}  // namespace

TEST_F(BrainGlTest, DrawsFromBufferObjectsAndLeavesOutTrianglesWithoutAFirstLabel) {
    BuildLabelledBrain(theBrainModel, block.get());
    CNeuroDrawBrain brain(render.RendererContext());
    ASSERT_TRUE(brain.Create(CSimulationView(block.get())));
    EXPECT_EQ(brain.buffersCreated, 1);
    EXPECT_EQ(brain.vertices, nullptr) << "the host vertices go once uploaded";
    EXPECT_NE(log.find("3D visualization (brainmodel) video memory usage: 0 KiB"), std::string::npos) << log;
    EXPECT_NE(log.find("3D visualization is started."), std::string::npos) << log;
    LookDownZ();
    Clear();
    const i32 mode = kBrainColourModeVertex;
    brain.SetOption(&mode, sizeof mode);
    brain.Draw(kW, kH, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // Left hemisphere: the lower plate (first corner labelled) is drawn, the upper one is not.
    const auto drawn = PixelAt(D(5), D(15));
    const auto undrawn = PixelAt(D(5), D(25));
    EXPECT_GT(int(drawn[0]) + drawn[1] + drawn[2], 30) << "a labelled triangle shows";
    EXPECT_EQ(int(undrawn[0]) + undrawn[1] + undrawn[2], 0) << "a first corner with label 0 hides the triangle";
    // Right lower plate: grey triangles (no colour entry) show grey.
    const auto grey = PixelAt(D(27), D(14));
    EXPECT_GT(grey[0], 0);
    EXPECT_NEAR(int(grey[0]), int(grey[2]), 3);
    EXPECT_NEAR(int(grey[0]), int(grey[1]), 3);
    SwapTestGlContext();
}

TEST_F(BrainGlTest, TheCallersColourReplacesTheVertexColoursInModeOne) {
    BuildLabelledBrain(theBrainModel, block.get());
    CNeuroDrawBrain brain(render.RendererContext());
    brain.Create(CSimulationView(block.get()));
    LookDownZ();
    Clear();
    const i32 uniform = kBrainColourModeUniform;
    brain.SetOption(&uniform, sizeof uniform);
    gl.SetColour(0, 0, 255, 255);
    brain.Draw(kW, kH, 1);
    const auto blue = PixelAt(D(28), D(25));  // right upper plate: regions 1 and 2 (red, green)
    Clear();
    const i32 vertex = kBrainColourModeVertex;
    brain.SetOption(&vertex, sizeof vertex);
    brain.Draw(kW, kH, 1);
    const auto own = PixelAt(D(28), D(25));
    EXPECT_GT(blue[2], blue[0] + 20) << "mode 1 shows the caller's blue";
    EXPECT_GT(int(own[0]) + own[1], int(own[2]) + 20) << "mode 2 shows the regions' red and green";
    EXPECT_EQ(brain.frameCounter, 0u) << "draws by another renderer are not counted";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(BrainGlTest, HostMemoryDrawsTheSamePictureInModelOrderWithoutSorting) {
    BuildSyntheticBrain(theBrainModel, block.get(), 32.0f);
    std::vector<u8> pictures[2];
    for (int host = 0; host < 2; ++host) {
        view.renderer.disableVbo = host != 0;
        CNeuroDrawBrain brain(render.RendererContext());
        brain.Create(CSimulationView(block.get()));
        EXPECT_EQ(brain.buffersCreated, host ? 0 : 1);
        LookDownZ();
        Clear();
        brain.Draw(kW, kH, 0);
        brain.WaitForSorts();
        brain.UpdateFromSimulation();  // with buffer objects: the sorted order is uploaded
        Clear();
        brain.Draw(kW, kH, 0);
        pictures[host] = ReadPixelsRgba(0, 0, kW, kH);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        if (host) {
            std::vector<u32> none(brain.indexCount);
            EXPECT_FALSE(brain.TakeSortedIndices(none.data())) << "no sort without buffer objects";
        }
    }
    // Looking down z the translucent layers blend in different orders, so the pictures agree
    // where a single layer shows and stay close elsewhere.
    size_t far = 0;
    for (size_t i = 0; i < pictures[0].size(); ++i) far += std::abs(int(pictures[0][i]) - int(pictures[1][i])) > 40;
    EXPECT_LT(far, pictures[0].size() / 50);
}

TEST_F(BrainGlTest, AViewChangeSortsAtTheNextTenthFrameAndTheOrderReachesTheIndexBuffer) {
    BuildSyntheticBrain(theBrainModel, block.get(), 32.0f);
    CNeuroDrawBrain brain(render.RendererContext());
    brain.Create(CSimulationView(block.get()));
    LookDownZ();
    glRotatef(65, 1, 0, 0);
    Clear();
    brain.Draw(kW, kH, 0);  // counter 0: the first sort
    brain.WaitForSorts();
    brain.UpdateFromSimulation();
    std::vector<u32> uploaded(brain.indexCount);
    glBindBufferARB(GL_ELEMENT_ARRAY_BUFFER_ARB, brain.indexBuffer);
    glGetBufferSubDataARB(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, GLsizeiptrARB(brain.indexCount) * 4, uploaded.data());
    glBindBufferARB(GL_ELEMENT_ARRAY_BUFFER_ARB, 0);
    gl.InvalidateArrayState();
    EXPECT_NE(std::vector<u32>(brain.indices, brain.indices + brain.indexCount), uploaded) << "sorted, not model order";
    // The eye-space depth of the triangles' quantised centroids rises along the uploaded order.
    f32 m[16];
    glPushMatrix();
    glTranslatef(brain.centre[0], brain.centre[1], brain.centre[2]);
    glScalef(brain.scale[0], brain.scale[1], brain.scale[2]);
    glGetFloatv(GL_MODELVIEW_MATRIX, m);
    glPopMatrix();
    // The vertex positions are gone from host memory: read them back from the vertex buffer.
    std::vector<BrainVertex> vertices(brain.vertexCount);
    glBindBufferARB(GL_ARRAY_BUFFER_ARB, brain.vertexBuffer);
    glGetBufferSubDataARB(GL_ARRAY_BUFFER_ARB, 0, GLsizeiptrARB(brain.vertexCount) * 16, vertices.data());
    glBindBufferARB(GL_ARRAY_BUFFER_ARB, 0);
    f32 previous = -1e30f;
    for (u32 k = 0; k < brain.indexCount; k += 3) {
        f32 z = m[14];
        for (int c = 0; c < 3; ++c) {
            const BrainVertex& v = vertices[uploaded[k + c]];
            z += (f32(v.x) * m[2] + f32(v.y) * m[6] + f32(v.z) * m[10]) / 3.0f;
        }
        ASSERT_GE(z, previous - 1e-3f) << "triangle " << k / 3;
        previous = z;
    }
    // Further view changes wait for a frame counter that is a multiple of 10.
    brain.OnViewChanged();
    brain.Draw(kW, kH, 0);  // counter 1
    brain.WaitForSorts();
    std::vector<u32> scratch(brain.indexCount);
    EXPECT_FALSE(brain.TakeSortedIndices(scratch.data()));
    for (int i = 0; i < 8; ++i) brain.Draw(kW, kH, 0);  // counters 2 .. 9
    EXPECT_EQ(brain.sortRequested.load(), 1);
    brain.Draw(kW, kH, 0);  // counter 10
    EXPECT_EQ(brain.sortRequested.load(), 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(BrainGlTest, TheSlicePanelShowsGreyCellsBlackEmptyCellsAndTheMirroredPick) {
    CMiniNet net(24, 2);
    SSimulationBlock* b = net.Block();
    BuildTestActivityGrid(b, 16, 16);
    ResetBoldSignal(render.bold);
    for (u32 n = 0; n < b->NumNeurons; ++n) {
        SNeuronRecord* r = NeuronRecordFromIndex(b, n);
        for (u32 c = 0; c < r->compartmentCount; ++c) r->compartments[c].gAmpa = 1.0f;
    }
    view.width.store(kW);
    view.height.store(kH);
    view.layout = ComputeViewLayout(kW, kH, 12, 200, b->volumeEdge[0], 16);
    view.pickerSlice = 2;
    view.neuronSelected.store(1);
    view.pickedCellX = 0;  // volume column 0: the outline sits at the panel's right edge
    view.pickedCellY = 5;
    for (u64 step = 1; step <= 3; ++step) {
        b->stepCounter = step;
        UpdateBoldSignalRow(render.bold, CSimulationView(b), 2);
    }
    b->stepCounter = 3;  // the panel's own update then changes nothing
    const SViewLayout& l = view.layout;
    Clear();
    DrawLowerBand(render, CSimulationView(b), false);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const f32 ppv = l.slicePanelSide / 16.0f;
    auto cellPixel = [&](u32 i, u32 j) {
        const f32 x = SliceColumnLeft(16, j, ppv, l.slicePanelLeft) + 0.5f * ppv;
        const f32 y = f32(i) * ppv + l.slicePanelBottom + 0.5f * ppv;
        return ReadPixelsRgba(int(x), int(y), 1, 1);
    };
    // Neuron n of the mini network lies in column 2 + 3.5 (n mod 4), row 2 + 3.5 ((n / 4) mod 4),
    // with 1 + n mod 4 compartments: neuron 3 (column 12) has the plane's largest sum, neuron 1
    // (column 5) half of it.
    for (const auto& [column, share] : {std::pair<u32, f32>{12, 1.0f}, std::pair<u32, f32>{5, 0.5f}}) {
        const u32 cell = 2 * 256 + 2 * 16 + column;
        ASSERT_EQ(b->activityGrid.cellRecords[cell].count, 1u);
        const u8 expected = BoldGreyLevel(render.bold.signal[cell], render.bold.planeMax[2]);
        EXPECT_NEAR(f32(expected), share * 255.0f, 1.0f);
        const std::vector<u8> occupied = cellPixel(2, column);
        EXPECT_NEAR(int(occupied[0]), int(expected), 2) << column;
        EXPECT_EQ(occupied[0], occupied[1]);
        EXPECT_EQ(occupied[1], occupied[2]);
    }
    const std::vector<u8> empty = cellPixel(8, 8);
    EXPECT_EQ(int(empty[0]) + empty[1] + empty[2], 0) << "a cell without neurons stays black";
    // The band's background and the picker's yellow outline at the right edge.
    const std::vector<u8> band = ReadPixelsRgba(kW / 4, 4, 1, 1);
    EXPECT_EQ(band[2], 51);
    const f32 ppu = l.slicePixelsPerUnit;
    const std::vector<u8> outline =
        ReadPixelsRgba(int(l.slicePanelRight - 0.5f * ppu), int(5 * ppu + l.slicePanelBottom) - 1, 1, 3);
    bool yellow = false;
    for (int k = 0; k < 3; ++k) yellow |= outline[4 * k] == 255 && outline[4 * k + 1] == 255 && outline[4 * k + 2] == 0;
    EXPECT_TRUE(yellow) << "the picked cell of volume column 0 is outlined at the panel's right edge";
    WritePng(ArtefactFolder() + "/bold_panel.png", ReadPixelsRgba(0, 0, kW, kH), kW, kH);
    ResetBoldSignal(render.bold);
    FreeTestActivityGrid(b);
}

TEST_F(BrainGlTest, PictureOfTheSyntheticBrainWithTheNetworkInside) {
    CMiniNet net(64, 2);
    SSimulationBlock* b = net.Block();
    net.AttachComputeManager();
    BuildSyntheticBrain(theBrainModel, b, b->volumeEdge[0]);
    render.brainRenderer = std::make_unique<CNeuroDrawBrain>(render.RendererContext());
    auto* brain = static_cast<CNeuroDrawBrain*>(render.brainRenderer.get());
    ASSERT_TRUE(brain->Create(CSimulationView(b)));
    CNeuroDrawBox box(render.RendererContext());
    box.Create(CSimulationView(b));
    const SBoxViewOptions noBrain{0, 1, 1};
    box.SetOption(&noBrain, sizeof noBrain);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45.0, f64(kW) / kH, 1.0, 1000000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0, 0, b->volumeEdge[2] * 3.2, 0, 0, 0, 0, 1, 0);
    glRotatef(20, 1, 0, 0);
    glRotatef(140, 0, 1, 0);
    u8* bytes = nullptr;
    for (int frame = 0; frame < 3; ++frame) {
        Clear();
        box.Draw(kW, kH, 0);
        const i32 mode = kBrainColourModeVertex;
        brain->SetOption(&mode, sizeof mode);
        brain->Draw(kW, kH, 0);
        brain->WaitForSorts();
        box.UpdateFromSimulation();
        brain->UpdateFromSimulation();
        if (!bytes && (bytes = net.VoltageBuffer()))
            for (u32 n = 0; n < 64; ++n) bytes[n] = u8((n * 53) % 256);
        b->stepCounter += 1;
    }
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kW, kH);
    EXPECT_TRUE(WritePng(ArtefactFolder() + "/brain_with_network.png", picture, kW, kH));
    // The six regions' colours and the neurons both show.
    size_t reddish = 0, greenish = 0, bluish = 0;
    for (size_t i = 0; i < picture.size(); i += 4) {
        reddish += picture[i] > picture[i + 1] + 20 && picture[i] > picture[i + 2] + 20;
        greenish += picture[i + 1] > picture[i] + 20 && picture[i + 1] > picture[i + 2] + 20;
        bluish += picture[i + 2] > picture[i] + 20 && picture[i + 2] > picture[i + 1] + 20;
    }
    EXPECT_GT(reddish, 200u);
    EXPECT_GT(greenish, 200u);
    EXPECT_GT(bluish, 200u);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    SwapTestGlContext();
}

namespace {

// A retina that only shows an image: left half dark, right half bright.
class CImageRetina : public IRetinaInterface {
public:
    RgcTargetRecord* GetCellTargets(uint8_t, uint8_t, uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void GetRetinaSize(uint32_t* w, uint32_t* h) override { *w = *h = 8; }
    void AllocateCellTargets() override {}
    RgcTargetRecord* GetCellTargetsByIndex(uint8_t, uint32_t) override { return nullptr; }
    RgcTargetRecord* GetCellTargetTable() override { return nullptr; }
    uint32_t GetCellCount() override { return 0; }
    void SetSpikeCallback(SubmitRetinaSpikesCallback, void*) override {}
    void SetVolumeTextureCallbacks(SetVolumeTextureCallback, UpdateVolumeTextureCallback, void*) override {}
    void SetBarrierCallbacks(LockTokenSize, RegisterWorkerThreadForBarrier, ArriveAtBarrier, void*) override {}
    void Stop() override {}
    RetinaThreadHandle GetCaptureThread() override { return nullptr; }
    void Start() override {}
    void GetDisplayImage(float** buffer, uint32_t* height, uint32_t* width) override {
        *buffer = empty ? nullptr : image;
        *height = 8;
        *width = 8;
    }
    void SetBarrierLeaveCallback(LeaveBarrier) override {}
    float image[64];
    bool empty = false;
};

}  // namespace

TEST_F(BrainGlTest, TheRetinaPreviewCoversTheSlicePanelWithTheRetinasImage) {
    CImageRetina retina;
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 8; ++x) retina.image[y * 8 + x] = x < 4 ? 0.0f : 1.0f;
    block->RetinalInput = 1;
    EngineContextOf(block.get()).retina = &retina;
    view.width.store(kW);
    view.height.store(kH);
    view.layout = ComputeViewLayout(kW, kH, 12, 200, 32, 16);
    glGenTextures(1, &render.retinaPreviewTexture);
    glBindTexture(GL_TEXTURE_2D, render.retinaPreviewTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    const SViewLayout& l = view.layout;
    const int y = int(0.5f * (l.slicePanelBottom + l.slicePanelTop));
    const int left = int(l.slicePanelLeft + 0.1f * l.slicePanelSide), right = int(l.slicePanelRight - 0.1f * l.slicePanelSide);
    for (u8 shown : {0, 1}) {
        Clear();
        view.showRetinaPreview.store(shown);
        DrawRetinaPreview(render, CSimulationView(block.get()));
        const std::vector<u8> dark = ReadPixelsRgba(left, y, 1, 1), bright = ReadPixelsRgba(right, y, 1, 1);
        EXPECT_EQ(int(dark[0]), 0);
        EXPECT_EQ(int(bright[0]), shown ? 255 : 0) << "the preview shows only while it is switched on";
    }
    // A retina without an image leaves the panel as it was.
    retina.empty = true;
    Clear();
    DrawRetinaPreview(render, CSimulationView(block.get()));
    EXPECT_EQ(ReadPixelsRgba(right, y, 1, 1)[0], 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    view.showRetinaPreview.store(0);
    glDeleteTextures(1, &render.retinaPreviewTexture);
    render.retinaPreviewTexture = 0;
    EngineContextOf(block.get()).retina = nullptr;
}
