// Any bytes as two recordings' events of one slot, aligned as `vlxsim diff` aligns them: given
// in time order, each lane settled as the next unread time moves on. Every event comes out once,
// in its recording's order, alike ones paired with alike ones; and where the edit is sought
// whole (fewer events than are held at once, fewer than the most edits sought), as many are
// paired as the longest common run of the two, found apart by dynamic programming.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "vlxsim/cli/diff/Alignment.h"

using namespace vlxsim::cli::diff;

namespace {

constexpr std::size_t kMostOptimal = 60;  // both together: no edit longer than those sought

std::size_t LongestCommonRun(const std::vector<Item>& a, const std::vector<Item>& b,
                             const Tolerance& tolerance) {
    std::vector<std::vector<std::size_t>> run(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            run[i][j] = tolerance.Alike(a[i], b[j]) ? run[i + 1][j + 1] + 1
                                                    : std::max(run[i + 1][j], run[i][j + 1]);
        }
    }
    return run[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static constexpr double kTolerances[] = {0, 0.001, 0.0025, 1.0};
    const Tolerance tolerance{kTolerances[data[0] % 4]};
    // Each further byte an event: its recording, how far after that recording's last (0 to
    // 3 ms), and one of four kinds, two of them with a time in milliseconds.
    std::vector<Item> a, b;
    double aT = 0, bT = 0;
    for (std::size_t i = 1; i < size; ++i) {
        const bool second = (data[i] & 0x80) != 0;
        double& t = second ? bT : aT;
        t += ((data[i] >> 4) & 0x3) * 0.001;
        Item item;
        item.t = t;
        item.kind = (data[i] & 0x3) < 2 ? "outputs" : "refresh";
        item.fields = (data[i] & 0x1) != 0 ? "{\"to\":1}" : "{}";
        if (item.kind == "refresh") {
            item.timed = "left_ms";
            item.ms = (data[i] & 0x4) != 0 ? 1.5 : 0;
        }
        item.hash = item.fields.size() * 31 + item.kind.size();
        std::vector<Item>& into = second ? b : a;
        item.line = static_cast<int>(into.size());
        into.push_back(item);
    }
    std::size_t nextA = 0, nextB = 0, same = 0;
    Lane lane(tolerance, [&](Op op, Item* first, Item* second) {
        if (op != Op::kAdded && (first == nullptr || first->line != static_cast<int>(nextA++))) {
            __builtin_trap();  // out of order, twice, or not at all
        }
        if (op != Op::kRemoved &&
            (second == nullptr || second->line != static_cast<int>(nextB++))) {
            __builtin_trap();
        }
        if (op == Op::kSame && !tolerance.Alike(*first, *second)) {
            __builtin_trap();
        }
        same += op == Op::kSame ? 1 : 0;
    });
    std::size_t i = 0, j = 0;
    constexpr double kNever = std::numeric_limits<double>::infinity();
    while (i < a.size() || j < b.size()) {
        const bool second = i == a.size() || (j < b.size() && b[j].t < a[i].t);
        lane.Add(second, second ? b[j++] : a[i++]);
        lane.Settle(std::min(i < a.size() ? a[i].t : kNever, j < b.size() ? b[j].t : kNever));
    }
    lane.Settle(kNever);
    if (nextA != a.size() || nextB != b.size() || !lane.Empty()) {
        __builtin_trap();
    }
    if (a.size() + b.size() <= kMostOptimal && same != LongestCommonRun(a, b, tolerance)) {
        __builtin_trap();
    }
    return 0;
}
