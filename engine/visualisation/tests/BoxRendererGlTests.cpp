// The box renderer and the shared OpenGL helpers in a real context (Mesa on a virtual X server):
// the colours the shader gives neurons of both kinds at the ends of the voltage scale, read back;
// the same picture from host memory as from buffer objects; no OpenGL error after a frame; the
// caches keeping repeated state calls away from OpenGL; the video memory the renderer reports;
// the tract-line layer; and a picture of the mini network drawn as boxes.
#include "FatalRecorder.h"
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "NeuroDraw/boxRender.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "compute/ComputeMgr.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/RenderThread.h"

#include "varnel/VarnelLog.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kSize = 256;

// Counting stand-ins for the cached state functions; they forward to OpenGL.
std::map<std::string, int> calls;
class CCountingGlCalls final : public CDirectGlCalls {
public:
    void Enable(GLenum c) override {
        ++calls["enable"];
        CDirectGlCalls::Enable(c);
    }
    void Disable(GLenum c) override {
        ++calls["disable"];
        CDirectGlCalls::Disable(c);
    }
    void Color4ubv(const GLubyte* rgba) override {
        ++calls["colour"];
        CDirectGlCalls::Color4ubv(rgba);
    }
    void Viewport(GLint x, GLint y, GLsizei w, GLsizei h) override {
        ++calls["viewport"];
        CDirectGlCalls::Viewport(x, y, w, h);
    }
    void VertexPointer(GLint size, GLenum type, GLsizei stride, const void* p) override {
        ++calls["vertexPointer"];
        CDirectGlCalls::VertexPointer(size, type, stride, p);
    }
    void NormalPointer(GLenum type, GLsizei stride, const void* p) override {
        ++calls["normalPointer"];
        CDirectGlCalls::NormalPointer(type, stride, p);
    }
    void BindBuffer(GLenum target, GLuint buffer) override {
        ++calls["bindBuffer"];
        CDirectGlCalls::BindBuffer(target, buffer);
    }
};

class BoxRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeEngineProcess();
        std::string why;
        if (!MakeTestGlContext(kSize, kSize, &why, &gl)) GTEST_SKIP() << why;
        SetLogConsoleSink(&BoxRendererTest::Capture, &log);
        settings.showAxes.store(0);
        calls.clear();
    }
    void TearDown() override { SetLogConsoleSink(nullptr, nullptr); }
    static void Capture(void* context, const char* text, size_t length) {
        static_cast<std::string*>(context)->append(text, length);
    }

    // Looks straight down the z axis at the drawing position of neuron n's soma, with its box
    // filling the middle of the picture.
    static void LookAtNeuron(SSimulationBlock* block, u32 n, f32 halfExtent) {
        const SMiniNeuron m = MiniNeuron(n, block->NumNeurons);
        const f32 x = DrawCoordinate(m.soma[0], block->volumeEdge[0]);
        const f32 y = DrawCoordinate(m.soma[1], block->volumeEdge[1]);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(x - halfExtent, x + halfExtent, y - halfExtent, y + halfExtent, -1000, 1000);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
    }
    static void LookAtVolume(SSimulationBlock* block) {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        gluPerspective(45.0, 1.0, 1.0, 1000000.0);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        gluLookAt(0, 0, block->volumeEdge[2] * 3.5, 0, 0, 0, 0, 1, 0);
        glRotatef(30, 1, 0, 0);
        glRotatef(140, 0, 1, 0);
    }
    // One frame as the render thread runs it: draw, then refresh the textures.
    static void Frame(CNeuroDrawBox& box) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        box.Draw(kSize, kSize, 0);
        box.UpdateFromSimulation();
    }

    std::string log;
    CCountingGlCalls counting;
    CRendererTestContext renderers{MiniNetSources(), counting};
    CGlState& gl = renderers.gl;
    SRendererSettings& settings = renderers.settings;
};

