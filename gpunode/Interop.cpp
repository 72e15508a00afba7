// The visualisation operations of the node: the devices paint the soma voltages straight into the
// renderers' textures, bring the selected neuron's detail back into the host records the panels
// read, and paint the LGN relay cells into the retina viewer's texture.
#include "gpunode/KilnworksNode.h"

#include "gpunode/EngineRecords.h"

#include "varnel/VarnelLog.h"

#include <cstdio>

// Stores the index even when it is out of range; RefreshSelectedNeuron does the range check. An
// index of 0xFFFFFFFF becomes -1 there and selects nothing. The compartment count is written
// before the atomic index, which the refresh loads first.
SVarnelStatus KilnworksNode::SelectNeuron(u32 neuron) {
    const SEngineNeuron* r = neuron < networkNeurons ? NeuronRecord(neuron) : nullptr;
    selectedCompartments = r && r->compartments ? r->compartmentCount : 0;
    selectedNeuron.store(i32(neuron));
    return StatusOk;
}

// Takes one texture per device, with textures[d] going to devices[d]. A null array passes only
// when there are no devices.
SVarnelStatus KilnworksNode::SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) {
    if (count != deviceCount || (count && !textures)) {
        const char* text = "KilnworksNode: Error assigning visualization texture resources, # textures does not match # GPUs!";
        fputs(text, stdout);
        fflush(stdout);
        EndProcessAtOnceAfterLine(text, -1);  // on the render thread: the simulation's threads still run
    }
    for (u32 d = 0; d < deviceCount; ++d) {
        DeviceContext& ctx = devices[d];
        // RefreshSelectedNeuron holds the same lock from mapping to unmapping, so a registration
        // cannot be replaced while it is mapped.
        std::lock_guard<std::mutex> guard(ctx.visualLock);
        runtime->SetDevice(ctx.runtimeId);
        // A texture registered before is not painted again: its registration goes.
        if (ctx.resource) runtime->UnregisterGLTexture(ctx.resource);
        ctx.texture = i32(textures[d].texture);
        ctx.textureWidth = textures[d].width;
        ctx.textureHeight = textures[d].height;
        ctx.resource = runtime->RegisterGLTexture(textures[d].texture, textures[d].width, textures[d].height);
    }
    return StatusOk;
}

SVarnelStatus KilnworksNode::ResetVisualization() {
    for (u32 d = 0; d < deviceCount; ++d) {
        DeviceContext& ctx = devices[d];
        std::lock_guard<std::mutex> guard(ctx.visualLock);
        // The renderer deletes its textures after a reset: a registration kept would map a
        // deleted texture on the next refresh.
        if (ctx.resource) {
            runtime->SetDevice(ctx.runtimeId);
            runtime->UnregisterGLTexture(ctx.resource);
        }
        // Null keeps a second reset from unregistering again, and texture -1 makes the refresh
        // pass over this device unless it owns the selected neuron.
        ctx.resource = nullptr;
        ctx.texture = -1;
    }
    return StatusOk;
}

SVarnelStatus KilnworksNode::GetVoltageBuffer(void** out) {
    if (out) *out = nullptr;
    return StatusOk;
}

SVarnelStatus KilnworksNode::UpdateVoltageTexture() {
    if (workersStarted.load()) RefreshSelectedNeuron();
    return 1;
}

