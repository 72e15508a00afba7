/*
 * Supplies what the renderers share: display toggles written into the simulation block, box sizes
 * and the volume frame, the voltage textures, and the building of shader programs. For the
 * textures, QueryPartitions asks compute node 0 for its neuron ranges, SetPartitions sizes one
 * texture for each range, MakeTextures creates them, and RefreshIfDue keeps them current.
 * MakeTextures has to run before the first Refresh, because that is when the texture names are
 * handed to the compute manager. The drawing, texture and shader functions need the OpenGL context
 * current on the calling thread.
 */
#include "NeuroDraw/NeuroDraw.h"

#include "SimulationBlock.h"
#include "neuronData.h"
#include "compute/ComputeInterfaces.h"
#include "compute/ComputeMgr.h"
#include "control/EngineContext.h"
#include "control/FrontEndHost.h"
#include "control/simulationControl.h"
#include "NeuroDraw/LgnInputView.h"
#include "NeuroDraw/SimulationView.h"
#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/lineRender.h"
#include "anatomy/BrainModel.h"

#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/Thread.h"

#include <atomic>
#include <cstring>
#include <string>

SNetworkSources EngineNetworkSources() {
    return SNetworkSources{&NetworkConstructionTracts(), &NetworkConstructionLines(), &theBrainModel};
}

void InstallNeuroDrawHooks() { frontEndHost.createLgnInputView = CreateLgnInputView; }

void CSimulationView::SwitchDrawStyle() {
    // Any value but 1 counts as not wireframe. Leaving wireframe sets the transparency to a fixed
    // 0.2, so a value chosen earlier is not brought back.
    if (block->wireframe != 1) {
        block->wireframe = 1;
        block->neuronTransparency = StartNeuronTransparency(block->NumNeurons);
    } else {
        block->wireframe = 0;
        block->neuronTransparency = 0.2f;
    }
}

bool CSimulationView::ToggleSpontaneousRelease(bool thalamic) {
    u8& release = thalamic ? block->thalamicMpspInsertion : block->corticalMpspInsertion;
    // The reference makes the flip land in the block itself; XOR with 1 swaps 0 and 1.
    release ^= 1;
    return release != 0;
}

void CSimulationView::ToggleVisualisationEnabled() {
    block->visualizationEnabled = block->visualizationEnabled ? 0 : 1;
}

f32 NeuronBoxHalfEdge(u32 neuronCount, f32 neuronDrawSize) {
    static const struct {
        u32 upTo;
        f32 halfEdge;
    } kTable[] = {{29999, 0.4f},   {49999, 0.3f},  {99999, 0.225f},  {199999, 0.15f},
                  {499999, 0.133f}, {799999, 0.1f}, {1499999, 0.0666f}};
    f32 edge = 0.05f;
    // The rows ascend, so the first limit that is not exceeded decides: 60,000 neurons take 0.225,
    // and more than 1,499,999 keep the 0.05 set above. New rows must keep this order.
    for (const auto& row : kTable) {
        if (neuronCount <= row.upTo) {
            edge = row.halfEdge;
            break;
        }
    }
    // A draw size of 0.4 leaves the table value unchanged and 0.8 doubles it, so 60,000 neurons
    // then get 0.45. Zero or a negative size falls back to the plain table value.
    const f32 scale = neuronDrawSize > 0.0f ? neuronDrawSize / 0.4f : 1.0f;
    return edge * scale;
}

void DrawVolumeWireFrame(const CSimulationView& simulation) {
    const f32* edge = simulation.Volume().edge;
    // The edges serve as half extents with a margin of one unit: an edge of 10 draws the frame
    // from -11 to 11.
    const f32 hx = edge[0] + 1.0f, hy = edge[1] + 1.0f, hz = edge[2] + 1.0f;
    // Corners 0 to 3 at -y, 4 to 7 at +y; faces listed from the last to the first.
    const f32 corner[8][3] = {{-hx, -hy, hz}, {hx, -hy, hz}, {hx, -hy, -hz}, {-hx, -hy, -hz},
                              {-hx, hy, hz},  {hx, hy, hz},  {hx, hy, -hz},  {-hx, hy, -hz}};
    static const u8 faces[6][4] = {{0, 1, 2, 3}, {3, 2, 6, 7}, {7, 6, 5, 4}, {4, 5, 1, 0}, {5, 6, 2, 1}, {7, 4, 0, 3}};
    // Each edge belongs to two faces and is therefore drawn twice, which shows if the lines are
    // blended.
    for (int f = 5; f >= 0; --f) {
        glBegin(GL_LINE_LOOP);
        for (u8 i : faces[f]) glVertex3fv(corner[i]);
        glEnd();
    }
}

