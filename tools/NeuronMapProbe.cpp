/*
 * Turns a neuron map into a list of soma voltages while treating its contents as unproven. The
 * header's totals are first checked against the map's length, which also fixes where the
 * compartment area starts and ends. Each record is then copied out, its compartment offset and
 * count are held against that area, and only then is the voltage fetched.
 */
#include "NeuronMapProbe.h"

#include "neuronData.h"

#include <cstdio>
#include <cstring>

// The probe reads the engine's own 64-bit records.
static_assert(sizeof(SNeuronRecord) == kMapNeuronRecordSize && sizeof(SCompartment) == kMapCompartmentSize);

namespace {

// The parameters widen every argument to unsigned long long, so a u32 or u8 can be passed and
// still match %llu.
std::string Format(const char* format, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0,
                   unsigned long long d = 0) {
    char text[256];
    snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

}  // namespace

bool ReadMappedSomaVoltages(const SNeuronMapHeader& map, u32 limit, std::vector<SProbedNeuron>* out,
                            std::string* damage) {
    out->clear();
    if (!map.base || map.size == 0 || (map.neuronCount && !map.neuronIndices)) {
        *damage = "the map holds no memory";
        return false;
    }
    // The three areas must make the map's length exactly; each is first held against the length,
    // so that the sum cannot wrap.
    const u64 records = kMapNeuronRecordSize * u64(map.neuronCount);
    // The length is divided rather than the total multiplied: a huge total times the record size
    // could wrap to a small number and pass.
    const bool fits = map.compartmentTotal <= map.size / kMapCompartmentSize &&
                      map.terminalTotal <= map.size / kMapTerminalSize && records <= map.size &&
                      records + kMapCompartmentSize * map.compartmentTotal + kMapTerminalSize * map.terminalTotal ==
                          map.size;
    if (!fits) {
        *damage = Format("its %llu neurons, %llu compartments and %llu axon terminals do not make its %llu bytes",
                         map.neuronCount, map.compartmentTotal, map.terminalTotal, map.size);
        return false;
    }
    const u64 compartmentsStart = records;
    const u64 compartmentsEnd = records + kMapCompartmentSize * map.compartmentTotal;

    std::vector<SProbedNeuron> found;
    const u32 shown = map.neuronCount < limit ? map.neuronCount : limit;
    for (u32 i = 0; i < shown; ++i) {
        // One copy of the record: the other process may write the shared bytes while we look.
        u8 record[kMapNeuronRecordSize];
        const void* at = NeuronMapAt(&map, kMapNeuronRecordSize * i, sizeof record);
        if (!at) {
            *damage = Format("neuron %llu's record lies outside the map", i);
            return false;
        }
        memcpy(record, at, sizeof record);
        const u8 compartments = record[offsetof(SNeuronRecord, compartmentCount)];
        if (compartments == 0) continue;
        u64 offset;
        // In a map this field holds a byte offset from the map's start. It is copied out because
        // the byte array promises no alignment for a u64.
        memcpy(&offset, record + offsetof(SNeuronRecord, compartments), sizeof offset);
        // With 96-byte records, 3 neurons and 4 compartments, the area runs from 288 to 672.
        // Offset 576 leaves room for (672 - 576) / 96 = 1 compartment, so a count of 3 is refused.
        // An offset of 672 passes the first test but leaves room for none.
        if (offset < compartmentsStart || offset > compartmentsEnd ||
            (offset - compartmentsStart) % kMapCompartmentSize != 0 ||
            compartments > (compartmentsEnd - offset) / kMapCompartmentSize) {
            *damage = Format("neuron %llu's %llu compartments at byte %llu lie outside the map's compartment records",
                             i, compartments, offset);
            return false;
        }
        const void* v = NeuronMapAt(&map, offset + offsetof(SCompartment, v), sizeof(f32));
        if (!v) {
            *damage = Format("neuron %llu's soma lies outside the map", i);
            return false;
        }
        SProbedNeuron n{i, map.neuronIndices[i], 0.0f};
        memcpy(&n.vSoma, v, sizeof n.vSoma);
        found.push_back(n);
    }
    *out = std::move(found);
    return true;
}