// Works in two parts: each prepared device paints its texture and the selected neuron's owner
// copies its compartments to selectedDetail, then those values go into the host record. Weights
// follow only when a download is due.
void KilnworksNode::RefreshSelectedNeuron() {
    const i32 selected = selectedNeuron.load();
    // The test against firstNeuron comes before the subtraction, which would wrap for a smaller
    // index. With firstNeuron 1000 and 500 cells, 1200 gives entry 200, while 1600 is outside.
    const bool inside = selected >= 0 && u32(selected) < networkNeurons && u32(selected) >= firstNeuron &&
                        u32(selected) - firstNeuron < cellDevice.size();
    // 255 means no owner; it cannot match a device index, since a node drives at most 16.
    const u32 d = inside ? cellDevice[u32(selected) - firstNeuron] : 255;
    const u32 compartments = selectedCompartments;
    for (u32 i = 0; i < deviceCount; ++i) {
        DeviceContext& ctx = devices[i];
        if (!ctx.prepared.load(std::memory_order_acquire)) continue;
        std::lock_guard<std::mutex> guard(ctx.visualLock);
        const bool owner = i == d;
        // The owner is launched even without a texture, because the paint kernel's first thread
        // also copies the selected neuron's compartments.
        if (ctx.texture == -1 && !owner) continue;
        runtime->SetDevice(ctx.runtimeId);
        SKernelScalars sc{};
        // The kernel wants a device-local index: neuron 1200 with node start 1000 and device start
        // 150 becomes 50. 0xFFFFFFFF fails the kernel's range check, so nothing is copied.
        sc.selectedNeuron = owner ? u32(selected) - firstNeuron - ctx.firstNeuron : 0xFFFFFFFFu;
        sc.selectedCompartments = compartments;
        if (ctx.texture != -1 && ctx.resource) {
            sc.surface = runtime->MapSurface(ctx.resource);
            sc.textureWidth = ctx.textureWidth;
        }
        runtime->Launch(KernelId::PaintVoltages, ctx.neuronShape.blocks ? ctx.neuronShape : SLaunchShape{1, 1}, ctx.view, sc);
        // Copies no more records than the kernel writes: 300 compartments give 256 records of 28
        // bytes, 7168 bytes.
        if (owner)
            runtime->CopyToHost(selectedDetail, ctx.view.selectedRecords,
                                u64(compartments < kMaxSelectedCompartments ? compartments : kMaxSelectedCompartments) *
                                    sizeof(SSelectedCompartment));
        if (sc.surface) runtime->UnmapSurface(ctx.resource, sc.surface);
    }
    if (d == 255) return;

    DeviceContext& ctx = devices[d];
    SEngineNeuron* record = NeuronRecord(u32(selected));
    if (!record || !record->compartments) return;
    u64 step = 0;
    if (simulation) simulation->GetStepUnchecked(&step);
    bool weights = false;
    u32 weightCount = 0;
    // The flag lets the first refresh download at once; later ones wait until the interval has
    // passed since the last download.
    if (!weightsDownloaded || step >= lastWeightDownload + kWeightDownloadInterval) {
        std::lock_guard<std::mutex> guard(ctx.visualLock);
        runtime->SetDevice(ctx.runtimeId);
        lastWeightDownload = step;
        weightsDownloaded = 1;
        SKernelScalars sc{};
        sc.selectedNeuron = u32(selected) - firstNeuron - ctx.firstNeuron;
        sc.selectedCompartments = compartments;
        runtime->Launch(KernelId::DownloadWeights, SLaunchShape{1, 1}, ctx.view, sc);
        // The count is fetched first because it sizes the copy of the weights.
        runtime->CopyToHost(&weightCount, ctx.view.selectedWeightCount, 4);
        if (weightCount > kMaxSelectedWeights) weightCount = kMaxSelectedWeights;
        runtime->CopyToHost(ctx.selectedWeightsHost->Data(), ctx.view.selectedWeights, u64(weightCount) * 4);
        weights = true;
    }
    const u32 count = compartments < record->compartmentCount ? compartments : record->compartmentCount;
    u32 w = 0;
    for (u32 k = 0; k < count && k < kMaxSelectedCompartments; ++k) {
        SEngineCompartment& c = record->compartments[k];
        const SSelectedCompartment& s = selectedDetail[k];
        c.v = s.v;
        c.u = s.u;
        c.gAmpa = s.gAmpa;
        c.gNmda = s.gNmda;
        c.gGabaA = s.gGabaA;
        c.gGabaB = s.gGabaB;
        // The kernel packs weights compartment by compartment, so w must also move past
        // compartments that are not written. With 3, 2 and 4 synapses and no state on the second,
        // the third still starts at w = 5.
        if (!weights || !c.synapseState) {
            w += c.synapseCount;
            continue;
        }
        // The bound on w matters when the download was cut at kMaxSelectedWeights; synapses beyond
        // it keep their host weights.
        for (u32 j = 0; j < c.synapseCount && w < weightCount; ++j, ++w) {
            // Host weights are stored by group and lane, so the running synapse number j has to be
            // translated first.
            const SEngineSynapseSlot slot = EngineSynapseSlot(c.synapseCount, c.excitatorySynapseCount, j);
            (static_cast<SEngineSynapseState*>(c.synapseState) + slot.stateGroup)->weight[slot.lane] =
                ctx.selectedWeightsHost->Data()[w];
        }
    }
}

// Only device 0 paints this texture, under that device's visualLock. The unnamed second argument
// is ignored.
SVarnelStatus KilnworksNode::SetVolumeTexture(u32 textureA, u32, u32 width, u32 height) {
    if (deviceCount == 0) return StatusOk;
    DeviceContext& ctx = devices[0];
    std::lock_guard<std::mutex> guard(ctx.visualLock);
    runtime->SetDevice(ctx.runtimeId);
    if (volumeResource) runtime->UnregisterGLTexture(volumeResource);
    volumeTexture = i32(textureA);
    volumeWidth = width;
    volumeHeight = height;
    volumeResource = runtime->RegisterGLTexture(textureA, width, height);
    return StatusOk;
}

SVarnelStatus KilnworksNode::ReleaseVolumeTexture() {
    if (deviceCount == 0) return StatusOk;
    DeviceContext& ctx = devices[0];
    std::lock_guard<std::mutex> guard(ctx.visualLock);
    if (volumeResource) {
        runtime->SetDevice(ctx.runtimeId);
        runtime->UnregisterGLTexture(volumeResource);
    }
    volumeResource = nullptr;
    volumeTexture = -1;
    return StatusOk;
}

// A nonzero layer paints the lgnOn list and 0 the lgnOff list. The result is 1 on every path,
// painted or not.
SVarnelStatus KilnworksNode::UpdateVolumeTexture(u32 layer) {
    if (deviceCount == 0) return 1;
    DeviceContext& ctx = devices[0];
    std::lock_guard<std::mutex> guard(ctx.visualLock);
    if (volumeTexture == -1 || !volumeResource || !ctx.prepared.load(std::memory_order_acquire)) return 1;
    runtime->SetDevice(ctx.runtimeId);
    SKernelScalars sc{};
    sc.surface = runtime->MapSurface(volumeResource);
    if (!sc.surface) return 1;
    sc.textureWidth = volumeWidth;
    const bool on = layer != 0;
    sc.list = on ? ctx.lgnOn.device ? ctx.lgnOn.device->Data() : nullptr : ctx.lgnOff.device ? ctx.lgnOff.device->Data() : nullptr;
    sc.listCount = on ? ctx.lgnOnCount : ctx.lgnOffCount;
    // Entry i of the list paints texel i: at width 64, entry 130 lands at x 2, y 2. An empty list
    // skips the launch, but the surface is still unmapped below.
    if (sc.list && sc.listCount) runtime->Launch(KernelId::PaintListed, ShapeFor(sc.listCount, 64), ctx.view, sc);
    runtime->UnmapSurface(volumeResource, sc.surface);
    return 1;
}