f32 NeuronConductanceSum(const SNeuronRecord& record) {
    f32 sum = 0.0f;
    for (u32 c = 0; c < record.compartmentCount; ++c) {
        const SCompartment& comp = record.compartments[c];
        sum += comp.gAmpa + comp.gNmda + comp.gGabaA + comp.gGabaB;
    }
    return sum;
}

u32 VoltageTextureHeight(u32 neuronCount) {
    // Rounds up to whole rows, and the loop then rounds up to a power of two: 5 rows give a height
    // of 8, and no neurons give 1.
    const u32 rows = (neuronCount + kVoltageTextureWidth - 1) / kVoltageTextureWidth;
    u32 height = 1;
    while (height < rows) height <<= 1;
    return height;
}

// The outputs are written only on a match, so the caller has to preset them to tell when no range
// holds the neuron.
void FindTextureRangeOfNeuron(const STextureDesc* table, u32 count, u32 neuron, u8* rangeIndex, u32* firstNeuron) {
    if (!table) return;
    for (u32 i = 0; i < count; ++i) {
        const STextureDesc& d = table[i];
        // The sum is taken in 64 bits because a range ending near the top of the 32-bit numbers
        // would otherwise wrap and miss its own neurons.
        if (d.firstNeuron <= neuron && u64(neuron) < u64(d.firstNeuron) + d.neuronCount) {
            *rangeIndex = u8(i);
            *firstNeuron = d.firstNeuron;
            return;
        }
    }
}

// Texture coordinates in 16 bits, where 65536 would be one whole texture. With width 1024 and
// height 4, neuron 2050 is column 2 of row 2, so u = 2 x 64 = 128 and v = 2 x 16384 = 32768. The
// index must be below width x height, or v wraps.
void VoltageTexel(u32 i, u32 width, u32 height, u16* u, u16* v) {
    if (width == 0) width = kVoltageTextureWidth;
    if (height == 0) height = 1;
    *u = u16((i % width) * (65536u / width));
    *v = u16((65536u / height) * (i / width));
}

// Returns null for every failure on the way, so callers need a single test. The callers here call
// Release on the node when they are done with it.
IComputeNode* QueryComputeNode(const CSimulationView& simulation, u32 index) {
    if (!simulation.Attached()) return nullptr;
    IComputeMgr* manager = simulation.Find(&SEngineContext::computeManager);
    if (!manager) return nullptr;
    void* node = nullptr;
    if (manager->QueryNode(&node, index) != StatusOk || !node) return nullptr;
    return static_cast<IComputeNode*>(node);
}

// ---- Voltage textures --------------------------------------------------------------------

bool VoltageRefreshDue(const CSimulationView& simulation, u32 lastStep) {
    // A stopped simulation counts as due on every call, even though its step no longer changes.
    return lastStep != u32(simulation.Step()) || lastStep == kNoStepShown || simulation.State() == SimulationStopped;
}

void CVoltageTextures::QueryPartitions(const CSimulationView& simulation) {
    // Releasing first means that an early return below leaves an empty table and not the ranges of
    // an earlier network.
    Release();
    IComputeNode* node = QueryComputeNode(simulation, 0);
    if (!node) return;
    u32 count = 0;
    // The first call, without an array, asks only for the count; the second fills an array of that
    // size.
    node->GetPartitions(&count, nullptr);
    if (count == 0) {
        node->Release();
        return;
    }
    SNodePartition* ranges = static_cast<SNodePartition*>(RendererAlloc(sizeof(SNodePartition) * count));
    node->GetPartitions(&count, ranges);
    node->Release();
    std::vector<STextureDesc> table(count);
    for (u32 i = 0; i < count; ++i) {
        table[i].firstNeuron = ranges[i].firstNeuron;
        table[i].neuronCount = ranges[i].neuronCount;
    }
    free(ranges);
    SetPartitions(table.data(), count);
}

