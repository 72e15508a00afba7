#pragma once
// The host emulation's kernel launches: every block of the launch in turn, every thread of a
// block in turn, and for the kernels that gather into block-local counters the block's flush once
// all of its threads have run.
#include "gpunode/DeviceRuntime.h"

/// Runs kernel `id` over `shape` on the calling thread.
void RunHostKernel(KernelId id, SLaunchShape shape, const SKernelConstants& k, const SDeviceView& v,
                   const SKernelScalars& s);
