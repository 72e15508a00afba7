// The factories and free functions that the object library exports.
#include "varnel/VarnelExports.h"

#include "varnel/VarnelBlob.h"
#include "varnel/RpcDataMessage.h"
#include "varnel/VarnelRpc.h"

#include <cstring>
#include <new>

// The blob is held by a temporary reference while it is queried. On success the reference taken
// for the caller outlives the Release; on failure nobody holds the blob and it is deleted by hand.
extern "C" SVarnelStatus VarnelBlobFactory(IVarnelBlob** out) {
    auto* blob = new (std::nothrow) CVarnelBlob();
    if (!blob) return StatusOutOfMemory;
    blob->AddRef();
    SVarnelStatus status = blob->QueryInterface(reinterpret_cast<void**>(out), IID_IVarnelBlob);
    blob->Release();
    if (status != StatusOk) delete blob;  // nothing was handed out
    return status;
}

extern "C" SVarnelStatus VarnelGuidFactory(IVarnelGuid** out) {
    CVarnelGuid* id = nullptr;
    try {
        // The constructor allocates its 16 bytes with a throwing new, so the catch covers both the
        // object and its array.
        id = new CVarnelGuid();
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    }
    *out = id;
    return StatusOk;
}

extern "C" SVarnelStatus GetInterfaceID(const char* name, u32 length, IVarnelGuid& out) {
    if (!name || length == 0) return StatusInvalidArgument;
    // The walk ends at the entry with a null id. The name must be null-terminated, as strcmp does
    // not look at the length.
    for (const SInterfaceName* e = InterfaceNameTable; e->id; ++e) {
        if (strcmp(e->name, name) == 0) {
            out.CopyFrom(*e->id);
            return StatusOk;
        }
    }
    return StatusNoInterface;
}

extern "C" int __parse_uuid(const char* text, u8 out[16]) {
    if (!out) return 0;
    return ParseGuidText(text, out) ? 1 : 0;
}

extern "C" SVarnelStatus RpcDataMessageFactory(IRpcDataMessage** out) { return CreateRpcDataMessage(out); }

extern "C" SVarnelStatus VarnelRpcClientFactory(IVarnelRpcClient** out) { return CreateVarnelRpcClient(out); }

extern "C" SVarnelStatus VarnelRpcApiFactory(IVarnelRpcApi** out) { return CreateVarnelRpcApi(out); }