void CVoltageTextures::SetPartitions(const STextureDesc* table, u32 count) {
    textures.clear();
    // The old array is freed before the input is read, so the table passed in must not be this
    // object's own partitions.
    free(partitions);
    partitions = count ? static_cast<STextureDesc*>(RendererAlloc(sizeof(STextureDesc) * count)) : nullptr;
    partitionCount = count;
    // New partitions need new textures, so the next Refresh has to register them again.
    registered = false;
    for (u32 i = 0; i < count; ++i) {
        partitions[i] = STextureDesc{};
        partitions[i].firstNeuron = table[i].firstNeuron;
        partitions[i].neuronCount = table[i].neuronCount;
        partitions[i].width = kVoltageTextureWidth;
        partitions[i].height = VoltageTextureHeight(table[i].neuronCount);
    }
}

void CVoltageTextures::MakeTextures() {
    for (u32 i = 0; i < partitionCount; ++i) {
        // Partition i is set up on texture unit i + 1, and unit 0 is made active again at the end.
        glActiveTexture(GL_TEXTURE1 + i);
        auto texture = std::make_unique<GlTexture>(1, GL_RED, GL_UNSIGNED_BYTE);
        texture->width = i32(partitions[i].width);
        texture->height = i32(partitions[i].height);
        glGenTextures(1, &texture->name);
        glBindTexture(GL_TEXTURE_2D, texture->name);
        // Nearest filtering keeps neighbouring neurons' values from mixing. The minifying filter
        // must also be one without mipmaps, since only level 0 is supplied and the texture would
        // otherwise be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        // The null pointer only reserves storage; the texels are undefined until the first
        // refresh.
        glTexImage2D(GL_TEXTURE_2D, 0, texture->internalFormat, texture->width, texture->height, 0, texture->format,
                     texture->type, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        // The table holds a copy of the name, while the GlTexture holder owns the texture and
        // deletes it.
        partitions[i].texture = texture->name;
        textures.push_back(std::move(texture));
    }
    if (partitionCount) glActiveTexture(GL_TEXTURE0);
}

void CVoltageTextures::Refresh(const CSimulationView& simulation) {
    if (!simulation.Attached()) return;
    // Registration happens once for each set of partitions. The flag is set only when a manager
    // was found, so a refresh that comes too early tries again next time.
    if (!registered) {
        if (!partitions) {
            LogMessage(LogError, 0, "Attempted to assign uninitialized texture resource!");
        } else if (CComputeMgr* mgr = simulation.Find(&SEngineContext::computeManager)) {
            // The manager's interface takes the texture part of each entry.
            std::vector<SVoltageTextureDesc> descs(partitionCount);
            for (u32 i = 0; i < partitionCount; ++i)
                descs[i] = SVoltageTextureDesc{partitions[i].texture, partitions[i].width, partitions[i].height};
            IComputeMgr* manager = mgr;
            manager->SetVoltageTextures(descs.data(), partitionCount);
            registered = true;
        }
    }
    IComputeNode* node = QueryComputeNode(simulation, 0);
    if (!node) return;
    void* buffer = nullptr;
    node->GetVoltageBuffer(&buffer);
    // A node with a voltage buffer in host memory has it copied into the first texture here;
    // otherwise the node is asked to paint the registered textures itself.
    if (buffer) {
        if (!textures.empty()) {
            const GlTexture& t = *textures[0];
            glActiveTexture(GL_TEXTURE1);
            glBindTexture(GL_TEXTURE_2D, t.name);
            if (glGetError() != GL_NO_ERROR) LogMessage(LogError, 0, "glBindTexture() OpenGL API call returned an error.");
            // The upload reads the full width x height, including the rows added by rounding to a
            // power of two, so the buffer must cover those as well as the neurons.
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t.width, t.height, t.format, t.type, buffer);
            if (glGetError() != GL_NO_ERROR)
                LogMessage(LogError, 0, "glTexSubImage2D() OpenGL API call returned an error.");
            glBindTexture(GL_TEXTURE_2D, 0);
            if (glGetError() != GL_NO_ERROR) LogMessage(LogError, 0, "glBindTexture() OpenGL API call returned an error.");
            glActiveTexture(GL_TEXTURE0);
        }
    } else if (registered) {
        // A node that paints the textures itself needs this thread's context, promptly.
        if (!priorityRaised) {
            // The flag outlives Release, so the thread's priority is raised only once for this
            // object.
            priorityRaised = true;
            platform::SetThreadPriority(platform::CurrentThreadId(), platform::PriorityTimeCritical);
            platform::SleepMs(0);
        }
        node->UpdateVoltageTexture();
    }
    node->Release();
}

