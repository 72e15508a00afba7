// Thread set-up of the kernels' context and the tables derived from library values.
#include "compute/KernelContext.h"

#include "compute/MembraneKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void BuildSynapseTypeRuntime(const SSynapseKinetics& k, f32 dt, SSynapseTypeRuntime* record, SReleaseTables* tables) {
    record->dtOverD = dt / k.D;
    record->UdtOverF = k.U * dt / k.F;
    record->dtOverF = dt / k.F;
    record->U = k.U;
    memcpy(&record->FastRatio, &k.FastRatio, sizeof(f32));
    memcpy(&record->SlowRatio, &k.SlowRatio, sizeof(f32));
    if (!tables) return;
    const f64 stepD = f64(dt) / f64(k.D);
    const f64 stepF = f64(dt) / f64(k.F);
    // Entry 0 is exactly 1 whatever the constants (0 x inf would make it NaN for D or F of 0).
    tables->recovery[0] = 1.0f;
    tables->facilitation[0] = 1.0f;
    for (u32 i = 1; i < kReleaseTableLength; ++i) {
        tables->recovery[i] = f32(std::exp(-f64(i) * stepD));
        tables->facilitation[i] = f32(std::exp(-f64(i) * stepF));
    }
}

void InitKernelContext(SKernelContext* ctx, SSimulationBlock* block, const SSimulationBlock* blockCopy,
                       const SKernelTables& tables, u8 node) {
    ctx->block = block;
    ctx->blockCopy = blockCopy;
    ctx->tables = tables;
    ctx->dt = blockCopy->stepLength;
    ctx->unitStep = blockCopy->stepsPerMsInt == 1 ? 1 : 0;
    for (int i = 0; i < 4; ++i) ctx->decay[i] = blockCopy->conductanceDecay[i];
    ctx->injectCurrent = blockCopy->InjectCurrent;
    ctx->injectCurrentTha = blockCopy->InjectCurrentTha;
    ctx->injectCurrentV1 = blockCopy->InjectCurrentV1;
    FillMembraneKernelTables(ctx->plainKernels, ctx->switchedKernels);
    ctx->sourceBase = nullptr;
    ctx->sourceBaseCount = 0;
    ctx->targetCompartments = nullptr;
    ctx->exclusiveTargets = 0;
    ctx->compartmentsUpdated = 0;
    ctx->heldCount = 0;
    ctx->node = node;
    ctx->local = NodeNeuronsOf(blockCopy, node);
    // Whether a pair learns is fixed for the run: looked up here, not on every spike.
    const u32 bases = std::min(tables.synapseParamsT ? tables.baseTypeCount : 0, kKernelMaxTypes);
    memset(ctx->baseLearns, 0, sizeof ctx->baseLearns);
    for (u32 post = 0; post < bases; ++post)
        for (u32 pre = 0; pre < tables.baseTypeCount && !ctx->baseLearns[post]; ++pre)
            ctx->baseLearns[post] = tables.synapseParamsT[u64(post) * tables.baseTypeCount + pre].EnableSTDP != 0;
    BeginKernelStep(ctx, blockCopy->stepCounter);
}

void BeginKernelStep(SKernelContext* ctx, u64 step) {
    ctx->step = step;
    // On the unsigned step number: at step 0 the slots of steps -1 and -2 are 0 and 2.
    ctx->slotNow = u32(step % 3);
    ctx->slotPrev = u32((step - 1) % 3);
    ctx->slotPrev2 = u32((step - 2) % 3);
    const SSimulationBlock* live = ctx->block;
    ctx->experimentsEnabled = live->experimentsEnabled;
    ctx->retinalInput = live->RetinalInput;
    ctx->injectedCurrents = live->injectedCurrentFlag && live->injectedCurrentIndex && live->injectedCurrents;
    ctx->spikeCount = 0;
    ctx->dendriticSpikes = 0;
    ctx->nonFiniteResets = 0;
}
