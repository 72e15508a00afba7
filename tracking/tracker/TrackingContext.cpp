/*
 * Builds the result set of a tracking call and a field of borrowed image pointers through which
 * fibre directions are looked up. Construction copies those pointers from the volume, and finished
 * tracts are moved in with one colour each. Detaching must come before the volume is released, and
 * the field must not be asked for directions after that, since its image lists are empty.
 */
#include "tracker/TrackingContext.h"

#include "volume/FibVolume.h"

#include <algorithm>

bool DirectionField::ClosestFiberDirection(u32 v, const float r[3], float out[3]) const {
    if (v >= geometry.voxelCount) return false;
    if (faThreshold >= Fa(0, v)) return false;
    // A fibre has no sign, so both senses compete: a dot product of -0.9 beats 0.8 and the fibre
    // is returned reversed. Starting from the cosine limit refuses a fibre exactly at it.
    float best = turningCosine;
    const float* chosen = nullptr;
    bool flipped = false;
    for (u32 k = 0; k < fibreCount; ++k) {
        if (!(Fa(k, v) > faThreshold)) break;
        const float* f = Direction(k, v);
        const float c = r[0] * f[0] + r[1] * f[1] + r[2] * f[2];
        if (-c > best) {
            best = -c;
            chosen = f;
            flipped = true;
        } else if (c > best) {
            best = c;
            chosen = f;
            flipped = false;
        }
    }
    if (!chosen) return false;
    const float sign = flipped ? -1.0f : 1.0f;
    out[0] = sign * chosen[0];
    out[1] = sign * chosen[1];
    out[2] = sign * chosen[2];
    return true;
}

void DirectionField::Detach() {
    dirImages.clear();
    faImages.clear();
    indexImages.clear();
}

TrackingContext::TrackingContext(const FibVolume* source, const VolumeGeometry& g, const float size[3])
    : geometry(g), fibVolume(source), directionField(std::make_unique<DirectionField>()) {
    std::copy(size, size + 3, voxelSize);
    DirectionField& field = *directionField;
    field.geometry = g;
    // Every worker reads these; they are computed here, before any worker starts.
    field.geometry.Compute();
    std::copy(size, size + 3, field.voxelSize);
    if (source) {
        field.directions = source->fib.directions;
        field.fibreCount = u8(source->fib.fibreCount);
        field.faImages = source->fib.faImages;
        field.indexImages = source->fib.indexImages;
        field.dirImages = source->fib.dirImages;
        voxelToWorld = source->transform;
    }
}

void TrackingContext::AddTracts(TractList& list) {
    tracts.reserve(tracts.size() + list.size());
    for (auto& tract : list) {
        if (tract.empty()) continue;
        tracts.push_back(std::move(tract));
        // Leaves a plainly empty entry, so `list` keeps its length while the points now belong to
        // this set.
        tract = std::vector<float>();
        tractColors.push_back(kDefaultTractColour);
    }
}

void TrackingContext::DetachVolume() {
    fibVolume = nullptr;
    if (directionField) directionField->Detach();
}
