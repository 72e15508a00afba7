// The network upload: the node reads the engine's network once, through the simulation's
// description of it, and copies each device's share into flat device arrays, with the per-type
// tables in constant blocks and textures. The per-type tables come from the description, which is
// the engine's one conversion of the project (the CPU node's threads copy the same).
#include "gpunode/KilnworksNode.h"

#include "gpunode/EngineRecords.h"
#include "gpunode/NetworkTables.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Region code of the lateral geniculate nucleus.
constexpr u16 kLateralGeniculate = 0x800D;

// The synapse record `index` of NUMA node `node`'s pool, or null.
const SEngineSynapse* SynapseRecord(const SNodeSimulationData& n, u32 node, u64 index) {
    // A description with a node count of 0 is read as having one pool. Callers must handle null,
    // which stands for a node out of range or a node without a pool; the index itself is not
    // checked against the pool's length.
    const u32 nodes = n.nodeCount ? n.nodeCount : 1;
    if (node >= nodes || node >= kNodeDataNodes || !n.synapsePoolBase[node]) return nullptr;
    // The stride comes from the description when it gives one, so records may be spaced wider than
    // the struct that reads them.
    const u64 size = n.synapseElementSize ? n.synapseElementSize : sizeof(SEngineSynapse);
    return reinterpret_cast<const SEngineSynapse*>(static_cast<const u8*>(n.synapsePoolBase[node]) + index * size);
}

// The NUMA node whose range holds network neuron `index` (0 with fewer than two nodes).
u32 NodeOfNeuron(const SNodeSimulationData& n, u32 index) {
    // With a single node the ranges are not consulted at all. Otherwise the end of a range is
    // exclusive, and a neuron that no range holds falls back to node 0.
    if (n.nodeCount < 2) return 0;
    for (u32 k = 0; k < n.nodeCount; ++k)
        if (index >= n.nodeRanges[k].firstNeuron && index < n.nodeRanges[k].endNeuron) return k;
    return 0;
}

[[noreturn]] void GatherFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void GatherFailure(const char* format, ...) {
    // A longer message is cut to 511 characters by vsnprintf, which still ends it with a zero, so
    // the strlen below stays in bounds.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fputs(text, stdout);
    // Flushed by hand because the process is about to end at once, and buffered output could be
    // lost.
    fflush(stdout);
    // The host's message shows the line without its end.
    const size_t length = strlen(text);
    if (length && text[length - 1] == '\n') text[length - 1] = '\0';
    EndProcessAtOnceAfterLine(text, -1);  // on a device worker: the other threads still run
}

}  // namespace

// ---- Node-wide counting (Start) ------------------------------------------------------------

void KilnworksNode::BuildCellIndexMap() {
    // The map is indexed by network neuron number, and 255 marks a neuron that no device of this
    // node holds. Device numbers stay far below 255, so the marker cannot collide with one.
    cellDevice.assign(networkNeurons, 255);
    for (u32 d = 0; d < deviceCount; ++d) {
        const DeviceContext& ctx = devices[d];
        for (u32 i = 0; i < ctx.neuronCount; ++i) {
            // Device ranges are relative to the node's range, which is itself relative to the
            // network. With the node starting at 1000 and the device at 500, local neuron 3 is
            // network neuron 1503.
            const u32 g = firstNeuron + ctx.firstNeuron + i;
            if (g < networkNeurons) cellDevice[g] = u8(d);
        }
    }
}