void CVoltageTextures::RefreshIfDue(const CSimulationView& simulation, u32* lastStep) {
    if (simulation.StopRequested()) return;
    // When nothing is due, or a stop is requested, lastStep stays as it was, so the step still
    // counts as not shown.
    if (!VoltageRefreshDue(simulation, *lastStep)) return;
    // The counter is read before the refresh: a step that ends meanwhile is shown by the next one.
    const u32 step = u32(simulation.Step());
    Refresh(simulation);
    *lastStep = step;
}

void CVoltageTextures::Release() {
    if (!textures.empty()) {
        glActiveTexture(GL_TEXTURE1 + partitionCount);
        textures.clear();
        glActiveTexture(GL_TEXTURE0);
    }
    free(partitions);
    // Clearing the pointer and the count lets Release run again on an empty object, as
    // QueryPartitions does on its first call.
    partitions = nullptr;
    partitionCount = 0;
    registered = false;
}

// ---- Shader programs ---------------------------------------------------------------------

namespace {

u32 CompileShader(GLenum kind, const char* source) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (!status) {
        GLint length = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        // The length includes the terminating zero, so 1 means an empty log. The shader name is
        // returned whether or not compilation succeeded.
        if (length > 1) {
            std::string log(size_t(length), '\0');
            glGetShaderInfoLog(shader, length, nullptr, log.data());
            LogMessage(LogFatal, 0, "Error compiling shader %d = %s", int(shader), log.c_str());
        }
    }
    return shader;
}

}  // namespace

u32 BuildShaderProgram(const char* vertexSource, const char* fragmentSource, u32* vertexShader, u32* fragmentShader,
                       const char* const* attributes, u32 attributeCount) {
    *vertexShader = CompileShader(GL_VERTEX_SHADER, vertexSource);
    *fragmentShader = CompileShader(GL_FRAGMENT_SHADER, fragmentSource);
    const GLuint program = glCreateProgram();
    glAttachShader(program, *fragmentShader);
    glAttachShader(program, *vertexShader);
    // Locations take effect only at linking, so they are bound before it. The first attribute gets
    // location 1, leaving 0 free, which in compatibility contexts stands for the vertex position.
    for (u32 i = 0; i < attributeCount; ++i) glBindAttribLocation(program, i + 1, attributes[i]);
    glLinkProgram(program);
    return program;
}

void DeleteShaderProgram(u32* program, u32* vertexShader, u32* fragmentShader) {
    // With nothing built, no OpenGL call is made, so a second call does nothing.
    if (!*program && !*vertexShader && !*fragmentShader) return;
    // OpenGL puts off deleting a program that is in use and shaders that are still attached, so
    // the program is unbound and its shaders detached first.
    glUseProgram(0);
    if (*program) {
        if (*vertexShader) glDetachShader(*program, *vertexShader);
        if (*fragmentShader) glDetachShader(*program, *fragmentShader);
    }
    if (*vertexShader) glDeleteShader(*vertexShader);
    if (*fragmentShader) glDeleteShader(*fragmentShader);
    if (*program) glDeleteProgram(*program);
    *program = *vertexShader = *fragmentShader = 0;
}
