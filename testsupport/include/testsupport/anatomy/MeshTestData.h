#pragma once
// Meshes made in code for the codec's tests and tools.
#include "anatomy/MeshFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

/// A unit icosphere: the icosahedron split `subdivisions` times (3 gives 642 vertices and 1,280
/// triangles), with outward normals, one UV map ("sphere", spherical angles) and one attribute
/// map ("shape": x², y, z / 2 and the vertex number modulo 7).
inline SMeshData MakeIcosphere(int subdivisions, double radius = 1.0) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3>> p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (auto& v : p) {
        const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (double& c : v) c /= l;
    }
    std::vector<std::array<u32, 3>> tris = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                            {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                            {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                            {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (int s = 0; s < subdivisions; ++s) {
        std::map<std::pair<u32, u32>, u32> middle;
        auto mid = [&](u32 a, u32 b) {
            auto key = std::minmax(a, b);
            auto it = middle.find(key);
            if (it != middle.end()) return it->second;
            std::array<double, 3> m = {p[a][0] + p[b][0], p[a][1] + p[b][1], p[a][2] + p[b][2]};
            const double l = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
            for (double& c : m) c /= l;
            p.push_back(m);
            return middle[key] = u32(p.size() - 1);
        };
        std::vector<std::array<u32, 3>> next;
        for (const auto& f : tris) {
            const u32 a = mid(f[0], f[1]), b = mid(f[1], f[2]), c = mid(f[2], f[0]);
            next.push_back({f[0], a, c});
            next.push_back({f[1], b, a});
            next.push_back({f[2], c, b});
            next.push_back({a, b, c});
        }
        tris = std::move(next);
    }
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
