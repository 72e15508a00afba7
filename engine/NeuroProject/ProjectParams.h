#pragma once
// The project's option block: the paths of the project's files and every plain option of the
// project, neuron library and anatomy files. The option tables write it by byte offset, and
// the block is kept byte for byte in the project object, so its layout is fixed.
#include "varnel/VarnelTypes.h"

/// Longest path text an option block holds (the field keeps one more byte for the NUL).
inline constexpr size_t kMaxOptionPath = 260;

struct SProjectParams {
    char SynapseLibrary[kMaxOptionPath + 1];     ///< synapse library file (text of `SynapseLibrary`)
    char ProjectPath[kMaxOptionPath + 1];        ///< the project file being loaded
    char NeuronLibrary[kMaxOptionPath + 1];      ///< neuron library file
    char AnatomyData[kMaxOptionPath + 1];        ///< anatomy file
    char BaseNeuronLibrary[kMaxOptionPath + 1];  ///< base neuron library file (text of `BaseNeuronTypes`)
    char BrainData[kMaxOptionPath + 1];          ///< brain data set directory
    char RetinaVideoFile[kMaxOptionPath + 1];    ///< video file that drives the retina
    char DumpRgcPath[kMaxOptionPath + 1];        ///< where ganglion-cell spikes are dumped

    i32 FlattenSubcorticalRegions;   ///< 1: subcortical structures are flattened
    i32 IgnoreAxonLaminarLimitsInh;  ///< 1: inhibitory axons ignore their laminar limits
    i32 NumNeurons;                  ///< network size, a multiple of 64
    i32 RetinalInput;                ///< 0 none, 1-2 retina drive modes
    i32 RetinaVideoSource;           ///< camera, file or camera server
    i32 RetinaVideoFPS;              ///< retina frame rate
    i32 DumpRgcSpikes;               ///< ganglion-cell spike dump mode
    f32 CortexHeightScaleFac;        ///< scale of the cortical thickness
    f32 InjectCurrent;               ///< current injected into every neuron
    f32 InjectCurrentTha;            ///< current injected into thalamic neurons
    f32 InjectCurrentV1;             ///< current injected into V1 neurons
    f32 mPSPprob;                    ///< spontaneous release probability factor
    f32 NoiseCurrentTha;             ///< standard deviation of the thalamic cells' noise current (pA; 0 none)

    i32 TractCount;          ///< tracts to trace (44444 asks for four per neuron)
    i32 MappingPrecision;    ///< precision of the tract-to-surface mapping
    f32 GmTractMaxDist;      ///< largest grey-matter distance of a tract end
    f32 DsiFaThreshold;      ///< anisotropy threshold of tracking
    f32 DsiTurningAngle;     ///< largest turning angle of tracking, degrees
    f32 DsiTractSmoothing;   ///< smoothing of traced tracts
    f32 DsiTractMinLength;   ///< shortest tract kept
    f32 DsiTractMaxLength;   ///< longest tract kept

    u16 SynCountMax;     ///< synapses of the busiest segment
    u16 SynsPerCompMax;  ///< synapses per compartment

    u8 ForceSingleCompartmentNeurons;  ///< 1: every neuron has only its soma
    u8 SynWeightRandomizeE;            ///< weight overrides of excitatory sources
    u8 SynWeightRandomizeTC;           ///< weight overrides of thalamic relay sources
    u8 SynWeightRandomizeI;            ///< weight overrides of inhibitory sources

    /// Override weights of excitatory sources: range, default and random range.
    f32 SynWeightMinE, SynWeightMaxE, SynWeightDefaultE, SynWeightMinRandomE, SynWeightMaxRandomE;
    /// Override weights of thalamic relay sources.
    f32 SynWeightMinTC, SynWeightMaxTC, SynWeightDefaultTC, SynWeightMinRandomTC, SynWeightMaxRandomTC;
    /// Override weights of inhibitory sources.
    f32 SynWeightMinI, SynWeightMaxI, SynWeightDefaultI, SynWeightMinRandomI, SynWeightMaxRandomI;

    u8 overrideE;    ///< 1 when the project gives the E override section
    u8 overrideTC;   ///< 1 when the project gives the TC override section
    u8 overrideI;    ///< 1 when the project gives the I override section
    u8 reserved1;    ///< not written

    f32 TauAMPA, TauNMDA, TauGABAa, TauGABAb;  ///< receptor time constants, ms
    f32 SynUFacGlu, SynFFacGlu, SynDFacGlu;    ///< short-term plasticity of glutamatergic synapses
    f32 SynUFacGaba, SynFFacGaba, SynDFacGaba; ///< short-term plasticity of GABAergic synapses
    f32 MaxAxonalDelay;                        ///< largest axonal delay, ms (0: derived)
    f32 AxonalSpreadScaleFac;                  ///< scale of axonal spreads
    f32 AxonalSpreadScaleFacTha;               ///< extra scale of thalamic axonal spreads
    f32 SpikeVelocityFastAxon;                 ///< conduction velocity of fast axons
    f32 SpikeVelocitySlowAxon;                 ///< conduction velocity of slow axons
};

