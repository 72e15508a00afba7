/*
 * Groups mesh triangles into patches by growing them over shared vertices from randomly drawn
 * start triangles. The build first lists the triangles around each vertex, then draws one start
 * per cluster, then lets the clusters take turns at claiming free neighbours, so the Assigned
 * flags keep a triangle from joining two clusters. Only after growth are the clusters sorted by
 * mean member index and the final numbers written per triangle. The build overwrites the context's
 * pointers without releasing them, so a context already built must be freed before it is built
 * again.
 */
#include "circuit/TriangleClusters.h"

#include "anatomy/BrainModel.h"
#include "runtime/OutOfMemory.h"

#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
T* Zeroed(size_t count) {
    return static_cast<T*>(AlignedZeroed(count * sizeof(T)));
}

/// Offers the first unassigned triangle of each corner's list to the cluster.
void Expand(STriangleClusters* c, STriangleCluster& cluster, u32 member, const u32* indices) {
    c->Expanded[member] = 1;
    for (u32 k = 0; k < 3; ++k) {
        const SVertexTriangles& list = c->VertexTriangles[indices[3 * size_t(member) + k]];
        for (u32 i = 0; i < list.Count; ++i) {
            const u32 t = list.Triangles[i];
            if (c->Assigned[t]) continue;
            c->Assigned[t] = 1;
            // Grows one slot early: with capacity 64, the 64th member already moves the list to
            // 128.
            if (cluster.MemberCount + 1 >= cluster.Capacity) {
                const u32 grown = cluster.Capacity * 2;
                u32* members = Zeroed<u32>(grown);
                memcpy(members, cluster.Members, sizeof(u32) * cluster.MemberCount);
                free(cluster.Members);
                cluster.Members = members;
                cluster.Capacity = grown;
            }
            cluster.Members[cluster.MemberCount++] = t;
            ++c->AssignedCount;
            // One triangle per corner at most, so an expansion adds up to three members and a pass
            // can at most quadruple a cluster.
            break;
        }
    }
}

}  // namespace

