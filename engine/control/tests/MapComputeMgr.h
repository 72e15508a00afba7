#pragma once
// A compute manager for the request handler's tests: it makes and keeps neuron data maps of the
// block's network and remembers the refreshes asked for, which a test then runs as the serial end
// of a step would. Every other operation answers StatusNotImplemented.
#include "compute/ComputeInterfaces.h"
#include "compute/EngineDataMap.h"

#include "SimulationBlock.h"
#include "control/EngineContext.h"

#include <mutex>
#include <vector>

class CMapComputeMgr final : public VarnelImpl<IComputeMgr> {
public:
    explicit CMapComputeMgr(SSimulationBlock* source) : block(source) {}
    ~CMapComputeMgr() override { Clear(); }
    CMapComputeMgr(const CMapComputeMgr&) = delete;
    CMapComputeMgr& operator=(const CMapComputeMgr&) = delete;

    /// Puts the manager into the block the way the start procedure does.
    void Attach() { EngineContextOf(block).computeManager = reinterpret_cast<CComputeMgr*>(static_cast<IComputeMgr*>(this)); }

    /// Refreshes every queued map once, as the serial end of a step does, and empties the queue.
    u32 RunQueuedRefreshes() {
        std::vector<INeuronDataMap*> items;
        {
            std::lock_guard<std::mutex> hold(lock);
            items.swap(queue);
        }
        for (INeuronDataMap* item : items) static_cast<CEngineNeuronDataMap*>(item)->Refresh();
        return u32(items.size());
    }

    /// Forgets every queued refresh and destroys every kept map, as a stop does.
    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        queue.clear();
        queueContexts.clear();
        for (CEngineNeuronDataMap* map : maps) delete map;
        maps.clear();
    }

    /// Status CreateNeuronDataMap answers instead of making a map (0: make it).
    SVarnelStatus failCreate = StatusOk;

    SSimulationBlock* block;              ///< the block whose network is mapped
    std::vector<CEngineNeuronDataMap*> maps;    ///< kept maps, owned
    std::vector<INeuronDataMap*> queue;   ///< refreshes asked for
    std::vector<void*> queueContexts;     ///< the context of each QueueWorkItem
    std::mutex lock;                      ///< guards maps and queue

    SVarnelStatus CreateNeuronDataMap(u32 count, const u32* indices, INeuronDataMap** out) override {
        if (count == 0 || !indices || !out) return StatusInvalidArgument;
        if (failCreate != StatusOk) return failCreate;
        CEngineNeuronDataMap* map = nullptr;
        const SVarnelStatus status = CreateEngineNeuronDataMap(block, count, indices, &map);
        if (status != StatusOk) return status;
        std::lock_guard<std::mutex> hold(lock);
        maps.push_back(map);
        map->AddRef();  // the caller's reference; the manager keeps the one it was made with
        *out = map;
        return StatusOk;
    }
    SVarnelStatus ReleaseNeuronDataMap(u64 id) override {
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = maps.begin(); it != maps.end(); ++it) {
            SNeuronMapHeader* header = nullptr;
            (*it)->GetHeader(&header);
            if (header && header->id == id) {
                for (size_t q = queue.size(); q-- > 0;) {
                    if (queue[q] == *it) {
                        queue.erase(queue.begin() + std::ptrdiff_t(q));
                        queueContexts.erase(queueContexts.begin() + std::ptrdiff_t(q));
                    }
                }
                delete *it;
                maps.erase(it);
                return StatusOk;
            }
        }
        return StatusNotFound;
    }
    SVarnelStatus QueueWorkItem(INeuronDataMap* map, void* context) override {
        if (!map) return StatusInvalidArgument;
        std::lock_guard<std::mutex> hold(lock);
        queue.push_back(map);
        queueContexts.push_back(context);
        return StatusOk;
    }
    SVarnelStatus FindNeuronDataMap(u64 id, INeuronDataMap** out) override {
        if (!out) return StatusInvalidArgument;
        std::lock_guard<std::mutex> hold(lock);
        for (CEngineNeuronDataMap* map : maps) {
            SNeuronMapHeader* header = nullptr;
            map->GetHeader(&header);
            if (header && header->id == id) {
                *out = map;
                return StatusOk;
            }
        }
        return StatusNotFound;
    }

    u32 GetMaxComputeThreads() override { return kMaxComputeThreads; }
    SVarnelStatus RegisterComputeThread(IComputeNode*, IThreadBarrier**, u32*, SBarrierToken*, u32) override {
        return StatusNotImplemented;
    }
    SVarnelStatus RegisterNodeCallback(IComputeNode*, ComputeNodeCallback, void*) override {
        return StatusNotImplemented;
    }
    void Reserved6() override {}
    SVarnelStatus GetAnnouncedThreadCount(u32*) override { return StatusNotImplemented; }
    SVarnelStatus GetNodeCount(u32*) override { return StatusNotImplemented; }
    SVarnelStatus QueryNode(void**, u32) override { return StatusNotImplemented; }
    SVarnelStatus QuerySimulation(void**) override { return StatusNotImplemented; }
    SVarnelStatus GetMaxNodes(u32*) override { return StatusNotImplemented; }
    SVarnelStatus SubmitNeuronSpikes(u32, u32, const u32*) override { return StatusNotImplemented; }
    SVarnelStatus SubmitRetinaSpikes(u32, u32, const u32*) override { return StatusNotImplemented; }
    SVarnelStatus Reserved14() override { return StatusOk; }
    void Reserved15() override {}
    SVarnelStatus GetComputeManager(void**) override { return StatusNotImplemented; }
    u64 AddEventCount(u64) override { return 0; }
    SVarnelStatus RecordSpikes(u64, const u32*) override { return StatusNotImplemented; }
    bool IsVisualizationEnabled() override { return false; }
    SVarnelStatus SelectNeuron(u32) override { return StatusNotImplemented; }
    SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc*, u32) override { return StatusNotImplemented; }
    SVarnelStatus ResetVisualization() override { return StatusNotImplemented; }
    void Reserved26() override {}
    SVarnelStatus NormalizeV1Inputs() override { return StatusNotImplemented; }
    SVarnelStatus SetVolumeTexture(u32, u32, u32, u32) override { return StatusNotImplemented; }
    void Reserved29() override {}
    SVarnelStatus UpdateVolumeTexture(u32) override { return StatusNotImplemented; }
    SVarnelStatus LockGpuTransfer() override { return StatusNotImplemented; }
    SVarnelStatus UnlockGpuTransfer() override { return StatusNotImplemented; }
};
