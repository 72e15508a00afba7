#pragma once
// The neuron registry: for every base type and every neuron type of the project, how many
// neurons of it the built network has and which they are, so that nobody scans the network again
// to ask. Network construction makes one right after the neurons exist and keeps it in the
// project (deleting the previous one); it never changes afterwards, so any thread may read it.
#include "NeuroProject/Neuron.h"
#include "varnel/VarnelTypes.h"

class CNeuroProject;
struct SSimulationBlock;

/// What users of the registry see. Status 0, or 1 (StatusInvalidArgument) for an index that is not
/// below the type count of the project at construction or a null output; the output is then
/// left untouched.
class INeuronRegistry {
public:
    /// Neurons of base type `index`.
    virtual u32 GetBaseTypeCount(u8 index, u32* out) = 0;
    /// Neurons of neuron type `index`.
    virtual u32 GetTypeCount(u8 index, u32* out) = 0;
    /// The ascending neuron indices of base type `index`; null when it has no neuron. The
    /// registry keeps the list.
    virtual u32 GetBaseTypeNeurons(u8 index, const u32** out) = 0;
    /// The same for neuron type `index`.
    virtual u32 GetTypeNeurons(u8 index, const u32** out) = 0;
    /// Frees every list.
    virtual ~INeuronRegistry() = default;
};

/// The registry's data block.
struct SNeuronRegistryData {
    SSimulationBlock* block;              ///< the project's block at construction
    CNeuroProject* project;               ///< the owning project
    u32 baseCounts[kMaxNeuronTypes];      ///< neurons per base type
    u32 typeCounts[kMaxNeuronTypes];      ///< neurons per neuron type
    u32* baseLists[kMaxNeuronTypes];      ///< per base type its neurons, ascending (16-byte aligned); null when none
    u32* typeLists[kMaxNeuronTypes];      ///< per neuron type, likewise
    u32 baseTypeCount;                    ///< the project's base type count at construction
    u32 typeCount;                        ///< the project's neuron type count at construction
};

class NeuronRegistry : public INeuronRegistry {
public:
    /// Counts and lists the neurons of the project's block by type (two passes over the network).
    explicit NeuronRegistry(CNeuroProject* project);
    NeuronRegistry(const NeuronRegistry&) = delete;
    NeuronRegistry& operator=(const NeuronRegistry&) = delete;
    ~NeuronRegistry() override;

    u32 GetBaseTypeCount(u8 index, u32* out) override;
    u32 GetTypeCount(u8 index, u32* out) override;
    u32 GetBaseTypeNeurons(u8 index, const u32** out) override;
    u32 GetTypeNeurons(u8 index, const u32** out) override;

    /// The data block (for tests and the statistics).
    const SNeuronRegistryData* Data() const { return data; }

private:
    SNeuronRegistryData* data;  ///< never null
};
