#pragma once
// The reference-counted object base shared by every interface that crosses a module boundary.
#include "varnel/VarnelGuid.h"

class IVarnelObject {
public:
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
    virtual SVarnelStatus QueryInterface(void** out, const IVarnelGuid& iid) = 0;

protected:
    ~IVarnelObject() = default;
};

/// Counts references but never frees: the owner destroys the object through its destructor.
class VARNEL_API VarnelObject : public IVarnelObject {
public:
    VarnelObject();
    VarnelObject(const VarnelObject& other);
    VarnelObject& operator=(const VarnelObject& other);
    u32 AddRef() override;
    u32 Release() override;
    SVarnelStatus QueryInterface(void** out, const IVarnelGuid& iid) override;
    virtual ~VarnelObject();

    /// out null -> 1; object null -> 256; else AddRef, *out = object, 0.
    static SVarnelStatus GetInterface(void** out, IVarnelObject* object);

    /// The ID of IVarnelObject.
    static const CVarnelGuid iid;

    /// Current reference count (for owners and tests).
    u32 RefCount() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<u32> count_;
};

/// The implementation pattern of every C-class: derive first from the interface, second from
/// VarnelObject, forward the three IVarnelObject operations and answer to one interface ID.
/// `I` must provide `static const IVarnelGuid& Iid()`.
template <class I>
class VarnelImpl : public I, public VarnelObject {
public:
    u32 AddRef() override { return VarnelObject::AddRef(); }
    u32 Release() override { return VarnelObject::Release(); }
    SVarnelStatus QueryInterface(void** out, const IVarnelGuid& iid) override {
        if (iid.Equals(I::Iid())) return VarnelObject::GetInterface(out, static_cast<I*>(this));
        return VarnelObject::QueryInterface(out, iid);
    }
};

/// Destroys an object received from a factory (its owner's job: Release never frees). Null does
/// nothing.
inline void DestroyVarnelObject(IVarnelObject* object) {
    if (object) delete dynamic_cast<VarnelObject*>(object);
}
