// Test tool of the mesh codec, used by the independent Python reader and writer:
//   meshtool ico <out> [mg1|bpck] [subdivisions]  writes an icosphere with normals and maps
//   meshtool dump <file>                          prints the file as the library reads it (JSON)
//   meshtool convert <in> <out> [mg1|bpck]        reads a file and writes it again
// Reals are printed as their 32-bit patterns so that comparisons can be exact.
#include "testsupport/anatomy/MeshTestData.h"
#include "anatomy/MeshFile.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Copies the bytes with memcpy because reading a float through a u32 pointer would break the
// aliasing rule. 1.0f comes out as 1065353216, and NaN or infinity, which JSON has no number for,
// still prints as a plain integer.
u32 Bits(float f) {
    u32 b;
    memcpy(&b, &f, 4);
    return b;
}

// The separator goes before each value but the first, so an empty vector gives a valid "[]".
void PrintFloats(const char* key, const std::vector<float>& values) {
    printf("\"%s\": [", key);
    for (size_t i = 0; i < values.size(); ++i) printf("%s%u", i ? "," : "", Bits(values[i]));
    printf("]");
}

void PrintString(const std::string& s) {
    putchar('"');
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\')
            printf("\\%c", ch);
        else if (ch < 32 || ch >= 127)
            printf("\\u%04x", ch);
        else
            putchar(ch);
    }
    putchar('"');
}

void PrintMaps(const char* key, const std::vector<SMeshMapData>& maps) {
    printf("\"%s\": [", key);
    for (size_t m = 0; m < maps.size(); ++m) {
        printf("%s{\"name\": ", m ? "," : "");
        PrintString(maps[m].name);
        printf(", \"file\": ");
        PrintString(maps[m].fileName);
        printf(", \"precision\": %u, ", Bits(maps[m].precision));
        PrintFloats("values", maps[m].values);
        printf("}");
    }
    printf("]");
}

// A null name or one other than exactly "bpck" selects MG1.
u32 MethodOf(const char* name) { return name && strcmp(name, "bpck") == 0 ? MeshMethodBPCK : MeshMethodMG1; }

int Dump(const char* path) {
    SMeshData mesh;
    std::string message;
    const u32 error = ReadMeshFile(path, &mesh, &message);
    // A failed read is also reported as JSON on standard output, so the consumer can parse either
    // outcome and test "error" first.
    if (error) {
        printf("{\"error\": %u, \"message\": ", error);
        PrintString(message);
        printf("}\n");
        return 1;
    }
    printf("{\"error\": 0, \"V\": %u, \"T\": %u, \"method\": \"%s\", \"comment\": ", mesh.VertexCount(),
           mesh.TriangleCount(), mesh.method == MeshMethodBPCK ? "bpck" : "mg1");
    PrintString(mesh.comment);
    printf(", \"vertexPrecision\": %u, ", Bits(mesh.vertexPrecision));
    PrintFloats("vertices", mesh.vertices);
    printf(", \"indices\": [");
    for (size_t i = 0; i < mesh.indices.size(); ++i) printf("%s%u", i ? "," : "", mesh.indices[i]);
    printf("], ");
    PrintFloats("normals", mesh.normals);
    printf(", ");
    PrintMaps("uvMaps", mesh.uvMaps);
    printf(", ");
    PrintMaps("attribMaps", mesh.attribMaps);
    printf("}\n");
    return 0;
}

int Write(const char* path, const SMeshData& mesh, u32 method) {
    SMeshWriteOptions options;
    options.method = method;
    std::string message;
    // A nonzero result means failure, as with ReadMeshFile.
    if (WriteMeshFile(path, mesh, options, &message)) {
        fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are positional: a subdivision count is only seen after a method, as in "ico
    // out.ctm mg1 2". Without one the sphere gets 3.
    if (argc >= 3 && strcmp(argv[1], "ico") == 0)
        return Write(argv[2], MakeIcosphere(argc >= 5 ? atoi(argv[4]) : 3), MethodOf(argc >= 4 ? argv[3] : nullptr));
    if (argc == 3 && strcmp(argv[1], "dump") == 0) return Dump(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "convert") == 0) {
        SMeshData mesh;
        std::string message;
        if (ReadMeshFile(argv[2], &mesh, &message)) {
            fprintf(stderr, "%s\n", message.c_str());
            return 1;
        }
        // The input's own method is not carried over: a bpck file converted without a method
        // argument is written as MG1.
        return Write(argv[3], mesh, MethodOf(argc >= 5 ? argv[4] : nullptr));
    }
    fprintf(stderr, "usage: meshtool ico <out> [mg1|bpck] [subdivisions] | dump <file> | convert <in> <out> [mg1|bpck]\n");
    // Wrong usage exits with 2, which keeps it apart from the 1 of a failed read or write.
    return 2;
}
