/*
 * Finds a maximum flow and leaves the matching cut in the tree labels. The setters store
 * capacities, then maxFlow roots a tree at every pixel with a terminal balance and grows both
 * trees from the active list. When they touch, augment pushes flow along the joined path and
 * orphans nodes whose parent edge is used up, and adopt finds them new parents or frees them.
 * originDistance uses _time to tell distances verified in the current round from older ones.
 * reachesSink reads the final labels, so it has meaning only after maxFlow.
 */
#include "estimators/face_attributes/grid_max_flow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace qel::faceattributes {
namespace {

constexpr std::uint8_t kFree = 0, kSource = 1, kSink = 2;
// Parent codes share one byte with the directions 0 to 3, so a value below 4 means a real parent
// node.
constexpr std::uint8_t kTerminal = 4, kOrphan = 5, kNone = 6;
constexpr std::int32_t kInfinite = std::numeric_limits<std::int32_t>::max();

// Relies on the enum order: right 0 pairs with left 3, and down 1 with up 2.
constexpr unsigned reverse(unsigned direction) { return 3 - direction; }

// Rounds up to a multiple of 64, so 100 becomes 128 and 128 stays. Each array then starts on a
// 64-byte boundary, and the total is a multiple of the alignment, as aligned_alloc expects.
std::size_t alignUp(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

}  // namespace

void GridMaxFlow::FreeBlock::operator()(void* p) const { std::free(p); }

GridMaxFlow::GridMaxFlow(int rows, int cols)
    : _rows(rows), _cols(cols), _padded_width(paddedSide(cols)), _padded_height(paddedSide(rows)),
      _nodes(_padded_width * _padded_height) {
    if (rows <= 0 || cols <= 0) throw std::bad_array_new_length();
    // The order here must match the take() indices below.
    const std::size_t sizes[] = {alignUp(_nodes * 4 * sizeof(std::int32_t)), alignUp(_nodes * sizeof(std::int32_t)),
                                 alignUp(_nodes * sizeof(std::uint32_t)),     alignUp(_nodes * sizeof(std::uint32_t)),
                                 alignUp(_nodes * sizeof(std::int32_t)),      alignUp(_nodes),
                                 alignUp(_nodes),                             alignUp(_nodes * sizeof(std::uint32_t))};
    std::size_t total = 0;
    for (const std::size_t size : sizes) total += size;
    void* block = std::aligned_alloc(64, total);
    if (!block) throw std::bad_alloc();
    // Zero already means no capacity, a free node and an unlisted node, so the padding needs no
    // further setup.
    std::memset(block, 0, total);
    _block.reset(static_cast<unsigned char*>(block));
    unsigned char* p = _block.get();
    const auto take = [&](std::size_t index) {
        unsigned char* start = p;
        p += sizes[index];
        return start;
    };
    _residual = reinterpret_cast<std::int32_t*>(take(0));
    _terminal = reinterpret_cast<std::int32_t*>(take(1));
    _next = reinterpret_cast<std::uint32_t*>(take(2));
    _stamp = reinterpret_cast<std::uint32_t*>(take(3));
    _distance = reinterpret_cast<std::int32_t*>(take(4));
    _tree = take(5);
    _parent = take(6);
    _orphans = reinterpret_cast<std::uint32_t*>(take(7));
    // kNone is not zero, so the cleared memory does not cover it.
    std::fill(_parent, _parent + _nodes, kNone);
}

GridMaxFlow::~GridMaxFlow() = default;

void GridMaxFlow::setTerminals(int r, int c, std::int32_t source, std::int32_t sink) {
    const std::size_t i = node(r, c);
    const std::int32_t through = std::min(source, sink);
    _flow += through;
    // At most one bracket is nonzero. Source 7 and sink 4 send 4 through and leave 3; source 2 and
    // sink 5 send 2 and leave -3.
    _terminal[i] = (source - through) - (sink - through);
}

void GridMaxFlow::setEdge(int r, int c, Direction direction, std::int32_t capacity) {
    // Sets one direction only; the opposite edge has its own slot at the neighbour and needs its
    // own call.
    _residual[node(r, c) * 4 + direction] = capacity;
}

std::size_t GridMaxFlow::neighbour(std::size_t i, unsigned direction) const {
    const std::size_t in_block = i % 64;
    switch (direction) {
        // Leaving a block on the right enters column 0 of the next one: node 7 leads to 64. Going
        // down from node 56 with a padded width of 16 gives 56 + 128 - 56 = 128, the first node of
        // the block below.
        case kRight: return (in_block % 8 == 7) ? i + 64 - 7 : i + 1;
        case kLeft: return (in_block % 8 == 0) ? i - 64 + 7 : i - 1;
        case kDown: return (in_block >= 56) ? i + (_padded_width / 8) * 64 - 56 : i + 8;
        default: return (in_block < 8) ? i - (_padded_width / 8) * 64 + 56 : i - 8;
    }
}

void GridMaxFlow::activate(std::uint32_t i) {
    // A nonzero link means already listed. The tail links to itself so that this holds for it too.
    if (_next[i]) return;
    _next[i] = i + 1;
    if (_last) _next[_last - 1] = i + 1;
    else _first = i + 1;
    _last = i + 1;
}

// The next listed node that still belongs to a tree; 0 when none is left, else its number + 1.
std::uint32_t GridMaxFlow::nextActive() {
    while (_first) {
        const std::uint32_t i = _first - 1;
        _first = (_next[i] == i + 1) ? 0 : _next[i];
        if (!_first) _last = 0;
        _next[i] = 0;
        // A node freed since it was listed is dropped here, so adopt need not search the list.
        if (_parent[i] != kNone) return i + 1;
    }
    return 0;
}

std::int64_t GridMaxFlow::maxFlow() {
    for (int r = 0; r < _rows; ++r) {
        for (int c = 0; c < _cols; ++c) {
            const std::size_t i = node(r, c);
            // A balanced pixel starts free and can only join a tree through a neighbour.
            if (_terminal[i] == 0) continue;
            _tree[i] = _terminal[i] > 0 ? kSource : kSink;
            _parent[i] = kTerminal;
            _distance[i] = 1;
            activate(static_cast<std::uint32_t>(i));
        }
    }

    std::uint32_t current = 0;  // number + 1 of the node being grown
    for (;;) {
        if (current) {
            const std::uint32_t i = current - 1;
            _next[i] = 0;  // taken off the list while it grows
            // Adoption may have freed the node after its last path; otherwise it stays current, as
            // it may touch the other tree again.
            if (_parent[i] == kNone) current = 0;
        }
        if (!current) current = nextActive();
        if (!current) break;
        const std::uint32_t i = current - 1;

        std::uint32_t s_end = 0, t_end = 0;
        unsigned path_direction = 4;
        if (_tree[i] == kSource) {
            for (unsigned d = 0; d < 4; ++d) {
                if (_residual[i * 4 + d] <= 0) continue;
                const std::size_t j = neighbour(i, d);
                if (_tree[j] == kFree) {
                    _tree[j] = kSource;
                    _parent[j] = static_cast<std::uint8_t>(reverse(d));
                    _stamp[j] = _stamp[i];
                    _distance[j] = _distance[i] + 1;
                    activate(static_cast<std::uint32_t>(j));
                } else if (_tree[j] == kSink) {
                    s_end = i;
                    t_end = static_cast<std::uint32_t>(j);
                    path_direction = d;
                    break;
                } else if (_stamp[j] <= _stamp[i] && _distance[j] > _distance[i]) {
                    _parent[j] = static_cast<std::uint8_t>(reverse(d));
                    _stamp[j] = _stamp[i];
                    _distance[j] = _distance[i] + 1;
                }
            }
        } else {
            for (unsigned d = 0; d < 4; ++d) {
                const std::size_t j = neighbour(i, d);
                // Flow runs towards the sink, so this tree grows against the edges and needs
                // capacity from j to i.
                if (_residual[j * 4 + reverse(d)] <= 0) continue;
                if (_tree[j] == kFree) {
                    _tree[j] = kSink;
                    _parent[j] = static_cast<std::uint8_t>(reverse(d));
                    _stamp[j] = _stamp[i];
                    _distance[j] = _distance[i] + 1;
                    activate(static_cast<std::uint32_t>(j));
                } else if (_tree[j] == kSource) {
                    // The path is always described from its source side, hence the swapped ends
                    // and the reversed direction.
                    s_end = static_cast<std::uint32_t>(j);
                    t_end = i;
                    path_direction = reverse(d);
                    break;
                } else if (_stamp[j] <= _stamp[i] && _distance[j] > _distance[i]) {
                    _parent[j] = static_cast<std::uint8_t>(reverse(d));
                    _stamp[j] = _stamp[i];
                    _distance[j] = _distance[i] + 1;
                }
            }
        }

        // Makes all earlier stamps outdated before adoption, since augmenting may break the chains
        // they vouched for.
        ++_time;
        if (path_direction < 4) {
            // The self-link makes activate return early for this node, which remains current
            // anyway.
            _next[i] = i + 1;  // keeps it off the list while orphans are adopted
            augment(s_end, path_direction, t_end);
            while (_orphan_count) adopt(_orphans[--_orphan_count]);
        } else {
            // No neighbour joined the trees, so this node is finished until adopt activates it
            // again.
            current = 0;
        }
    }
    return _flow;
}

void GridMaxFlow::augment(std::uint32_t s_end, unsigned direction, std::uint32_t t_end) {
    // The smallest residual along the whole path is found before anything changes. With a joining
    // edge of 5, a tree edge of 3 and terminals of 4 and -6, 3 units are sent, leaving 2, 0, 1 and
    // -3.
    std::int32_t bottleneck = _residual[s_end * 4 + direction];
    for (std::size_t i = s_end; _parent[i] != kTerminal;) {
        const std::size_t p = neighbour(i, _parent[i]);
        bottleneck = std::min(bottleneck, _residual[p * 4 + reverse(_parent[i])]);
        i = p;
    }
    for (std::size_t i = s_end;; i = neighbour(i, _parent[i])) {
        if (_parent[i] == kTerminal) {
            bottleneck = std::min(bottleneck, _terminal[i]);
            break;
        }
    }
    for (std::size_t i = t_end; _parent[i] != kTerminal; i = neighbour(i, _parent[i]))
        bottleneck = std::min(bottleneck, _residual[i * 4 + _parent[i]]);
    for (std::size_t i = t_end;; i = neighbour(i, _parent[i])) {
        if (_parent[i] == kTerminal) {
            bottleneck = std::min(bottleneck, -_terminal[i]);
            break;
        }
    }

    _residual[s_end * 4 + direction] -= bottleneck;
    // The opposite edge gains what this one loses, so a later path can send flow back.
    _residual[neighbour(s_end, direction) * 4 + reverse(direction)] += bottleneck;
    for (std::size_t i = s_end;;) {
        if (_parent[i] == kTerminal) {
            _terminal[i] -= bottleneck;
            if (_terminal[i] == 0) makeOrphan(i);
            break;
        }
        // Read before makeOrphan overwrites the parent, as the walk still needs it to go on.
        const unsigned up = _parent[i];
        const std::size_t p = neighbour(i, up);
        _residual[i * 4 + up] += bottleneck;
        _residual[p * 4 + reverse(up)] -= bottleneck;
        if (_residual[p * 4 + reverse(up)] == 0) makeOrphan(i);
        i = p;
    }
    for (std::size_t i = t_end;;) {
        if (_parent[i] == kTerminal) {
            _terminal[i] += bottleneck;
            if (_terminal[i] == 0) makeOrphan(i);
            break;
        }
        const unsigned up = _parent[i];
        const std::size_t p = neighbour(i, up);
        _residual[p * 4 + reverse(up)] += bottleneck;
        // On the sink side flow goes from child to parent, so the child's own edge is the one used
        // up.
        _residual[i * 4 + up] -= bottleneck;
        if (_residual[i * 4 + up] == 0) makeOrphan(i);
        i = p;
    }
    _flow += bottleneck;
}

void GridMaxFlow::makeOrphan(std::size_t i) {
    // The tree label stays, because adopt looks for a parent in the same tree.
    _parent[i] = kOrphan;
    _orphans[_orphan_count++] = static_cast<std::uint32_t>(i);
}

std::int32_t GridMaxFlow::originDistance(std::uint32_t j) {
    std::int32_t distance = 0;
    std::size_t k = j;
    for (;;) {
        // A stamp of the current round means the chain above is already verified, so the walk can
        // end here.
        if (_stamp[k] == _time) {
            distance += _distance[k];
            break;
        }
        const std::uint8_t up = _parent[k];
        ++distance;
        if (up == kTerminal) {
            _stamp[k] = _time;
            _distance[k] = 1;
            break;
        }
        // Nothing is stamped on failure, so the chain is examined afresh next time.
        if (up == kOrphan) return -1;
        k = neighbour(k, up);
    }
    // Marks the chain with its distances, so later searches stop early.
    for (std::size_t k2 = j; _stamp[k2] != _time; k2 = neighbour(k2, _parent[k2])) {
        _stamp[k2] = _time;
        // Counts down from j: if the root is two steps above, j gets 3, its parent 2, and the root
        // already has 1.
        _distance[k2] = distance--;
    }
    return _distance[j];
}

void GridMaxFlow::adopt(std::uint32_t i) {
    const std::uint8_t tree = _tree[i];
    std::int32_t best = kInfinite;
    unsigned best_direction = 4;
    for (unsigned d = 0; d < 4; ++d) {
        const std::size_t j = neighbour(i, d);
        if (_tree[j] != tree || _parent[j] == kNone) continue;
        // The edge that would carry flow between j and i: j -> i in the source tree, i -> j in the sink tree.
        const std::int32_t capacity = (tree == kSource) ? _residual[j * 4 + reverse(d)] : _residual[i * 4 + d];
        if (capacity <= 0) continue;
        const std::int32_t distance = originDistance(static_cast<std::uint32_t>(j));
        // Takes the parent nearest its terminal; -1 rules out neighbours that hang from an orphan,
        // including this node's own descendants.
        if (distance >= 0 && distance < best) {
            best = distance;
            best_direction = d;
        }
    }
    if (best_direction < 4) {
        _parent[i] = static_cast<std::uint8_t>(best_direction);
        _stamp[i] = _time;
        _distance[i] = best + 1;
        return;
    }
    for (unsigned d = 0; d < 4; ++d) {
        const std::size_t j = neighbour(i, d);
        if (_tree[j] != tree || _parent[j] == kNone) continue;
        const std::int32_t capacity = (tree == kSource) ? _residual[j * 4 + reverse(d)] : _residual[i * 4 + d];
        // These neighbours could grow into the freed node again, so they go back on the active
        // list.
        if (capacity > 0) activate(static_cast<std::uint32_t>(j));
        // The test below 4 keeps roots and waiting orphans out, so no node is stacked twice and
        // the stack fits one slot per node.
        if (_parent[j] < 4 && neighbour(j, _parent[j]) == i) makeOrphan(j);
    }
    _tree[i] = kFree;
    _parent[i] = kNone;
}

// Nodes left free at the end answer false, just like those in the source tree.
bool GridMaxFlow::reachesSink(int r, int c) const { return _tree[node(r, c)] == kSink; }

}  // namespace qel::faceattributes