// Sizes each device's arrays before any is made, so it must run after BuildCellIndexMap, whose
// cellDevice decides which device a terminal counts for. InitDevice then relies on the counts left
// in the contexts and on the freshly sized synapseMap.
void KilnworksNode::CountDeviceLoad() {
    const SNodeSimulationData& n = *network;
    nodeSynapses = 0;
    nodeSynapseNumbers = 0;
    // The terminals onto each device, from presynaptic neurons of every range (a device must
    // deliver the spikes of other devices' neurons too), and the largest count of one neuron.
    u32 terminals[kMaxDevices] = {}, most[kMaxDevices] = {}, retina[kMaxDevices] = {};
    for (u32 g = 0; g < networkNeurons; ++g) {
        const SEngineNeuron* r = NeuronRecord(g);
        if (!r || !r->axonTerminals) continue;
        // Counted per presynaptic neuron first, so that the largest fan-out onto one device can be
        // taken as well as the total.
        u32 onto[kMaxDevices] = {};
        for (u32 t = 0; t < r->axonTerminalCount; ++t) {
            const SEngineSynapse* s = SynapseRecord(n, r->axonTerminals[t].node, r->axonTerminals[t].synapse);
            // A missing record becomes the largest u32, which fails the range test on the next
            // line before cellDevice is indexed with it.
            const u32 target = s ? (s->target & kEngineNeuronIndexMask) : 0xFFFFFFFFu;
            if (target >= networkNeurons || cellDevice[target] == 255) continue;
            ++onto[cellDevice[target]];
        }
        for (u32 d = 0; d < deviceCount; ++d) {
            terminals[d] += onto[d];
            most[d] = std::max(most[d], onto[d]);
        }
    }
    // Retina terminals are tallied the same way but kept in a separate count, since they get their
    // own arrays and their own numbering by source cell.
    const auto* sources = static_cast<const SEngineExternalSource*>(static_cast<void*>(n.externalSources));
    for (u32 c = 0; sources && c < n.externalSourceCount; ++c) {
        for (u32 t = 0; t < sources[c].terminalCount && sources[c].terminals; ++t) {
            const SEngineSynapse* s = SynapseRecord(n, sources[c].terminals[t].node, sources[c].terminals[t].synapse);
            const u32 target = s ? (s->target & kEngineNeuronIndexMask) : 0xFFFFFFFFu;
            if (target < networkNeurons && cellDevice[target] != 255) ++retina[cellDevice[target]];
        }
    }
    u64 c = 0, s = 0, t = 0, rt = 0;
    for (u32 d = 0; d < deviceCount; ++d) {
        DeviceContext& ctx = devices[d];
        u64 compartments = 0, sum = 0, lowest = ~0ull, highest = 0;
        for (u32 i = 0; i < ctx.neuronCount; ++i) {
            const u32 g = firstNeuron + ctx.firstNeuron + i;
            const SEngineNeuron* r = NeuronRecord(g);
            if (!r || !r->compartments) continue;
            compartments += r->compartmentCount;
            // Pool indices restart on each NUMA node. Adding the node's offset gives the node-wide
            // synapse number, the key that synapses and terminals share in synapseMap.
            const u32 offset = n.nodeSynapseOffsets[NodeOfNeuron(n, g)];
            for (u32 k = 0; k < r->compartmentCount; ++k) {
                const SEngineCompartment& cmp = r->compartments[k];
                if (!cmp.synapseCount) continue;
                const u64 first = u64(offset) + cmp.firstSynapse;
                lowest = std::min(lowest, first);
                highest = std::max(highest, first + cmp.synapseCount);
                sum += cmp.synapseCount;
            }
        }
        // The larger of number span and plain sum is used, so gaps in the numbering cannot make
        // the arrays too small. Compartments at 100 with 10 synapses and at 120 with 5 span 25
        // numbers but hold 15 synapses, so 25 entries are reserved. With no synapses, lowest stays
        // above highest and the span is 0.
        const u64 span = highest > lowest ? highest - lowest : 0;
        ctx.compartmentCount = u32(compartments);
        ctx.synapseCount = u32(std::max(span, sum));
        ctx.terminalCount = terminals[d];
        ctx.maxTerminals = most[d];
        ctx.retinaTerminalCount = retina[d];
        // Running totals over the devices before this one, so device 0 gets zeros and the totals
        // grow only after they are stored.
        ctx.compartmentsBefore = c;
        ctx.synapsesBefore = s;
        ctx.terminalsBefore = t;
        ctx.retinaTerminalsBefore = rt;
        c += ctx.compartmentCount;
        s += ctx.synapseCount;
        t += ctx.terminalCount;
        rt += ctx.retinaTerminalCount;
        nodeSynapses += ctx.synapseCount;
        nodeSynapseNumbers = u32(std::max<u64>(nodeSynapseNumbers, highest));
    }
    // The highest number was kept as an exclusive end, so this size covers each number counted
    // above. Entries start as unknown; FillSynapses replaces them and FillTerminals treats what is
    // left as having no synapse here.
    synapseMap.assign(nodeSynapseNumbers, 0xFFFFFFFFu);
}

void KilnworksNode::CollectThalamicCandidates() {
    thalamicCandidates.clear();
    const SNodeSimulationData& n = *network;
    for (u32 i = 0; i < neuronCount; ++i) {
        const u32 g = firstNeuron + i;
        const SEngineNeuron* r = NeuronRecord(g);
        // The type index is tested before it is used to look up the category, so the order of
        // these conditions matters.
        if (!r || r->typeIndex >= kNodeDataTypes || n.typeCategory[r->typeIndex] != kModelCategoryThalamicRelay) continue;
        // With the visual pathway on, geniculate neurons are left out of the insertion. The region
        // lookup is made only when the table exists and reaches this neuron.
        if (status.visualPathway && n.neuronRegion && g < n.neuronCount && n.neuronRegion[g] == kLateralGeniculate)
            continue;
        // Stored relative to the node's range, not as a network number and not per device.
        thalamicCandidates.push_back(i);
    }
}

// ---- InitDevice ------------------------------------------------------------------------------