static_assert(sizeof(SProjectParams) == 2304);
static_assert(offsetof(SProjectParams, SynapseLibrary) == 0);
static_assert(offsetof(SProjectParams, ProjectPath) == 261);
static_assert(offsetof(SProjectParams, NeuronLibrary) == 522);
static_assert(offsetof(SProjectParams, AnatomyData) == 783);
static_assert(offsetof(SProjectParams, BaseNeuronLibrary) == 1044);
static_assert(offsetof(SProjectParams, BrainData) == 1305);
static_assert(offsetof(SProjectParams, RetinaVideoFile) == 1566);
static_assert(offsetof(SProjectParams, DumpRgcPath) == 1827);
static_assert(offsetof(SProjectParams, FlattenSubcorticalRegions) == 2088);
static_assert(offsetof(SProjectParams, IgnoreAxonLaminarLimitsInh) == 2092);
static_assert(offsetof(SProjectParams, NumNeurons) == 2096);
static_assert(offsetof(SProjectParams, RetinalInput) == 2100);
static_assert(offsetof(SProjectParams, RetinaVideoSource) == 2104);
static_assert(offsetof(SProjectParams, RetinaVideoFPS) == 2108);
static_assert(offsetof(SProjectParams, DumpRgcSpikes) == 2112);
static_assert(offsetof(SProjectParams, CortexHeightScaleFac) == 2116);
static_assert(offsetof(SProjectParams, InjectCurrent) == 2120);
static_assert(offsetof(SProjectParams, InjectCurrentTha) == 2124);
static_assert(offsetof(SProjectParams, InjectCurrentV1) == 2128);
static_assert(offsetof(SProjectParams, mPSPprob) == 2132);
static_assert(offsetof(SProjectParams, NoiseCurrentTha) == 2136);
static_assert(offsetof(SProjectParams, TractCount) == 2140);
static_assert(offsetof(SProjectParams, MappingPrecision) == 2144);
static_assert(offsetof(SProjectParams, GmTractMaxDist) == 2148);
static_assert(offsetof(SProjectParams, DsiFaThreshold) == 2152);
static_assert(offsetof(SProjectParams, DsiTurningAngle) == 2156);
static_assert(offsetof(SProjectParams, DsiTractSmoothing) == 2160);
static_assert(offsetof(SProjectParams, DsiTractMinLength) == 2164);
static_assert(offsetof(SProjectParams, DsiTractMaxLength) == 2168);
static_assert(offsetof(SProjectParams, SynCountMax) == 2172);
static_assert(offsetof(SProjectParams, SynsPerCompMax) == 2174);
static_assert(offsetof(SProjectParams, ForceSingleCompartmentNeurons) == 2176);
static_assert(offsetof(SProjectParams, SynWeightRandomizeE) == 2177);
static_assert(offsetof(SProjectParams, SynWeightRandomizeTC) == 2178);
static_assert(offsetof(SProjectParams, SynWeightRandomizeI) == 2179);
static_assert(offsetof(SProjectParams, SynWeightMinE) == 2180);
static_assert(offsetof(SProjectParams, SynWeightMaxRandomE) == 2196);
static_assert(offsetof(SProjectParams, SynWeightMinTC) == 2200);
static_assert(offsetof(SProjectParams, SynWeightMaxRandomTC) == 2216);
static_assert(offsetof(SProjectParams, SynWeightMinI) == 2220);
static_assert(offsetof(SProjectParams, SynWeightMaxRandomI) == 2236);
static_assert(offsetof(SProjectParams, overrideE) == 2240);
static_assert(offsetof(SProjectParams, overrideTC) == 2241);
static_assert(offsetof(SProjectParams, overrideI) == 2242);
static_assert(offsetof(SProjectParams, reserved1) == 2243);
static_assert(offsetof(SProjectParams, TauAMPA) == 2244);
static_assert(offsetof(SProjectParams, TauNMDA) == 2248);
static_assert(offsetof(SProjectParams, TauGABAa) == 2252);
static_assert(offsetof(SProjectParams, TauGABAb) == 2256);
static_assert(offsetof(SProjectParams, SynUFacGlu) == 2260);
static_assert(offsetof(SProjectParams, SynFFacGlu) == 2264);
static_assert(offsetof(SProjectParams, SynDFacGlu) == 2268);
static_assert(offsetof(SProjectParams, SynUFacGaba) == 2272);
static_assert(offsetof(SProjectParams, SynFFacGaba) == 2276);
static_assert(offsetof(SProjectParams, SynDFacGaba) == 2280);
static_assert(offsetof(SProjectParams, MaxAxonalDelay) == 2284);
static_assert(offsetof(SProjectParams, AxonalSpreadScaleFac) == 2288);
static_assert(offsetof(SProjectParams, AxonalSpreadScaleFacTha) == 2292);
static_assert(offsetof(SProjectParams, SpikeVelocityFastAxon) == 2296);
static_assert(offsetof(SProjectParams, SpikeVelocitySlowAxon) == 2300);
