#pragma once
// Base neuron types: the electrophysiological half of a cell kind (excitatory or inhibitory,
// category, membrane model with its soma and dendrite parameters, weight rules onto every other
// base type, spike-timing-dependent plasticity constants, axon velocities), read from one
// element of the base neuron library file.
#include "NeuronModels.h"
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}
class CNeuroProject;
struct SNeuronRecord;

/// Elements of one membrane model parameter set.
inline constexpr u32 kModelParamCount = kModelRecordElements;

/// Positions of the parameters in a set (`somaParams`, `dendriteParams`) by model, as the models
/// declare them.
enum ModelParamIndex : u32 {
    ParamVr = SIzhikevichModel::Vr,
    ParamVt = SIzhikevichModel::Vt,
    ParamVp = SIzhikevichModel::Vp,
    ParamC = SIzhikevichModel::C,
    ParamA = SIzhikevichModel::a,
    ParamB = SIzhikevichModel::b,
    ParamIzhC = SIzhikevichModel::c,       ///< "izhikevich": reset value c
    ParamIzhD = SIzhikevichModel::d,       ///< "izhikevich": reset increment d
    ParamIzhK = SIzhikevichModel::k,       ///< "izhikevich": k
    ParamAdexEl = SAdexModel::El,          ///< "adex": leak reversal El
    ParamAdexGL = SAdexModel::gL,          ///< "adex": leak conductance gL
    ParamAdexTw = SAdexModel::tw,          ///< "adex": adaptation time constant tw
    ParamAdexDeltaT = SAdexModel::DeltaT,  ///< "adex": slope factor DeltaT
};
static_assert(SIzhikevichModel::Vr == SAdexModel::Vr && SIzhikevichModel::Vt == SAdexModel::Vt &&
              SIzhikevichModel::Vp == SAdexModel::Vp && SIzhikevichModel::C == SAdexModel::C &&
              SIzhikevichModel::a == SAdexModel::a && SIzhikevichModel::b == SAdexModel::b);

/// Entries of the STDP decay table.
inline constexpr u32 kStdpDecayTableSize = 256;

/// The target of a default weight rule: a fixed id that no library type uses (library files
/// mark the default rule by the word "default" instead).
extern const u8 kDefaultRuleTarget[16];

/// How strong a synapse from a cell of this base type onto a cell of one target base type is,
/// and how it learns.
struct SynWeightRule {
    u8 target[16];           ///< base type of the postsynaptic cells, or kDefaultRuleTarget
    u8 targetIndex;          ///< runtime index of that base type, bound after loading
    f32 StdpAPlusFac;        ///< potentiation factor
    f32 StdpAMinusFac;       ///< depression factor
    f32 SynWeightMin;        ///< smallest weight
    f32 SynWeightMax;        ///< largest weight
    f32 SynWeightDefault;    ///< initial weight without randomisation
    f32 SynWeightMinRandom;  ///< lower end of random initial weights
    f32 SynWeightMaxRandom;  ///< upper end of random initial weights
    u8 SynWeightRandomize;   ///< 1: initial weights are drawn at random
    u8 EnableSTDP;           ///< 1: the synapses learn
};

struct SBaseNeuron {
    SBaseNeuron();
    virtual ~SBaseNeuron();
    SBaseNeuron(const SBaseNeuron&) = delete;
    SBaseNeuron& operator=(const SBaseNeuron&) = delete;

    /// Reads one base type element (a child of `BaseNeuronParams`). On false the object is
    /// half filled and must be discarded. `project` is not needed.
    bool Parse(const tinyxml2::XMLElement* element);
    /// Derives the inverse time constants, decays, squared threshold and decay table from the
    /// STDP factors.
    void PrecomputeStdp();
    /// The first rule (default excluded) whose `targetIndex` equals the argument, else the
    /// default rule.
    SynWeightRule FindSynWeightRule(u8 targetBaseIndex) const;
    /// Initial state of a freshly built neuron of this type: flags, couplings, and the membrane
    /// state of the soma and of every dendritic compartment.
    void InitNeuronState(SNeuronRecord* record) const;

    u8 id[16];                  ///< the type's id in the library files
    u8 runtimeIndex;            ///< position among the loaded base types
    std::string name;           ///< attribute `name`
    std::string desc;           ///< description
    u8 category;                ///< NeuronCategory code
    u8 extype;                  ///< ExType code
    u8 model;                   ///< MembraneModel code
    f32 Gup;                    ///< coupling conductance towards child compartments
    f32 Gdn;                    ///< coupling conductance towards the parent compartment
    f32 somaParams[kModelParamCount];      ///< model parameters of the soma
    f32 dendriteParams[kModelParamCount];  ///< model parameters of every dendritic compartment
    u8 hasStdpParams;           ///< 1 when the element has `PostSynStdpParams`
    f32 StdpTPlusFac;           ///< potentiation time factor
    f32 StdpTMinusFac;          ///< depression time factor
    f32 StdpThetaPlus;          ///< potentiation voltage threshold
    f32 StdpThetaMinus;         ///< depression voltage threshold
    f32 thetaMinusSq;           ///< (StdpThetaMinus + 10)^2
    f32 invThetaMinusSq;        ///< 1 / thetaMinusSq
    f32 invTPlus;               ///< 1 / StdpTPlusFac
    f32 decayPlus;              ///< e^(-invTPlus)
    f32 invTMinus;              ///< 1 / StdpTMinusFac
    f32 decayMinus;             ///< e^(-invTMinus)
    f32 StdpTXFac;              ///< time factor of the presynaptic trace
    f32 xDecayTable[kStdpDecayTableSize];  ///< element i = e^(-i / StdpTXFac)
    std::vector<SynWeightRule> rules;      ///< weight rules in file order
    u64 defaultRuleIndex;       ///< position of the default rule in `rules`
    u8 stdpCapable;             ///< 1 when any rule enables STDP
    f32 AxonVelocityFast;       ///< conduction velocity of fast axons
    f32 AxonVelocitySlow;       ///< conduction velocity of slow axons
    CNeuroProject* project;     ///< owning project, set by the loader
};