// The arrays only the device uses, the launch shapes, and an exchange buffer for every other
// device, as large as that device's neuron count: a device's spikes of one step always fit.
void KilnworksNode::MakeDeviceArrays(u32 d, DeviceContext& ctx) {
    const u32 C = ctx.compartmentCount, S = ctx.synapseCount, N = ctx.neuronCount, M = neuronCount;
    const u32 cells = status.visualPathway ? network->externalSourceCount : 0;
    // A tenth of the synapses, rounded down: 25,000 give 2,500. The buffer is made one entry
    // longer than this capacity, so it has an element even with fewer than 10 synapses.
    ctx.ltpCapacity = S / 10;
    ctx.ltpList = blobs.CreateCudaBlob<u32>(u64(ctx.ltpCapacity) + 1);
    ctx.cmpSpikeCount = blobs.CreateCudaBlob<u16>(C);
    ctx.cmpRateFactor = blobs.CreateCudaBlob<f32>(C);
    ctx.cmpAxial = blobs.CreateCudaBlob<f32>(C);
    ctx.typeSpikes = blobs.CreateCudaBlob<u32>(kMaxDeviceNeuronTypes);
    ctx.synPreTrace = blobs.CreateCudaBlob<u8>(S);
    ctx.histogram = blobs.CreateCudaBlob<u32>(10);
    ctx.selectedRecords = blobs.CreateCudaBlob<SSelectedCompartment>(kMaxSelectedCompartments);
    ctx.selectedWeights = blobs.CreateCudaBlob<f32>(kMaxSelectedWeights);
    ctx.selectedWeightCount = blobs.CreateCudaBlob<u32>(1);
    ctx.selectedWeightsHost = blobs.CreateCpuBlob<f32>(kMaxSelectedWeights);
    // Without the visual pathway, or with no sources, the retina buffers are not made and their
    // capacity is not set here; MakeDeviceView repeats this condition before it asks for the
    // device buffer.
    if (cells) {
        ctx.retinaCapacity = 4 * cells;
        ctx.retinaInput = blobs.CreateCpuBlob<u32>(ctx.retinaCapacity);
        ctx.retinaInputDevice = blobs.CreateCudaBlob<u32>(ctx.retinaCapacity);
    }
    // Room for one entry per neuron of the node's whole range, not just of this device.
    ctx.externalCapacity = M;
    ctx.externalInput = blobs.CreateCpuBlob<u32>(M, kBlobPageLocked);
    ctx.externalInputDevice = blobs.CreateCudaBlob<u32>(M);
    ctx.synapseShape = ShapeFor(S, 512);
    ctx.compartmentShape = ShapeFor(C, 64);
    ctx.neuronShape = ShapeFor(N, 64);

    // Reads the neuron counts of the other devices, so those must be settled before the first
    // device is prepared. A device has no buffer towards itself, and that null entry is what
    // MakeDeviceView tests for.
    for (u32 i = 0; i < deviceCount; ++i)
        if (i != d) ctx.exchange[i] = new SpikedNeuronBuffer(blobs, devices[i].neuronCount, d);
}

// Every array the host fills, with its device twin; the EEG's neurons and, on the first device of
// the visual pathway, the geniculate relays among this device's neurons.
void KilnworksNode::MakeHostTwins(u32 d, DeviceContext& ctx) {
    const SNodeSimulationData& n = *network;
    const u32 N = ctx.neuronCount, C = ctx.compartmentCount, S = ctx.synapseCount, T = ctx.terminalCount;
    const u32 R = ctx.retinaTerminalCount, M = neuronCount;
    const u32 cells = status.visualPathway ? n.externalSourceCount : 0;
    // Takes the element type from the host blob's Data() inside decltype, which is never
    // evaluated, so a pair whose host pointer is still null can be passed.
    auto pair = [this](auto& p, u64 count) {
        using T = std::remove_pointer_t<decltype(p.host->Data())>;
        p = blobs.CreateBlobPair<T>(count);
    };
    pair(ctx.nrnType, N);
    pair(ctx.nrnFirstCompartment, N);
    pair(ctx.nrnCompartmentCount, N);
    pair(ctx.nrnChildCoupling, N);
    pair(ctx.nrnParentCoupling, N);
    pair(ctx.cmpState, C);
    pair(ctx.cmpLinks, C);
    pair(ctx.cmpNeuron, C);
    pair(ctx.cmpFirstSynapse, C);
    pair(ctx.cmpSynapseCount, C);
    pair(ctx.cmpPotentiationTrace, C);
    pair(ctx.cmpDepressionTrace, C);
    pair(ctx.cmpHomeostasis, C);
    pair(ctx.cmpDepressionSum, C);
    for (SBlobPair<f32>& g : ctx.cmpG) pair(g, C);
    pair(ctx.synKind, S);
    pair(ctx.synWeight, S);
    pair(ctx.synStpX, S);
    pair(ctx.synStpU, S);
    pair(ctx.synLastEvent, S);
    pair(ctx.synPreType, S);
    pair(ctx.synTargetCompartment, S);
    // Sized by the node's neurons rather than the device's: a spike from a neuron on another
    // device must find its terminals onto this device's synapses here.
    pair(ctx.nrnFirstTerminal, M);
    pair(ctx.nrnTerminalCount, M);
    pair(ctx.termSynapse, T);
    pair(ctx.termDelay, T);
    // When this is skipped the four retina pairs stay without blobs, which both the copy step and
    // the view step check for.
    if (cells && R) {
        pair(ctx.retFirstTerminal, cells);
        pair(ctx.retTerminalCount, cells);
        pair(ctx.retTermSynapse, R);
        pair(ctx.retTermDelay, R);
    }
    ctx.spiked = new SpikedNeuronBuffer(blobs, M, d);
    std::vector<u32> eegLocal;
    ctx.eegEntries.clear();
    for (u32 e = 0; n.eegNeurons && e < n.eegNeuronCount; ++e) {
        const u32 g = n.eegNeurons[e];
        // These are unsigned numbers, so a neuron below the node's range must be dropped before
        // the subtraction.
        if (g < firstNeuron) continue;
        const u32 local = g - firstNeuron - ctx.firstNeuron;
        // The first test catches a wrapped result. With the node at 1000 and the device at 500,
        // neuron 1200 gives 200, below 500, and is skipped, while neuron 1600 becomes local 100
        // and is kept if the device has more than 100 neurons.
        if (g - firstNeuron < ctx.firstNeuron || local >= N) continue;
        eegLocal.push_back(local);
        // Kept in step with eegLocal: entry i tells which position of the description's list local
        // EEG neuron i came from.
        ctx.eegEntries.push_back(e);
    }
    pair(ctx.eegNeurons, eegLocal.size());
    pair(ctx.eegValues, eegLocal.size());
    std::copy(eegLocal.begin(), eegLocal.end(), ctx.eegNeurons.host->Data());
    ctx.eegShape = ShapeFor(u32(eegLocal.size()), 64);
    if (d == 0 && status.visualPathway) {
        auto relays = [&](const i32* list, u32 count, SBlobPair<u32>& out, u32* kept) {
            std::vector<u32> local;
            for (u32 i = 0; list && i < count; ++i) {
                // Widened to signed 64 bits so that a relay in front of this device's range comes
                // out negative and is filtered, where unsigned arithmetic would wrap.
                const i64 g = i64(list[i]) - i64(firstNeuron) - i64(ctx.firstNeuron);
                if (g >= 0 && g < i64(N)) local.push_back(u32(g));
            }
            pair(out, local.size());
            std::copy(local.begin(), local.end(), out.host->Data());
            *kept = u32(local.size());
        };
        relays(n.lgnOnRelays, n.lgnOnRelayCount, ctx.lgnOn, &ctx.lgnOnCount);
        relays(n.lgnOffRelays, n.lgnOffRelayCount, ctx.lgnOff, &ctx.lgnOffCount);
        // One launch shape serves both relay lists, so it has to cover the longer one.
        ctx.lgnShape = ShapeFor(std::max(ctx.lgnOnCount, ctx.lgnOffCount), 64);
    }
}

