#pragma once
// An aligned byte buffer; the request/reply message derives from it.
#include "varnel/VarnelObject.h"

class IVarnelBlob : public IVarnelObject {
public:
#ifndef VARNEL_INSTALLED_HEADER
    static const IVarnelGuid& Iid() { return IID_IVarnelBlob; }
#endif  // VARNEL_INSTALLED_HEADER
    virtual SVarnelStatus GetSize(u64* out) = 0;
    virtual bool IsEmpty() = 0;
    virtual SVarnelStatus GetData(void** out) = 0;
    /// Frees any buffer, then allocates `size` bytes aligned to `alignment` (16 when 0).
    virtual SVarnelStatus Allocate(u64 size, u64 alignment) = 0;
    virtual SVarnelStatus Free() = 0;

protected:
    ~IVarnelBlob() = default;
};

#ifndef VARNEL_INSTALLED_HEADER
class CVarnelBlob : public VarnelImpl<IVarnelBlob> {
public:
    CVarnelBlob() = default;
    CVarnelBlob(const CVarnelBlob&) = delete;
    CVarnelBlob& operator=(const CVarnelBlob&) = delete;
    ~CVarnelBlob() override;

    SVarnelStatus GetSize(u64* out) override;
    bool IsEmpty() override;
    SVarnelStatus GetData(void** out) override;
    SVarnelStatus Allocate(u64 size, u64 alignment) override;
    SVarnelStatus Free() override;

protected:
    void* data = nullptr;   ///< the buffer, null when empty
    u64 size = 0;           ///< bytes allocated
    u64 alignment = 0;      ///< alignment of the buffer
};
#endif  // VARNEL_INSTALLED_HEADER

extern "C" VARNEL_API SVarnelStatus VarnelBlobFactory(IVarnelBlob** out);
