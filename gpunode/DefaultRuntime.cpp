/*
 * Prefers the CUDA back end, falling back to a deviceless host runtime carrying the reason.
 */
#include "gpunode/DeviceRuntime.h"

std::unique_ptr<IDeviceRuntime> CreateDefaultRuntime() {
    std::unique_ptr<IDeviceRuntime> runtime = CreateCudaRuntime();
    if (!runtime) runtime = CreateHostRuntime({}, "this build of the CUDA compute engine has no CUDA support");
    return runtime;
}