// The neurons' and compartments' host arrays from the engine records.
void KilnworksNode::FillNeuronsAndCompartments(DeviceContext& ctx) {
    const SNodeSimulationData& n = *network;
    const u32 N = ctx.neuronCount;
    // This is the slot of the step before the current one in a ring of three. Adding 2 instead of
    // subtracting 1 keeps step 0 from going below zero: step 0 gives slot 2 and step 7 gives slot
    // 0.
    const u32 statusSlot = u32((status.stepCounter + 2) % 3);
    // Both counters run on across neurons and make the device's numbering dense. FillSynapses
    // walks neurons and compartments in the same order with the same skips; if one loop changes,
    // the first-synapse values stop matching the synapse arrays.
    u32 cmp = 0, synapseRun = 0;
    for (u32 i = 0; i < N; ++i) {
        const u32 g = firstNeuron + ctx.firstNeuron + i;
        const SEngineNeuron* r = NeuronRecord(g);
        const u8 type = r ? r->typeIndex : 0;
        ctx.nrnType.host->Data()[i] = type;
        ctx.nrnFirstCompartment.host->Data()[i] = cmp;
        // A neuron without compartments keeps its place with a count of 0, so neuron indices stay
        // aligned with the device's range.
        ctx.nrnCompartmentCount.host->Data()[i] = r && r->compartments ? r->compartmentCount : 0;
        ctx.nrnChildCoupling.host->Data()[i] = r ? r->childCoupling : 0.0f;
        ctx.nrnParentCoupling.host->Data()[i] = r ? r->parentCoupling : 0.0f;
        if (!r || !r->compartments) continue;
        const u8 category = type < kNodeDataTypes ? n.typeCategory[type] : 0;
        for (u32 k = 0; k < r->compartmentCount; ++k, ++cmp) {
            const SEngineCompartment& c = r->compartments[k];
            ctx.cmpState.host->Data()[cmp] = UMembraneData{c.v, c.u};
            // The parent offset sits in bits 16 to 23 of the engine's word. Compartment 0 is
            // treated as the soma whatever its parent byte says.
            const u8 parent = u8(c.links >> 16);
            ctx.cmpLinks.host->Data()[cmp] = CompartmentLinks(c.links, parent == kEngineNoParent || k == 0, category);
            ctx.cmpNeuron.host->Data()[cmp] = i;
            // This is the device's own index of the compartment's first synapse, not the engine's
            // pool index, which synapseMap translates.
            ctx.cmpFirstSynapse.host->Data()[cmp] = synapseRun;
            ctx.cmpSynapseCount.host->Data()[cmp] = c.synapseCount;
            ctx.cmpPotentiationTrace.host->Data()[cmp] = c.fastTrace[statusSlot];
            ctx.cmpDepressionTrace.host->Data()[cmp] = c.slowTrace;
            ctx.cmpHomeostasis.host->Data()[cmp] = c.homeostasis;
            ctx.cmpDepressionSum.host->Data()[cmp] = c.slowTraceSum;
            synapseRun += c.synapseCount;
        }
    }
}

