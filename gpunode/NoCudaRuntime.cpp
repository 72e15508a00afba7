// A build without the CUDA toolkit has no CUDA back end.
#include "gpunode/DeviceRuntime.h"

std::unique_ptr<IDeviceRuntime> CreateCudaRuntime() { return nullptr; }
