#pragma once
// Meshes made in code for the codec's tests and tools.
#include "anatomy/MeshFile.h"
#include "testsupport/anatomy/Icosphere.h"

#include <array>
#include <cmath>
#include <vector>

/// A unit icosphere: the icosahedron split `subdivisions` times (3 gives 642 vertices and 1,280
/// triangles), with outward normals, one UV map ("sphere", spherical angles) and one attribute
/// map ("shape": x², y, z / 2 and the vertex number modulo 7).
inline SMeshData MakeIcosphere(int subdivisions, double radius = 1.0) {
    std::vector<std::array<double, 3>> p;
    std::vector<std::array<u32, 3>> tris;
    RefinedIcosahedron(subdivisions, p, tris);
    SMeshData mesh;
    SMeshMapData uv{"sphere", "sphere.uv", 0, {}}, shape{"shape", "", 0, {}};
    for (size_t i = 0; i < p.size(); ++i) {
        const auto& v = p[i];
        for (double c : v) mesh.vertices.push_back(float(c * radius));
        for (double c : v) mesh.normals.push_back(float(c));
        uv.values.push_back(float(std::atan2(v[1], v[0]) / (2 * M_PI) + 0.5));
        uv.values.push_back(float(std::acos(v[2]) / M_PI));
        shape.values.insert(shape.values.end(), {float(v[0] * v[0]), float(v[1]), float(v[2] / 2), float(i % 7)});
    }
    for (const auto& f : tris) mesh.indices.insert(mesh.indices.end(), f.begin(), f.end());
    mesh.uvMaps.push_back(std::move(uv));
    mesh.attribMaps.push_back(std::move(shape));
    mesh.comment = "icosphere";
    return mesh;
}
