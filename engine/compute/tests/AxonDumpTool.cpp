// measures-axon-dump <directory> <neurons> <initial state>: builds a random network of that many
// neurons (0 to 5 terminals each, delays over the whole 16-bit range), writes its "axons.bin" into
// the directory through the engine's dump, and beside it "axons.expected.txt" with one line per
// neuron: the terminal count, then the delays, for an independent reader to compare.
#include "TestNetwork.h"
#include "compute/DumpFiles.h"
#include "runtime/HomeFile.h"

#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <directory> <neurons> <initial state>\n", argv[0]);
        return 2;
    }
    const u32 count = u32(strtoul(argv[2], nullptr, 10));
    std::mt19937 random(u32(strtoul(argv[3], nullptr, 10)));
    CTestNetwork net;
    const u8 type = net.AddType("Pyramidal", "L5 Pyramidal", CategoryCorticalPyramidal);
    for (u32 n = 0; n < count; ++n) net.AddNeuron(type, 1 + random() % 3, 0, 0, 0);
    for (u32 source = 0; source < count; ++source) {
        const u32 terminals = random() % 6;
        for (u32 k = 0; k < terminals; ++k) {
            const u32 target = random() % count;
            const u8 compartment = u8(random() % net.neurons[target].compartments.size());
            const u16 delay = (random() % 4 == 0) ? u16(random() % 65535) : u16(random() % 21);
            net.AddSynapse(target, compartment, source, SourceNetworkNeuron, random() % 2, 1.0f, delay);
        }
    }
    net.Finalize();
    SHomeDirectory home{};
    if (!SetHomeDirectory(&home, argv[1]) || !DumpAxons(net.block.get(), &home)) return 1;
    char path[1024];
    snprintf(path, sizeof path, "%s/axons.expected.txt", argv[1]);
    FILE* f = fopen(path, "w");
    if (!f) return 1;
    for (u32 n = 0; n < count; ++n) {
        fprintf(f, "%u", net.records[n].axonTerminalCount);
        for (u32 t = 0; t < net.records[n].axonTerminalCount; ++t) fprintf(f, " %u", net.records[n].axonTerminals[t].delay);
        fputc('\n', f);
    }
    return fclose(f) == 0 ? 0 : 1;
}