// The synapses' host arrays, compartment by compartment, excitatory first (their pool order), and
// the node-wide synapse numbers mapped to this device's.
void KilnworksNode::FillSynapses(DeviceContext& ctx) {
    const SNodeSimulationData& n = *network;
    const u32 N = ctx.neuronCount;
    const u32 types = n.neuronTypeCount;
    u32 cmp = 0;
    u32 s = 0;
    for (u32 i = 0; i < N; ++i) {
        const u32 g = firstNeuron + ctx.firstNeuron + i;
        const SEngineNeuron* r = NeuronRecord(g);
        if (!r || !r->compartments) continue;
        const u32 node = NodeOfNeuron(n, g);
        const u32 offset = n.nodeSynapseOffsets[node];
        for (u32 k = 0; k < r->compartmentCount; ++k, ++cmp) {
            const SEngineCompartment& c = r->compartments[k];
            // j counts within the compartment and selects the engine's record, while s runs on
            // over the whole device and selects the array entry.
            for (u32 j = 0; j < c.synapseCount; ++j, ++s) {
                const bool excitatory = j < c.excitatorySynapseCount;
                // The engine keeps synapse state in groups of lanes, so the position j has to be
                // turned into a group and a lane. State and release data share one base pointer
                // but have separate group indices, each counted in units of its own struct.
                const SEngineSynapseSlot slot = EngineSynapseSlot(c.synapseCount, c.excitatorySynapseCount, j);
                u8 synapseType = 0;
                // Values for a compartment without state: no weight, x full at 1 and u at 0.
                f32 weight = 0.0f, x = 1.0f, u = 0.0f;
                if (c.synapseState) {
                    const auto* state = static_cast<const SEngineSynapseState*>(c.synapseState) + slot.stateGroup;
                    const auto* release = static_cast<const SEngineSynapseRelease*>(c.synapseState) + slot.releaseGroup;
                    synapseType = state->type[slot.lane];
                    weight = state->weight[slot.lane];
                    x = release->x[slot.lane];
                    u = release->u[slot.lane];
                }
                // The excitatory flag shares the word with the synapse type, so a reader has to
                // mask it off before using the type as an index.
                ctx.synKind.host->Data()[s] = u16(synapseType | (excitatory ? kExcitatoryKind : 0));
                ctx.synWeight.host->Data()[s] = weight;
                ctx.synStpX.host->Data()[s] = x;
                ctx.synStpU.host->Data()[s] = u;
                const SEngineSynapse* record = SynapseRecord(n, node, u64(c.firstSynapse) + j);
                // Stays at the marker when the record is missing, when the source lies above the
                // neuron index mask and so is no plain neuron number, or when its type is beyond
                // the description's types.
                u8 pre = kNoPresynapticType;
                if (record && record->source <= kEngineNeuronIndexMask) {
                    const SEngineNeuron* source = NeuronRecord(record->source);
                    if (source && source->typeIndex < types) pre = source->typeIndex;
                }
                ctx.synPreType.host->Data()[s] = pre;
                ctx.synTargetCompartment.host->Data()[s] = cmp;
                const u64 number = u64(offset) + c.firstSynapse + j;
                // From here on a terminal can find this synapse by its node-wide number. Each
                // number belongs to one synapse, so devices write different entries of the shared
                // map.
                if (number < synapseMap.size()) synapseMap[number] = s;
            }
        }
    }
}

// The terminals onto this device's synapses, grouped by presynaptic neuron of any range, and the
// retina's; the longest delay among them.
u32 KilnworksNode::FillTerminals(u32 d, DeviceContext& ctx) {
    const SNodeSimulationData& n = *network;
    const u32 S = ctx.synapseCount, T = ctx.terminalCount, R = ctx.retinaTerminalCount, M = neuronCount;
    const u32 cells = status.visualPathway ? n.externalSourceCount : 0;
    u32 term = 0;
    u32 longestDelay = 0;
    for (u32 g = 0; g < M; ++g) {
        // Written even when the neuron has no terminal onto this device; its count is then 0 and
        // the start is simply where the next neuron's terminals begin.
        ctx.nrnFirstTerminal.host->Data()[g] = term;
        const SEngineNeuron* r = NeuronRecord(firstNeuron + g);
        u32 count = 0;
        // The bound on term keeps the writes inside arrays sized by CountDeviceLoad, which counted
        // presynaptic neurons of the whole network and so gives at least as many as this loop can
        // find.
        for (u32 t = 0; r && r->axonTerminals && t < r->axonTerminalCount && term < T; ++t) {
            const SEngineTerminal& at = r->axonTerminals[t];
            const SEngineSynapse* record = SynapseRecord(n, at.node, at.synapse);
            const u32 target = record ? (record->target & kEngineNeuronIndexMask) : 0xFFFFFFFFu;
            if (target >= networkNeurons || cellDevice[target] != d) continue;
            const u64 number = u64(at.node < kNodeDataNodes ? n.nodeSynapseOffsets[at.node] : 0) + at.synapse;
            const u32 local = number < synapseMap.size() ? synapseMap[number] : 0xFFFFFFFFu;
            // Covers two cases at once: a number outside the map or never entered is the largest
            // u32, and an index at or above S is not one of this device's synapses.
            if (local >= S) continue;
            ctx.termSynapse.host->Data()[term] = local;
            // Limited to 255 before narrowing, so a long delay is shortened rather than wrapped to
            // a small one. The longest delay is taken from the stored value, which is the one the
            // ring must hold.
            ctx.termDelay.host->Data()[term] = u8(std::min<u32>(at.delay, 255));
            longestDelay = std::max<u32>(longestDelay, ctx.termDelay.host->Data()[term]);
            ++term;
            ++count;
        }
        // Saturates at 65,535; plain narrowing would turn 65,536 into 0.
        ctx.nrnTerminalCount.host->Data()[g] = u16(std::min<u32>(count, 0xFFFF));
    }
    if (cells && R) {
        const auto* sources = static_cast<const SEngineExternalSource*>(static_cast<void*>(n.externalSources));
        u32 rterm = 0;
        for (u32 cell = 0; cell < cells; ++cell) {
            ctx.retFirstTerminal.host->Data()[cell] = rterm;
            u32 count = 0;
            for (u32 t = 0; sources && sources[cell].terminals && t < sources[cell].terminalCount && rterm < R; ++t) {
                const SEngineTerminal& at = sources[cell].terminals[t];
                const SEngineSynapse* record = SynapseRecord(n, at.node, at.synapse);
                if (!record) continue;
                const u32 post = record->target & kEngineNeuronIndexMask;
                // The target word packs the compartment into its top byte: 0x02000005 names
                // compartment 2.
                const u32 postCompartment = record->target >> 24;
                // Checked before the device filter, so each device that has retina terminals tests
                // the targets it meets whoever owns them, and cellDevice is not read out of range
                // on the next line.
                if (post > networkNeurons - 1) GatherFailure("postIdx %u > m_numNeurons %u!\n", post, networkNeurons);
                if (cellDevice[post] != d) continue;
                const SEngineNeuron* r = NeuronRecord(post);
                const u32 compartments = r && r->compartments ? r->compartmentCount : 0;
                // A neuron without a record or without compartments counts as having 0, so this
                // also stops the null access that would follow.
                if (postCompartment >= compartments) GatherFailure("postCompIdx %u > %u!\n", postCompartment, compartments);
                const SEngineCompartment& c = r->compartments[postCompartment];
                // May wrap when the synapse lies before the compartment's first one. The condition
                // below tests for that directly, so the wrapped value gets no further than the
                // message.
                const u32 offsetInCompartment = at.synapse - c.firstSynapse;
                if (at.synapse < c.firstSynapse || offsetInCompartment >= c.synapseCount)
                    GatherFailure("offset %u > %u!\n", offsetInCompartment, u32(c.synapseCount));
                const u32 node = at.node;
                const u32 nodeOffset = node < kNodeDataNodes ? n.nodeSynapseOffsets[node] : 0;
                const u64 number = u64(nodeOffset) + at.synapse;
                const u32 local = number < synapseMap.size() ? synapseMap[number] : 0xFFFFFFFFu;
                // The synapse has already been shown to lie in a compartment of this device, so an
                // unmapped number here means that the node offsets or the map disagree with the
                // records.
                if (local >= S)
                    GatherFailure("Kilnworks: Unknown error occurred while gathering host data (offset: %u, neuronIdx: %u, "
                                  "compidx: %u, synIdx: %u, max: %u, node: %u, nodeOffset: %u)!\n",
                                  offsetInCompartment, post, postCompartment, at.synapse, u32(nodeSynapses), node,
                                  nodeOffset);
                ctx.retTermSynapse.host->Data()[rterm] = local;
                ctx.retTermDelay.host->Data()[rterm] = u8(std::min<u32>(at.delay, 255));
                longestDelay = std::max<u32>(longestDelay, ctx.retTermDelay.host->Data()[rterm]);
                ++rterm;
                ++count;
            }
            ctx.retTerminalCount.host->Data()[cell] = u16(std::min<u32>(count, 0xFFFF));
        }
    }

    // Stays 0 when nothing was stored, which still gives the ring one slot.
    return longestDelay;
}

