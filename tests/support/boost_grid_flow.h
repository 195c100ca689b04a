#pragma once
// Boost Graph's two-tree maximum flow on a 4-connected grid, the peer of the engine's
// GridMaxFlow in its tests and benchmark. Header-only; include only from tests and benchmarks.
#include <algorithm>
#include <cstdint>
#include <queue>
#include <vector>

#include <opencv2/core/mat.hpp>

// Boost Graph warns of its own iterators under -O1.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>

namespace vultex_test {

// Capacities of a grid: terminals per pixel, then four directed edges (right, down, up, left).
struct GridCapacities {
    int rows = 0, cols = 0;
    std::vector<std::int32_t> source, sink, edges;
};

// The capacities one segmentation pass gives a blue-green-red image: the cue label `label`
// (1..9) as the sink's, other cues as the source's, `fprob` (may be empty) as extra sink
// capacity of uncued pixels, and the edges of clipped colour differences.
inline GridCapacities segmentationCapacities(const cv::Mat& image, const cv::Mat& cues, const cv::Mat& fprob, int label) {
    GridCapacities g{image.rows, image.cols, {}, {}, {}};
    const int n = image.rows * image.cols;
    g.source.assign(n, 0);
    g.sink.assign(n, 0);
    g.edges.assign(static_cast<std::size_t>(n) * 4, 0);
    const int dr[] = {0, 1, -1, 0}, dc[] = {1, 0, 0, -1};
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c) {
            const int i = r * image.cols + c, cue = cues.at<std::uint8_t>(r, c);
            if (cue) (cue == label ? g.sink : g.source)[i] = 1024;
            else if (!fprob.empty()) g.sink[i] = fprob.at<std::uint8_t>(r, c);
            for (int d = 0; d < 4; ++d) {
                const int rr = r + dr[d], cc = c + dc[d];
                if (rr < 0 || cc < 0 || rr >= image.rows || cc >= image.cols) continue;
                float sum = 1;
                for (int k = 0; k < 3; ++k) {
                    const float diff = static_cast<float>(
                        std::max(int(image.at<cv::Vec3b>(r, c)[k]) - int(image.at<cv::Vec3b>(rr, cc)[k]), 0));
                    sum += diff * diff;
                }
                g.edges[static_cast<std::size_t>(i) * 4 + d] = static_cast<std::int32_t>(1024.0f / sum);
            }
        }
    return g;
}

// Loads the capacities into a flow object of the grid's size (GridMaxFlow or alike).
template <class Flow>
void loadGrid(Flow& flow, const GridCapacities& g) {
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
            flow.setTerminals(r, c, g.source[i], g.sink[i]);
            for (int d = 0; d < 4; ++d)
                if (g.edges[i * 4 + d]) flow.setEdge(r, c, static_cast<typename Flow::Direction>(d), g.edges[i * 4 + d]);
        }
}

class BoostGridFlow {
    using Traits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
    using Graph = boost::adjacency_list<
        boost::vecS, boost::vecS, boost::directedS,
        boost::property<boost::vertex_index_t, long,
                        boost::property<boost::vertex_color_t, boost::default_color_type,
                                        boost::property<boost::vertex_distance_t, long,
                                                        boost::property<boost::vertex_predecessor_t,
                                                                        Traits::edge_descriptor>>>>,
        boost::property<boost::edge_capacity_t, long,
                        boost::property<boost::edge_residual_capacity_t, long,
                                        boost::property<boost::edge_reverse_t, Traits::edge_descriptor>>>>;
    using Edge = Traits::edge_descriptor;

public:
    explicit BoostGridFlow(const GridCapacities& g) : _rows(g.rows), _cols(g.cols), _graph(g.rows * g.cols + 2) {
        const int n = g.rows * g.cols;
        _source = n;
        _sink = n + 1;
        for (int i = 0; i < n; ++i) {
            if (g.source[i]) add(_source, i, g.source[i]);
            if (g.sink[i]) add(i, _sink, g.sink[i]);
        }
        const int dr[] = {0, 1, -1, 0}, dc[] = {1, 0, 0, -1};
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.cols; ++c)
                for (int d = 0; d < 4; ++d) {
                    const int rr = r + dr[d], cc = c + dc[d];
                    if (rr < 0 || cc < 0 || rr >= g.rows || cc >= g.cols) continue;
                    add(r * g.cols + c, rr * g.cols + cc, g.edges[(r * g.cols + c) * 4 + d]);
                }
    }

    long maxFlow() { return boost::boykov_kolmogorov_max_flow(_graph, _source, _sink); }

    // Pixels from which the sink is reachable in the residual graph.
    std::vector<bool> sinkReachable() const {
        std::vector<std::vector<int>> reverse_residual(_graph.m_vertices.size());
        auto residual = boost::get(boost::edge_residual_capacity, _graph);
        for (std::size_t v = 0; v < reverse_residual.size(); ++v)
            for (auto [e, end] = boost::out_edges(v, _graph); e != end; ++e)
                if (residual[*e] > 0) reverse_residual[boost::target(*e, _graph)].push_back(static_cast<int>(v));
        std::vector<bool> seen(reverse_residual.size(), false);
        std::queue<int> queue;
        queue.push(_sink);
        seen[_sink] = true;
        while (!queue.empty()) {
            const int v = queue.front();
            queue.pop();
            for (const int u : reverse_residual[v])
                if (!seen[u]) {
                    seen[u] = true;
                    queue.push(u);
                }
        }
        return {seen.begin(), seen.begin() + _rows * _cols};
    }

private:
    void add(int from, int to, long capacity) {
        const Edge e = boost::add_edge(from, to, _graph).first;
        const Edge back = boost::add_edge(to, from, _graph).first;
        boost::put(boost::edge_capacity, _graph, e, capacity);
        boost::put(boost::edge_capacity, _graph, back, 0);
        boost::put(boost::edge_reverse, _graph, e, back);
        boost::put(boost::edge_reverse, _graph, back, e);
    }

    int _rows, _cols;
    Graph _graph;
    int _source = 0, _sink = 0;
};

}  // namespace vultex_test

#pragma GCC diagnostic pop
