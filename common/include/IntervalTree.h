#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

// A closed interval [start, stop] carrying a value; the smaller end always becomes the start.
template <class Scalar, class Value>
struct Interval {
    Interval(Scalar first, Scalar second, Value v)
        : start(std::min(first, second)), stop(std::max(first, second)), value(std::move(v)) {}

    Scalar start;
    Scalar stop;
    Value value;
};

// Static interval tree, built once from a vector of intervals and then only queried.
//
// The intervals are kept sorted by start; the sorted array is read as an implicit balanced binary
// search tree (the middle element of every index range is the root of that range) in which each
// node also stores the largest stop of its subtree. An overlap query descends only into subtrees
// whose largest stop reaches the query start and whose starts do not pass the query stop, so it
// costs O(log n + k) for k hits.
template <class Scalar, class Value>
class IntervalTree {
public:
    using interval = Interval<Scalar, Value>;
    using interval_vector = std::vector<interval>;

    IntervalTree() = default;

    explicit IntervalTree(interval_vector&& intervals) : _intervals(std::move(intervals)) {
        std::stable_sort(_intervals.begin(), _intervals.end(),
                         [](const interval& a, const interval& b) { return a.start < b.start; });
        _maxStop.resize(_intervals.size());
        if (!_intervals.empty()) _buildMaxStop(0, _intervals.size());
    }

    bool empty() const { return _intervals.empty(); }
    std::size_t size() const { return _intervals.size(); }
    const interval_vector& intervals() const { return _intervals; }

    // Calls visit(const interval&) for every interval with stop >= start and start <= stop.
    template <class Visitor>
    void visitOverlapping(Scalar start, Scalar stop, Visitor&& visit) const {
        _visit(0, _intervals.size(), start, stop, visit);
    }

    // Every interval with stop >= start and start <= stop, in ascending order of their starts.
    interval_vector findOverlapping(Scalar start, Scalar stop) const {
        interval_vector hits;
        visitOverlapping(start, stop, [&hits](const interval& hit) { hits.push_back(hit); });
        return hits;
    }

private:
    Scalar _buildMaxStop(std::size_t lo, std::size_t hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        Scalar best = _intervals[mid].stop;
        if (lo < mid) best = std::max(best, _buildMaxStop(lo, mid));
        if (mid + 1 < hi) best = std::max(best, _buildMaxStop(mid + 1, hi));
        _maxStop[mid] = best;
        return best;
    }

    template <class Visitor>
    void _visit(std::size_t lo, std::size_t hi, Scalar start, Scalar stop, Visitor& visit) const {
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (_maxStop[mid] < start) return;  // nothing in this subtree reaches the query
            _visit(lo, mid, start, stop, visit);
            const interval& node = _intervals[mid];
            if (node.start > stop) return;  // this node and everything right of it start too late
            if (node.stop >= start) visit(node);
            lo = mid + 1;
        }
    }

    interval_vector _intervals;
    std::vector<Scalar> _maxStop;
};