// Every host array to its device twin.
void KilnworksNode::CopyHostArraysToDevice(DeviceContext& ctx) {
    IDeviceRuntime& rt = *runtime;
    auto copy = [&rt](auto& p) {
        // Pairs that were never made have no host blob and are passed over, for instance the
        // retina's without the visual pathway and the geniculate lists on devices other than the
        // first.
        if (p.host) CopyBlobToDevice(&rt, p.host, p.device);
    };
    copy(ctx.nrnType);
    copy(ctx.nrnFirstCompartment);
    copy(ctx.nrnCompartmentCount);
    copy(ctx.nrnChildCoupling);
    copy(ctx.nrnParentCoupling);
    copy(ctx.cmpState);
    copy(ctx.cmpLinks);
    copy(ctx.cmpNeuron);
    copy(ctx.cmpFirstSynapse);
    copy(ctx.cmpSynapseCount);
    copy(ctx.cmpPotentiationTrace);
    copy(ctx.cmpDepressionTrace);
    copy(ctx.cmpHomeostasis);
    copy(ctx.cmpDepressionSum);
    for (SBlobPair<f32>& g : ctx.cmpG) copy(g);
    copy(ctx.synKind);
    copy(ctx.synWeight);
    copy(ctx.synStpX);
    copy(ctx.synStpU);
    copy(ctx.synLastEvent);
    copy(ctx.synPreType);
    copy(ctx.synTargetCompartment);
    copy(ctx.nrnFirstTerminal);
    copy(ctx.nrnTerminalCount);
    copy(ctx.termSynapse);
    copy(ctx.termDelay);
    copy(ctx.retFirstTerminal);
    copy(ctx.retTerminalCount);
    copy(ctx.retTermSynapse);
    copy(ctx.retTermDelay);
    // Only the list of neurons goes over; eegValues has not been filled by the host at this point.
    copy(ctx.eegNeurons);
    copy(ctx.lgnOn);
    copy(ctx.lgnOff);
}

// The thalamic mPSP insertion queue.
void KilnworksNode::MakeUploadQueue(DeviceContext& ctx) {
    IDeviceRuntime& rt = *runtime;
    SpikeUploadQueue& q = ctx.upload;
    // Room for four entries per candidate: 250 relays give 1,000. The candidates must therefore be
    // collected before a device is prepared.
    q.capacity = 4 * u32(thalamicCandidates.size());
    q.stream = rt.CreateStream();
    // Each buffer gets its own host side, device side and event, so the use of one can be tracked
    // apart from the others. The host side is page-locked, which CUDA needs for a copy that does
    // not hold up the calling thread.
    for (SpikeUploadQueue::SBuffer& b : q.buffers) {
        b.host = blobs.CreateCpuBlob<u32>(q.capacity, kBlobPageLocked);
        b.device = blobs.CreateCudaBlob<u32>(q.capacity);
        b.event = rt.CreateEvent();
    }
}

