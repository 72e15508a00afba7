// Test tool: loads a brain data set with the brain model and prints, as JSON, what the Python
// cross-check compares with its own reading of the files: per hemisphere the vertex labels, the
// colour table and the thickness values (unscaled; values below 0.001 take the default).
//   braindump <absolute data set directory>
#include "anatomy/BrainModel.h"
#include "varnel/VarnelLog.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: braindump <data set directory>\n");
        return 2;
    }
    // Log lines go to standard error: standard output carries the JSON.
    SetLogConsoleSink([](void*, const char* text, size_t length) { fwrite(text, 1, length, stderr); }, nullptr);
    SBrainLoadSettings settings;
    settings.brainDataDirectory = argv[1];
    CBrainModel& model = theBrainModel;
    if (!model.Load(settings) || !model.LoadCorticalThickness()) return 1;
    printf("{\"defaultThickness\": %.9g, \"hemispheres\": [", model.defaultThickness);
    for (u32 h = 0; h < 2; ++h) {
        const SAnnotColorTable* table = model.colorTables[h];
        printf("%s{\"labels\": [", h ? ", " : "");
        for (u32 v = 0; v < model.vertexCount[h]; ++v)
            printf("%s%d", v ? "," : "", model.vertexLabels[h][v] == kNoRegionCode ? -1 : int(model.vertexLabels[h][v]));
        printf("], \"thickness\": [");
        const f32* t = h ? model.rightThickness : model.leftThickness;
        for (u32 v = 0; v < model.vertexCount[h]; ++v) printf("%s%.9g", v ? "," : "", t[v]);
        printf("], \"version\": %d, \"tableName\": \"%s\", \"entries\": [", table->version, table->name);
        bool first = true;
        for (i32 p = 0; p < table->entryCount; ++p) {
            const SAnnotColorEntry* e = table->entries[p];
            if (!e) continue;
            printf("%s[%d, \"%s\", %d, %d, %d, %d]", first ? "" : ", ", p, e->name, e->red, e->green, e->blue, e->alpha);
            first = false;
        }
        printf("]}");
    }
    printf("]}\n");
    return 0;
}