TEST_F(BoxRendererTest, NeuronsOfBothKindsShowTheShadersColoursAtBothEndsOfTheScale) {
    CMiniNet net(8, 2);
    SSimulationBlock* block = net.Block();
    net.AttachComputeManager();
    CNeuroDrawBox box(renderers.context);
    ASSERT_TRUE(box.Create(CSimulationView(block)));
    ASSERT_EQ(box.voltage.PartitionCount(), 1u);
    EXPECT_EQ(box.voltage.Table()[0].neuronCount, 8u);
    EXPECT_EQ(box.voltage.Table()[0].height, 1u);
    Frame(box);  // registers the textures: the CPU node makes its buffer
    u8* bytes = net.VoltageBuffer();
    ASSERT_NE(bytes, nullptr);
    ASSERT_TRUE(box.voltage.Registered());
    // Neuron 0 is excitatory, neuron 4 inhibitory (every fifth).
    ASSERT_EQ(MiniNeuron(0, 8).flags & 1, 1);
    ASSERT_EQ(MiniNeuron(4, 8).flags & 1, 0);
    // Opaque, to read the colour itself (the shader's alpha is the voltage).
    gl.SetCapability(GL_BLEND, false);
    struct Case {
        u32 neuron;
        u8 voltage;
        bool excitatory;
    } cases[] = {{0, 0, true}, {0, 255, true}, {4, 0, false}, {4, 255, false}, {0, 128, true}, {4, 64, false}};
    for (const Case& c : cases) {
        memset(bytes, 0, 8);
        bytes[c.neuron] = c.voltage;
        block->stepCounter += 1;  // a new step: the frame refreshes the texture
        Frame(box);               // uploads this step's bytes
        LookAtNeuron(block, c.neuron, 1.0f);
        Frame(box);
        const std::vector<u8> pixel = ReadPixelsRgba(kSize / 2, kSize / 2, 1, 1);
        f32 expected[4];
        BoxShaderColour(f32(c.voltage) / 255.0f, c.excitatory, 1.2f, 0.4f, expected);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(Near(pixel[i], ColourByte(expected[i]), 2))
                << "neuron " << c.neuron << " voltage " << int(c.voltage) << " channel " << i << ": " << int(pixel[i])
                << " expected " << int(ColourByte(expected[i]));
    }
    gl.SetCapability(GL_BLEND, true);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(BoxRendererTest, HostMemoryDrawsTheSamePictureAsBufferObjects) {
    CMiniNet net(24, 2);
    SSimulationBlock* block = net.Block();
    net.AttachComputeManager();
    auto draw = [&](bool hostMemory) {
        settings.disableVbo = hostMemory;
        CNeuroDrawBox box(renderers.context);
        box.Create(CSimulationView(block));
        EXPECT_EQ(box.buffersCreated, hostMemory ? 0 : 1);
        EXPECT_EQ(box.neuronVertices == nullptr, !hostMemory);
        Frame(box);
        u8* bytes = net.VoltageBuffer();
        for (u32 n = 0; n < 24; ++n) bytes[n] = u8(n * 10);
        block->stepCounter += 1;
        LookAtVolume(block);
        Frame(box);
        Frame(box);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return ReadPixelsRgba(0, 0, kSize, kSize);
    };
    settings.showAxes.store(1);
    // The tract lines are drawn in a random order: where the two cross, blending in the other
    // order may change a channel by a step or two.
    auto differing = [](const std::vector<u8>& a, const std::vector<u8>& b) {
        size_t n = 0;
        for (size_t i = 0; i < a.size(); i += 4)
            n += !Near(a[i], b[i], 2) || !Near(a[i + 1], b[i + 1], 2) || !Near(a[i + 2], b[i + 2], 2);
        return n;
    };
    const std::vector<u8> buffers0 = draw(false);
    const std::vector<u8> buffers = draw(false);
    const std::vector<u8> host = draw(true);
    ASSERT_EQ(buffers.size(), host.size());
    EXPECT_EQ(differing(buffers0, buffers), 0u) << "the same picture twice";
    size_t lit = 0;
    for (size_t i = 0; i < buffers.size(); i += 4) lit += buffers[i] + buffers[i + 1] + buffers[i + 2] > 0;
    const size_t different = differing(buffers, host);
    EXPECT_EQ(different, 0u);
    EXPECT_GT(lit, 500u);  // the network and its outline are drawn
    if (different) {
        WritePng(ArtefactFolder() + "/boxes_buffers.png", buffers, kSize, kSize);
        WritePng(ArtefactFolder() + "/boxes_host.png", host, kSize, kSize);
    }
}

TEST_F(BoxRendererTest, ReportsTheVideoMemoryItUses) {
    CMiniNet net(24, 2);
    net.AttachComputeManager();
    CNeuroDrawBox box(renderers.context);
    box.Create(CSimulationView(net.Block()));
    // Eight 12-byte corners and 24 four-byte indices per neuron, the two tracts' 16 points of 10
    // bytes and their 14 segments of two indices.
    EXPECT_EQ(box.tractVertexCount, 16u);
    EXPECT_EQ(box.tractIndexCount, 28u);
    EXPECT_EQ(box.VideoMemoryBytes(), 24u * 192 + 16 * 10 + 28 * 4);
    EXPECT_NE(log.find("3D visualization data video memory usage (explicit): 4 KiB"), std::string::npos) << log;
    EXPECT_NE(log.find("3D visualization is started."), std::string::npos) << log;
    box.Release();
    EXPECT_EQ(box.VideoMemoryBytes(), 0u);
    EXPECT_NE(log.find("Freeing BoxRender visualization resources."), std::string::npos);
    // Without buffer objects nothing lives in video memory.
    settings.disableVbo = true;
    CNeuroDrawBox host(renderers.context);
    log.clear();
    host.Create(CSimulationView(net.Block()));
    EXPECT_NE(log.find("3D visualization data video memory usage (explicit): 0 KiB"), std::string::npos) << log;
}

TEST_F(BoxRendererTest, TractLinesTakeTheirSegmentsDirectionAndTheLayersAlpha) {
    CMiniNet net(8, 2);
    CNeuroDrawBox box(renderers.context);
    settings.disableVbo = true;  // the host arrays stay readable
    box.Create(CSimulationView(net.Block()));
    ASSERT_EQ(box.tractVertexCount, 16u);
    const u8 alpha = u8(std::floor(TractLineAlpha(16) * 256.0f));
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(box.tractVertices[i].a, alpha) << i;
    // Each tract's indices join consecutive points of that tract only.
    for (u32 i = 0; i < box.tractIndexCount; i += 2) {
        EXPECT_EQ(box.tractIndices[i + 1], box.tractIndices[i] + 1);
        EXPECT_NE(box.tractIndices[i] % 8, 7u);
    }
    // The second tract runs along -x, +y: its colour has no blue. Which tract came first is the
    // shuffle's choice; find it by its colour.
    bool found = false;
    for (u32 start : {0u, 8u}) {
        const TractLineVertex& v = box.tractVertices[start + 1];
        if (v.b == 0) {
            found = true;
            EXPECT_EQ(v.r, v.g);
            EXPECT_EQ(v.r, u8(std::floor(1.0 / std::sqrt(2.0) * 256)));
            EXPECT_EQ(box.tractVertices[start].r, v.r);  // the first point takes the first segment's colour
        }
    }
    EXPECT_TRUE(found);
    // The tracts' points entered the bounds: the last point of the first tract is beyond every soma.
    EXPECT_GE(box.boundsMax[2], DrawCoordinate(14, 16));
}

TEST_F(BoxRendererTest, WithoutTexturesEveryRefreshSaysSoAndNothingIsDrawn) {
    CMiniNet net(8, 2);  // no compute manager: no node, no partitions
    CNeuroDrawBox box(renderers.context);
    box.Create(CSimulationView(net.Block()));
    EXPECT_EQ(box.voltage.PartitionCount(), 0u);
    log.clear();
    Frame(box);
    net.Block()->stepCounter += 1;
    Frame(box);
    size_t said = 0;
    for (size_t at = 0; (at = log.find("Attempted to assign uninitialized texture resource!", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, 2u) << log;
    LookAtNeuron(net.Block(), 0, 1.0f);
    gl.SetCapability(GL_BLEND, false);
    Frame(box);
    const std::vector<u8> pixel = ReadPixelsRgba(kSize / 2, kSize / 2, 1, 1);
    EXPECT_EQ(pixel[0] + pixel[1] + pixel[2], 0);
    gl.SetCapability(GL_BLEND, true);
}

TEST_F(BoxRendererTest, OptionsNeedTheirThreeBytes) {
    CNeuroDrawBox box(renderers.context);
    const u8 off[3] = {0, 0, 0};
    box.SetOption(off, 2);
    box.SetOption(nullptr, 3);
    box.SetOption(off, 4);
    EXPECT_EQ(box.showBrain + box.showTractLines + box.showNeurons, 3);
    const u8 some[3] = {1, 0, 1};
    box.SetOption(some, 3);
    EXPECT_EQ(box.showBrain, 1);
    EXPECT_EQ(box.showTractLines, 0);
    EXPECT_EQ(box.showNeurons, 1);
}

TEST_F(BoxRendererTest, CachesKeepRepeatedStateCallsFromOpenGL) {
    gl.SetColour(10, 20, 30, 40);
    gl.SetColour(10, 20, 30, 40);
    gl.SetColour(10, 20, 30, 41);
    EXPECT_EQ(calls["colour"], 2);
    gl.SetViewport(1, 2, 30, 40);
    gl.SetViewport(1, 2, 30, 40);
    EXPECT_EQ(calls["viewport"], 1);
    gl.SetCapability(GL_DEPTH_TEST, true);
    gl.SetCapability(GL_DEPTH_TEST, true);
    gl.SetCapability(GL_DEPTH_TEST, false);
    EXPECT_EQ(calls["enable"], 1);
    EXPECT_EQ(calls["disable"], 1);
    calls.clear();
    {
        CGLScopedStateDisabler off(gl, GL_DEPTH_TEST);  // already off: nothing to do, nothing to undo
        CGLScopedStateEnabler on(gl, GL_LIGHTING);      // already on (the initial state)
    }
    EXPECT_EQ(calls["enable"] + calls["disable"], 0);
    {
        CGLScopedStateDisabler off(gl, GL_LIGHTING);
        EXPECT_FALSE(gl.CapabilityEnabled(GL_LIGHTING));
        CGLScopedStateDisabler again(gl, GL_LIGHTING);  // nested: the outer one restores
    }
    EXPECT_TRUE(gl.CapabilityEnabled(GL_LIGHTING));
    EXPECT_EQ(calls["disable"], 1);
    EXPECT_EQ(calls["enable"], 1);
    gl.InvalidateArrayState();
    const f32 points[6] = {};
    gl.VertexPointer(3, GL_FLOAT, 12, points);
    gl.VertexPointer(3, GL_FLOAT, 12, points);
    gl.VertexPointer(2, GL_FLOAT, 8, points);
    EXPECT_EQ(calls["vertexPointer"], 2);
    gl.NormalPointer(GL_FLOAT, 12, points);
    gl.NormalPointer(GL_FLOAT, 12, points);
    EXPECT_EQ(calls["normalPointer"], 1);

    // A renderer's frames: the second frame sets no state the first left behind.
    CMiniNet net(8, 2);
    net.AttachComputeManager();
    CNeuroDrawBox box(renderers.context);
    box.Create(CSimulationView(net.Block()));
    Frame(box);
    calls.clear();
    Frame(box);
    const int colours = calls["colour"];
    Frame(box);
    EXPECT_EQ(calls["colour"], 2 * colours);
    // The tract lines' white, set again every frame because their colour array leaves OpenGL's
    // colour undefined.
    EXPECT_EQ(colours, 1);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(BoxRendererTest, PictureOfTheNetworkAsBoxes) {
    CMiniNet net(64, 2);
    SSimulationBlock* block = net.Block();
    net.AttachComputeManager();
    CNeuroDrawBox box(renderers.context);
    box.Create(CSimulationView(block));
    Frame(box);
    u8* bytes = net.VoltageBuffer();
    for (u32 n = 0; n < 64; ++n) bytes[n] = u8((n * 37) % 256);
    block->stepCounter += 1;
    settings.showAxes.store(1);
    LookAtVolume(block);
    Frame(box);
    Frame(box);
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kSize, kSize);
    EXPECT_TRUE(WritePng(ArtefactFolder() + "/boxes.png", picture, kSize, kSize));
    // Bluish (excitatory) and reddish (inhibitory) boxes both show.
    size_t blue = 0, red = 0;
    for (size_t i = 0; i < picture.size(); i += 4) {
        blue += picture[i + 2] > picture[i] + 20;
        red += picture[i] > picture[i + 2] + 20;
    }
    EXPECT_GT(blue, 50u);
    EXPECT_GT(red, 10u);
}

}  // namespace

// ---- Line and mesh renderers ---------------------------------------------------------------

#include "MiniBrain.h"
#include "NeuroDraw/lineRender.h"
#include "NeuroDraw/meshRender.h"

namespace {

TEST_F(BoxRendererTest, TheBlockChoosesTheMainRenderer) {
    CMiniNet net(8, 2);
    SSimulationBlock* block = net.Block();
    struct Case {
        u32 wireframe;
        u8 mesh;
        const char* kind;
    } cases[] = {{0, 0, "box"}, {1, 0, "line"}, {1, 1, "line"}, {0, 1, "mesh"}};
    for (const Case& c : cases) {
        block->wireframe = c.wireframe;
        SWindowSettings window;
        window.meshView = c.mesh;
        std::unique_ptr<INeuroDraw> r = MakeEngineMainRenderer(CSimulationView(block), window, renderers.context);
        const std::string kind = dynamic_cast<CNeuroDrawLine*>(r.get())   ? "line"
                                 : dynamic_cast<CNeuroDrawMesh*>(r.get()) ? "mesh"
                                 : dynamic_cast<CNeuroDrawBox*>(r.get())  ? "box"
                                                                          : "?";
        EXPECT_EQ(kind, c.kind) << c.wireframe << int(c.mesh);
    }
    block->wireframe = 0;
}

TEST_F(BoxRendererTest, LineRendererDrawsTheNetworkFromItsBatches) {
    CMiniNet net(64, 2);
    SSimulationBlock* block = net.Block();
    net.AttachComputeManager();
    block->neuronTransparency = 1.0f;
    CNeuroDrawLine line(renderers.context);
    ASSERT_TRUE(line.Create(CSimulationView(block)));
    EXPECT_EQ(line.buffersReady, 1);
    EXPECT_GT(line.videoMemoryBytes, 0u);
    for (const DrawBatch* b : line.batches) {
        EXPECT_EQ(b->hostVertices, nullptr);  // released after the upload
        ASSERT_NE(b->vbo, nullptr);
        EXPECT_EQ(b->vbo->uploadFailed, 0);
    }
    EXPECT_NE(log.find("3D visualization (linerender) video memory usage: "), std::string::npos) << log;
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    line.Draw(kSize, kSize, 0);
    line.UpdateFromSimulation();
    u8* bytes = net.VoltageBuffer();
    ASSERT_NE(bytes, nullptr);
    memset(bytes, 255, 64);  // every neuron at the top of its scale: opaque lines
    block->stepCounter += 1;
    LookAtVolume(block);
    glClear(GL_COLOR_BUFFER_BIT);
    line.Draw(kSize, kSize, 0);
    line.UpdateFromSimulation();
    glClear(GL_COLOR_BUFFER_BIT);
    line.Draw(kSize, kSize, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kSize, kSize);
    WritePng(ArtefactFolder() + "/lines.png", picture, kSize, kSize);
    size_t lit = 0;
    for (size_t i = 0; i < picture.size(); i += 4) lit += picture[i] + picture[i + 1] + picture[i + 2] > 30;
    EXPECT_GT(lit, 300u);
    line.Release();
    EXPECT_NE(log.find("Freeing LineRender resources."), std::string::npos);
}

TEST_F(BoxRendererTest, LineRendererWithoutBufferObjectsDrawsNoSegments) {
    CMiniNet net(16, 2);
    net.AttachComputeManager();
    settings.disableVbo = true;
    CNeuroDrawLine line(renderers.context);
    log.clear();
    line.Create(CSimulationView(net.Block()));
    EXPECT_EQ(line.buffersReady, 0);
    EXPECT_NE(log.find("3D visualization (linerender) video memory usage: 0 KiB"), std::string::npos) << log;
    line.Draw(kSize, kSize, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(BoxRendererTest, MeshRendererDrawsTheCortexInItsColours) {
    CMiniNet net(64, 2);
    CBrainModel model;
    BuildMiniBrain(model, net.Block());
    for (u32 sf = 0; sf < 5; ++sf)  // into the mini network's volume of 16
        for (u32 v = 0; v < model.vertexCount[sf]; ++v) {
            model.vertices[sf][v].x *= 0.5f;
            model.vertices[sf][v].y *= 0.5f;
            model.vertices[sf][v].z *= 0.5f;
        }
    renderers.context.sources.brain = &model;
    {
        CNeuroDrawMesh mesh(renderers.context);
        ASSERT_TRUE(mesh.Create(CSimulationView(net.Block())));
        EXPECT_EQ(mesh.vboReady, 1);
        EXPECT_NE(log.find("3D visualization data video memory usage (explicit): 0 KiB"), std::string::npos) << log;
        NeuronRecordFromIndex(net.Block(), 5)->compartments[0].gNmda = 2.0f;
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        LookAtVolume(net.Block());
        CGLScopedStateDisabler culling(gl, GL_CULL_FACE);  // the hand-made plates face one way only
        mesh.Draw(kSize, kSize, 0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        const std::vector<u8> picture = ReadPixelsRgba(0, 0, kSize, kSize);
        WritePng(ArtefactFolder() + "/mesh.png", picture, kSize, kSize);
        // The plates in their region colours: reddish (label 1) and bluish (label 2) areas.
        size_t red = 0, blue = 0;
        for (size_t i = 0; i < picture.size(); i += 4) {
            red += picture[i] > picture[i + 2] + 5;
            blue += picture[i + 2] > picture[i] + 5;
        }
        EXPECT_GT(red, 100u);
        EXPECT_GT(blue, 100u);
    }
    renderers.context.sources.brain = &theBrainModel;
    model.Clear();
}

}  // namespace