// The firings ring: as many slots as the longest delay needs, rows cut to what the device's memory holds.
void KilnworksNode::MakeFiringsRing(DeviceContext& ctx, u32 longestDelay) {
    const SNodeSimulationData& n = *network;
    IDeviceRuntime& rt = *runtime;
    const u32 T = ctx.terminalCount;
    // Delays from 0 to the longest each need a row of their own, so a longest delay of 20 takes at
    // least 21 slots; the description can ask for more. The floor of 1 keeps the later divisions
    // by the slot count valid.
    ctx.slots = std::max<u32>({u32(n.delayRingLength), longestDelay + 1, 1u});
    ctx.rowCapacity = RowCapacity(T, ctx.slots);
    u64 freeBytes = 0, totalBytes = 0;
    if (rt.MemGetInfo(&freeBytes, &totalBytes) && freeBytes < u64(ctx.slots) * ctx.rowCapacity * 4) {
        Log(LogWarning,
            "Kilnworks: GPU VRAM limit reached, will limit firings buffer size to fit in VRAM, some spikes might be "
            "missed!");
        ctx.rowCapacity = u32(freeBytes * 980 / 1000 / ctx.slots);
    }
    ctx.ringRows = blobs.CreateCudaBlob<u32>(u64(ctx.slots) * ctx.rowCapacity);
    ctx.ringCounts = blobs.CreateCudaBlob<u32>(ctx.slots);
}

// The kernels' constants and the decay textures.
void KilnworksNode::UploadConstants(DeviceContext& ctx, const SNetworkTables& tables) {
    IDeviceRuntime& rt = *runtime;
    const u32 types = network->neuronTypeCount;
    ctx.pairs = blobs.CreateCudaBlob<SStdpPairParams>(tables.pairs.size());
    if (!tables.pairs.empty()) rt.CopyToDevice(RequireDevice(ctx.pairs), tables.pairs.data(), tables.pairs.size() * sizeof(SStdpPairParams));
    // The textures come before the constant block because their handles are stored in it. The
    // texel arrays belong to the caller's local tables, so this has to happen before InitDevice
    // returns.
    ctx.textures[0] = rt.CreateTexture(tables.recovery.data(), tables.synapseSide, tables.synapseSide);
    ctx.textures[1] = rt.CreateTexture(tables.facilitation.data(), tables.synapseSide, tables.synapseSide);
    ctx.textures[2] = rt.CreateTexture(tables.stdp.data(), tables.stdpSide, tables.stdpSide);
    SKernelConstants& k = ctx.constants;
    k.dt = stepLength;
    k.typeCount = types;
    // The two halves are exchanged here: gSum 0 and 1 take cmpG 2 and 3, and gSum 2 and 3 take
    // cmpG 0 and 1. The view keeps cmpG in plain order, so an index for one cannot be used for the
    // other.
    k.gSum[0] = RequireDevice(ctx.cmpG[2].device);
    k.gSum[1] = RequireDevice(ctx.cmpG[3].device);
    k.gSum[2] = RequireDevice(ctx.cmpG[0].device);
    k.gSum[3] = RequireDevice(ctx.cmpG[1].device);
    k.pairs = ctx.pairs->Data();
    k.recoveryDecay = ctx.textures[0];
    k.facilitationDecay = ctx.textures[1];
    k.stdpDecay = ctx.textures[2];
    // Sends the whole block, including the records the table builders wrote earlier, so fields set
    // after this call would not reach the device. A failed upload is reported as running out of
    // memory.
    if (!rt.UploadConstants(k)) KilnworksOutOfMemory("constant block", sizeof k);
}

