/*
 * Base for reference-counted objects that hand out their interface by ID. Release only counts down
 * and does not delete, so whoever creates an object must also destroy it.
 */
#include "varnel/VarnelObject.h"

// The early priority makes the ID ready before ordinary static initializers can query for it.
const CVarnelGuid VarnelObject::iid __attribute__((init_priority(101)))(0, 0, 0, 1);

VarnelObject::VarnelObject() : count_(0) {}

VarnelObject::VarnelObject(const VarnelObject& other) : IVarnelObject(), count_(other.count_.load()) {}

VarnelObject& VarnelObject::operator=(const VarnelObject& other) {
    count_.store(other.count_.load());
    return *this;
}

VarnelObject::~VarnelObject() = default;

u32 VarnelObject::AddRef() { return count_.fetch_add(1) + 1; }

u32 VarnelObject::Release() { return count_.fetch_sub(1) - 1; }

SVarnelStatus VarnelObject::QueryInterface(void** out, const IVarnelGuid& id) {
    if (!id.Equals(iid)) return StatusNoInterface;
    return GetInterface(out, this);
}

SVarnelStatus VarnelObject::GetInterface(void** out, IVarnelObject* object) {
    if (!out) return StatusInvalidArgument;
    // A creator can thus pass on the result of a failed nothrow new unchecked.
    if (!object) return StatusOutOfMemory;
    object->AddRef();
    *out = object;
    return StatusOk;
}