// Compares instead of subtracting, since a difference such as 0.4 would turn into 0 as an int.
int CompareClusterKeys(const void* a, const void* b) {
    const f32 ka = static_cast<const STriangleCluster*>(a)->Key, kb = static_cast<const STriangleCluster*>(b)->Key;
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

void BuildTriangleClusters(STriangleClusters* context, u32 targetSize, const CBrainModel& model) {
    context->Random.Seed();
    BuildTriangleClustersOfMesh(context, targetSize, model.globalIndices, model.totalIndexCount, model.totalVertexCount);
}

void BuildTriangleClustersOfMesh(STriangleClusters* c, u32 targetSize, const u32* indices, u32 indexCount,
                                 u32 vertexCount) {
    // A size of 0 becomes 1 because it is a divisor below.
    c->TargetClusterSize = targetSize ? targetSize : 1;
    c->AssignedCount = 0;
    c->TriangleCount = indexCount / 3;
    c->MeshVertexCount = vertexCount;
    // Rounds down: 100 triangles at size 16 give 6 clusters, and a mesh smaller than the size
    // gives none.
    c->ClusterCount = c->TriangleCount / c->TargetClusterSize;
    const u32 triangles = c->TriangleCount;

    c->Assigned = Zeroed<u8>(triangles);
    c->Expanded = Zeroed<u8>(triangles);
    c->VertexTriangles = Zeroed<SVertexTriangles>(vertexCount);
    c->Clusters = Zeroed<STriangleCluster>(c->ClusterCount);
    c->ClusterOfTriangle = Zeroed<u32>(triangles);

    // Vertex adjacency: one counting pass, then every list filled in ascending triangle order
    // (all lists in one store, each exactly as long as its count).
    for (u32 i = 0; i < 3 * triangles; ++i) ++c->VertexTriangles[indices[i]].Count;
    c->VertexTriangleStore = Zeroed<u32>(3 * size_t(triangles));
    size_t offset = 0;
    for (u32 v = 0; v < vertexCount; ++v) {
        SVertexTriangles& list = c->VertexTriangles[v];
        if (list.Count) list.Triangles = c->VertexTriangleStore + offset;
        offset += list.Count;
        // Count restarts as the fill position of the next loop. Counts 2, 0, 3 give the offsets 0,
        // 2, 2, and the unused vertex keeps a null list.
        list.Count = 0;
    }
    for (u32 t = 0; t < triangles; ++t)
        for (u32 k = 0; k < 3; ++k) {
            SVertexTriangles& list = c->VertexTriangles[indices[3 * size_t(t) + k]];
            list.Triangles[list.Count++] = t;
        }

    // Start triangles: a draw that lands on a triangle already taken is drawn again; there are
    // always enough free ones, since there are at most triangles / size clusters.
    for (u32 k = 0; k < c->ClusterCount; ++k) {
        u32 t;
        do t = c->Random.Draw() % triangles;
        while (c->Assigned[t]);
        c->Assigned[t] = 1;
        ++c->AssignedCount;
        STriangleCluster& cluster = c->Clusters[k];
        cluster.Seed = t;
        cluster.Capacity = 4 * c->TargetClusterSize;
        cluster.Members = Zeroed<u32>(cluster.Capacity);
        cluster.Members[0] = t;
        cluster.MemberCount = 1;
    }

    // Growth: each cluster in turn expands the members it had when its turn began; triangles
    // joining during the turn are expanded in a later pass.
    for (u32 pass = 0; pass < kClusterGrowthPasses && c->ClusterCount; ++pass) {
        for (u32 k = 0; k < c->ClusterCount; ++k) {
            STriangleCluster& cluster = c->Clusters[k];
            const u32 n = cluster.MemberCount;
            for (u32 m = 0; m < n; ++m) {
                // Read through the cluster each time, because Expand may have replaced the Members
                // array.
                const u32 member = cluster.Members[m];
                if (!c->Expanded[member]) Expand(c, cluster, member, indices);
            }
        }
        if (c->AssignedCount >= triangles) break;
    }

    for (u32 k = 0; k < c->ClusterCount; ++k) {
        STriangleCluster& cluster = c->Clusters[k];
        double sum = 0.0;
        // Summed in double, as index sums soon exceed what f32 holds exactly.
        for (u32 m = 0; m < cluster.MemberCount; ++m) sum += double(cluster.Members[m]);
        cluster.Key = cluster.MemberCount ? f32(sum / cluster.MemberCount) : 0.0f;
    }
    // Moves whole structs, so each Members pointer travels with its cluster. Numbers must be given
    // after this, since k is the sorted position.
    qsort(c->Clusters, c->ClusterCount, sizeof(STriangleCluster), CompareClusterKeys);

    // Triangles that growth never reached keep 0xFFFFFFFF.
    memset(c->ClusterOfTriangle, 0xFF, sizeof(u32) * size_t(triangles));
    for (u32 k = 0; k < c->ClusterCount; ++k) {
        const STriangleCluster& cluster = c->Clusters[k];
        for (u32 m = 0; m < cluster.MemberCount; ++m) c->ClusterOfTriangle[cluster.Members[m]] = k;
    }
}

void FreeTriangleClusters(STriangleClusters* c) {
    free(c->VertexTriangleStore);
    c->VertexTriangleStore = nullptr;
    free(c->VertexTriangles);
    c->VertexTriangles = nullptr;
    if (c->Clusters) {
        // The member lists go first, while the array holding their pointers still exists.
        for (u32 k = 0; k < c->ClusterCount; ++k) free(c->Clusters[k].Members);
        free(c->Clusters);
        c->Clusters = nullptr;
    }
    free(c->Assigned);
    c->Assigned = nullptr;
    free(c->Expanded);
    c->Expanded = nullptr;
    free(c->ClusterOfTriangle);
    c->ClusterOfTriangle = nullptr;
}
