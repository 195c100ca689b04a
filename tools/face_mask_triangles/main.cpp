// Writes the face-mesh triangle table of the pattern detection block's face mask
// (src/liveness/blocks/face_mask_triangles.cpp): the region of the mesh between its outer
// boundary loop and its three openings (eyes, mouth), triangulated on the mesh fitter's frontal
// mean shape. Each opening is joined to the boundary by a bridge that crosses no loop edge; the
// polygon that results is cut into ears, the ear of the largest smallest angle first, so that the
// triangles stay well shaped on faces near the mean. Prints the source to standard output and
// checks that the triangles' area equals the region's.
//
// vultex_face_mask_triangles > src/liveness/blocks/face_mask_triangles.cpp
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "fitter/mesh_mean_points.h"
#include "liveness/blocks/face_mask_loops.h"

namespace {

struct P {
    double x, y;
};

P at(int index) { return {qel::fitter::kMeshMeanPoints[index][0][0], qel::fitter::kMeshMeanPoints[index][0][1]}; }

double cross(P o, P a, P b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

double area(const std::vector<int>& loop) {
    double sum = 0;
    for (std::size_t i = 0; i < loop.size(); ++i) {
        const P a = at(loop[i]), b = at(loop[(i + 1) % loop.size()]);
        sum += a.x * b.y - b.x * a.y;
    }
    return sum / 2;
}

bool same(P a, P b) { return a.x == b.x && a.y == b.y; }

// Whether segments ab and cd cross at a point inside both (shared end points do not count).
bool crosses(P a, P b, P c, P d) {
    if (same(a, c) || same(a, d) || same(b, c) || same(b, d)) return false;
    const double d1 = cross(a, b, c), d2 = cross(a, b, d), d3 = cross(c, d, a), d4 = cross(c, d, b);
    return ((d1 > 0) != (d2 > 0)) && ((d3 > 0) != (d4 > 0)) && d1 != 0 && d2 != 0 && d3 != 0 && d4 != 0;
}

bool crossesAny(P a, P b, const std::vector<std::vector<int>>& loops) {
    for (const auto& loop : loops)
        for (std::size_t i = 0; i < loop.size(); ++i)
            if (crosses(a, b, at(loop[i]), at(loop[(i + 1) % loop.size()]))) return true;
    return false;
}

double smallestAngle(P a, P b, P c) {
    const auto angle = [](P o, P u, P v) {
        const double ux = u.x - o.x, uy = u.y - o.y, vx = v.x - o.x, vy = v.y - o.y;
        return std::acos(std::clamp((ux * vx + uy * vy) / std::hypot(ux, uy) / std::hypot(vx, vy), -1.0, 1.0));
    };
    return std::min({angle(a, b, c), angle(b, c, a), angle(c, a, b)});
}

bool inside(P p, P a, P b, P c) {
    if (same(p, a) || same(p, b) || same(p, c)) return false;
    return cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0;
}

}  // namespace

int main() {
    const auto& loops = qel::modules::kFaceMaskLoops;
    std::vector<std::vector<int>> all;
    for (const auto& loop : loops) all.emplace_back(loop.begin(), loop.end());
    // The boundary counter-clockwise (positive area), the openings clockwise.
    std::vector<int> polygon = all[0];
    if (area(polygon) < 0) std::reverse(polygon.begin(), polygon.end());
    const double region = area(polygon) + [&] {
        double holes = 0;
        for (std::size_t h = 1; h < all.size(); ++h) holes -= std::fabs(area(all[h]));
        return holes;
    }();
    const std::size_t openings = all.size();
    for (std::size_t h = 1; h < openings; ++h) {
        std::vector<int> hole = all[h];
        if (area(hole) > 0) std::reverse(hole.begin(), hole.end());
        // The shortest bridge from a hole point to a polygon point that crosses no loop edge.
        double best = 1e300;
        std::size_t best_p = 0, best_h = 0;
        for (std::size_t p = 0; p < polygon.size(); ++p)
            for (std::size_t q = 0; q < hole.size(); ++q) {
                const P a = at(polygon[p]), b = at(hole[q]);
                const double length = std::hypot(a.x - b.x, a.y - b.y);
                if (length < best && !crossesAny(a, b, all)) {
                    best = length;
                    best_p = p;
                    best_h = q;
                }
            }
        std::vector<int> merged(polygon.begin(), polygon.begin() + static_cast<long>(best_p) + 1);
        for (std::size_t k = 0; k <= hole.size(); ++k) merged.push_back(hole[(best_h + k) % hole.size()]);
        merged.insert(merged.end(), polygon.begin() + static_cast<long>(best_p), polygon.end());
        polygon = merged;
        all.push_back({polygon[best_p], hole[best_h]});  // later bridges do not cross this one
    }
    std::vector<std::array<int, 3>> triangles;
    double covered = 0;
    while (polygon.size() > 3) {
        double best = -1;
        std::size_t best_i = polygon.size();
        const std::size_t n = polygon.size();
        for (std::size_t i = 0; i < n; ++i) {
            const P a = at(polygon[(i + n - 1) % n]), b = at(polygon[i]), c = at(polygon[(i + 1) % n]);
            if (cross(a, b, c) <= 0) continue;
            bool empty = true;
            for (std::size_t k = 0; k < n && empty; ++k) empty = !inside(at(polygon[k]), a, b, c);
            const double quality = smallestAngle(a, b, c);
            if (empty && quality > best) {
                best = quality;
                best_i = i;
            }
        }
        if (best_i == polygon.size()) {
            std::fprintf(stderr, "no ear left with %zu points\n", polygon.size());
            return 1;
        }
        const int a = polygon[(best_i + n - 1) % n], b = polygon[best_i], c = polygon[(best_i + 1) % n];
        triangles.push_back({a, b, c});
        covered += cross(at(a), at(b), at(c)) / 2;
        polygon.erase(polygon.begin() + static_cast<long>(best_i));
    }
    triangles.push_back({polygon[0], polygon[1], polygon[2]});
    covered += cross(at(polygon[0]), at(polygon[1]), at(polygon[2])) / 2;
    if (std::fabs(covered - region) > 1e-6 * region) {
        std::fprintf(stderr, "triangles cover %.6f, the region is %.6f\n", covered, region);
        return 1;
    }
    std::printf("// Generated by tools/face_mask_triangles (vultex_face_mask_triangles): the face region between\n"
                "// the mesh's outer boundary loop and its openings, triangulated on the frontal mean shape.\n"
                "// Do not edit.\n#include \"liveness/blocks/face_mask_triangles.h\"\n\nnamespace qel::modules {\n\n"
                "const qel::utils::NeverDestroyed<const std::vector<std::array<std::int32_t, 3>>> "
                "kFaceMaskTriangles({\n");
    for (const auto& t : triangles) std::printf("    {%d, %d, %d},\n", t[0], t[1], t[2]);
    std::printf("});\n\n}  // namespace qel::modules\n");
    return 0;
}