// The view every kernel is given.
void KilnworksNode::MakeDeviceView(u32 d, DeviceContext& ctx) {
    const u32 N = ctx.neuronCount, C = ctx.compartmentCount, S = ctx.synapseCount, M = neuronCount;
    const u32 cells = status.visualPathway ? network->externalSourceCount : 0;
    SDeviceView& v = ctx.view;
    v.nrnType = RequireDevice(ctx.nrnType.device);
    v.nrnFirstCompartment = RequireDevice(ctx.nrnFirstCompartment.device);
    v.nrnCompartmentCount = RequireDevice(ctx.nrnCompartmentCount.device);
    v.nrnChildCoupling = RequireDevice(ctx.nrnChildCoupling.device);
    v.nrnParentCoupling = RequireDevice(ctx.nrnParentCoupling.device);
    v.cmpState = RequireDevice(ctx.cmpState.device);
    v.cmpLinks = RequireDevice(ctx.cmpLinks.device);
    v.cmpNeuron = RequireDevice(ctx.cmpNeuron.device);
    v.cmpFirstSynapse = RequireDevice(ctx.cmpFirstSynapse.device);
    v.cmpSynapseCount = RequireDevice(ctx.cmpSynapseCount.device);
    v.cmpPotentiationTrace = RequireDevice(ctx.cmpPotentiationTrace.device);
    v.cmpDepressionTrace = RequireDevice(ctx.cmpDepressionTrace.device);
    v.cmpHomeostasis = RequireDevice(ctx.cmpHomeostasis.device);
    v.cmpDepressionSum = RequireDevice(ctx.cmpDepressionSum.device);
    for (u32 r = 0; r < 4; ++r) v.cmpG[r] = RequireDevice(ctx.cmpG[r].device);
    v.cmpSpikeCount = RequireDevice(ctx.cmpSpikeCount);
    v.cmpAxial = RequireDevice(ctx.cmpAxial);
    v.cmpRateFactor = RequireDevice(ctx.cmpRateFactor);
    v.synKind = RequireDevice(ctx.synKind.device);
    v.synWeight = RequireDevice(ctx.synWeight.device);
    v.synStpX = RequireDevice(ctx.synStpX.device);
    v.synStpU = RequireDevice(ctx.synStpU.device);
    v.synLastEvent = RequireDevice(ctx.synLastEvent.device);
    v.synPreType = RequireDevice(ctx.synPreType.device);
    v.synPreTrace = RequireDevice(ctx.synPreTrace);
    v.synTargetCompartment = RequireDevice(ctx.synTargetCompartment.device);
    v.nrnFirstTerminal = RequireDevice(ctx.nrnFirstTerminal.device);
    v.nrnTerminalCount = RequireDevice(ctx.nrnTerminalCount.device);
    v.termSynapse = RequireDevice(ctx.termSynapse.device);
    v.termDelay = RequireDevice(ctx.termDelay.device);
    // One test stands for all four arrays, since MakeHostTwins makes them together or not at all.
    if (ctx.retFirstTerminal.device) {
        v.retFirstTerminal = RequireDevice(ctx.retFirstTerminal.device);
        v.retTerminalCount = RequireDevice(ctx.retTerminalCount.device);
        v.retTermSynapse = RequireDevice(ctx.retTermSynapse.device);
        v.retTermDelay = RequireDevice(ctx.retTermDelay.device);
    }
    v.ltpList = RequireDevice(ctx.ltpList);
    v.typeSpikes = RequireDevice(ctx.typeSpikes);
    v.spiked = RequireDevice(ctx.spiked->device);
    v.ringRows = RequireDevice(ctx.ringRows);
    v.ringCounts = RequireDevice(ctx.ringCounts);
    v.histogram = RequireDevice(ctx.histogram);
    v.eegNeurons = RequireDevice(ctx.eegNeurons.device);
    v.eegValues = RequireDevice(ctx.eegValues.device);
    v.selectedRecords = RequireDevice(ctx.selectedRecords);
    v.selectedWeights = RequireDevice(ctx.selectedWeights);
    v.selectedWeightCount = RequireDevice(ctx.selectedWeightCount);
    v.neuronCount = N;
    v.compartmentCount = C;
    v.synapseCount = S;
    v.firstNeuron = ctx.firstNeuron;
    // This field receives the neuron count of the node's range, not the member of the same name;
    // it matches the length of the terminal index arrays.
    v.networkNeurons = M;
    v.slots = ctx.slots;
    v.rowCapacity = ctx.rowCapacity;
    v.ltpCapacity = ctx.ltpCapacity;
    v.maxTerminals = ctx.maxTerminals;
    // Same length as eegNeurons, because both lists grew together in MakeHostTwins.
    v.eegCount = u32(ctx.eegEntries.size());
    // These buffers have no field in the view. The results are dropped, and the calls go through
    // the same RequireDevice step as the view's own buffers.
    for (u32 i = 0; i < deviceCount; ++i)
        if (ctx.exchange[i]) RequireDevice(ctx.exchange[i]->device);
    RequireDevice(ctx.externalInputDevice);
    if (cells) RequireDevice(ctx.retinaInputDevice);
}

void KilnworksNode::InitDevice(u32 d) {
    DeviceContext& ctx = devices[d];
    // Selects the device first, since the allocations, copies and textures that follow name none
    // themselves. In CUDA the current device belongs to the calling thread.
    runtime->SetDevice(ctx.runtimeId);
    MakeDeviceArrays(d, ctx);
    // The synapse-type tables, from the network's description.
    SNodeTableInput in;
    in.network = network.get();
    in.dt = stepLength;
    in.corticalCurrent = status.injectCurrent;
    in.thalamicCurrent = status.injectCurrentThalamus;
    in.noiseStart = noiseStart;
    SNetworkTables tables;
    // Writes straight into the context's constant block on the host; nothing reaches the device
    // until UploadConstants.
    BuildSynapseTypeTables(in, &tables, &ctx.constants);
    MakeHostTwins(d, ctx);
    // The model parameter table.
    BuildModelTables(in, status.visualPathway, &ctx.constants, &tables);
    // Compared with a small tolerance so that rounding does not raise the warning, and only for
    // device 0 so that it is logged once rather than per device.
    if (d == 0 && status.visualPathway && std::fabs(status.injectCurrentV1 - status.injectCurrent) > 1.1920929e-7f)
        Log(LogWarning,
            "Kilnworks: Separate current injection for V1 neurons is not supported. Temporary workaround is to use "
            "injection current value for other cortical neurons.");
    // The order from here on matters: FillTerminals looks up what FillSynapses entered in
    // synapseMap, the copy must wait until the host arrays are full, and the ring cannot be sized
    // before the longest delay is known. The view comes last because it collects the pointers of
    // the buffers made before it.
    FillNeuronsAndCompartments(ctx);
    FillSynapses(ctx);
    const u32 longestDelay = FillTerminals(d, ctx);
    CopyHostArraysToDevice(ctx);
    MakeUploadQueue(ctx);
    MakeFiringsRing(ctx, longestDelay);
    UploadConstants(ctx, tables);
    MakeDeviceView(d, ctx);
}
