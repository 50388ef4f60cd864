#include "vlxsim/cli/diff/Alignment.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vlxsim::cli::diff {
namespace {

// Times are written to the microsecond: a hair over the tolerance in binary is still within.
constexpr double kSlackSeconds = 1e-9;

}  // namespace

bool Tolerance::Alike(const Item& a, const Item& b) const {
    if (a.hash != b.hash || std::fabs(a.t - b.t) > seconds + kSlackSeconds || a.kind != b.kind ||
        a.fields != b.fields) {
        return false;
    }
    if (a.timed == nullptr || b.timed == nullptr) {
        return a.timed == b.timed;
    }
    return std::strcmp(a.timed, b.timed) == 0 &&
           std::fabs(a.ms - b.ms) <= (seconds + kSlackSeconds) * 1000;
}

bool ShortestEdit(const std::vector<const Item*>& a, const std::vector<const Item*>& b,
                  const Tolerance& tolerance, int most, std::vector<Op>* edit) {
    const int n = static_cast<int>(a.size());
    const int m = static_cast<int>(b.size());
    const int bound = std::min(most, n + m);
    const int offset = bound + 1;
    // v[offset + k]: how far along the first sequence the furthest path on diagonal k reaches;
    // trace[d]: v as the walk of d edits began.
    std::vector<int> v(2 * static_cast<std::size_t>(bound) + 3, 0);
    std::vector<std::vector<int>> trace;
    for (int d = 0; d <= bound; ++d) {
        trace.push_back(v);
        for (int k = -d; k <= d; k += 2) {
            int x = k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])
                        ? v[offset + k + 1]
                        : v[offset + k - 1] + 1;
            int y = x - k;
            while (x < n && y < m && tolerance.Alike(*a[x], *b[y])) {
                ++x;
                ++y;
            }
            v[offset + k] = x;
            if (x < n || y < m) {
                continue;
            }
            // Back from the end along the paths taken.
            std::vector<Op> reversed;
            for (int back = d; back >= 0; --back) {
                const std::vector<int>& before = trace[back];
                const int diagonal = x - y;
                const int from =
                    diagonal == -back || (diagonal != back && before[offset + diagonal - 1] <
                                                                  before[offset + diagonal + 1])
                        ? diagonal + 1
                        : diagonal - 1;
                const int fromX = back == 0 ? 0 : before[offset + from];
                const int fromY = back == 0 ? 0 : fromX - from;
                while (x > fromX && y > fromY) {
                    reversed.push_back(Op::kSame);
                    --x;
                    --y;
                }
                if (back > 0) {
                    reversed.push_back(x == fromX ? Op::kAdded : Op::kRemoved);
                }
                x = fromX;
                y = fromY;
            }
            edit->assign(reversed.rbegin(), reversed.rend());
            return true;
        }
    }
    return false;
}

void Lane::Add(bool second, Item item) {
    (second ? m_b : m_a).push_back(std::move(item));
}

void Lane::Emit(Op op) {
    Item* a = op == Op::kAdded ? nullptr : &m_a.front();
    Item* b = op == Op::kRemoved ? nullptr : &m_b.front();
    m_sink(op, a, b);
    if (a != nullptr) {
        m_a.pop_front();
    }
    if (b != nullptr) {
        m_b.pop_front();
    }
}

void Lane::Settle(double frontier) {
    const double reach = m_tolerance.seconds + kSlackSeconds;
    for (;;) {
        // Alike first events are alike in some longest common run: taken at once.
        while (!m_a.empty() && !m_b.empty() && m_tolerance.Alike(m_a.front(), m_b.front())) {
            Emit(Op::kSame);
        }
        if (m_a.empty() && m_b.empty()) {
            return;
        }
        // A first event that no event held nor still to come can be alike: it stands alone.
        const bool aAlone = !m_a.empty() && m_a.front().t + reach < frontier &&
                            (m_b.empty() || m_a.front().t + reach < m_b.front().t);
        const bool bAlone = !m_b.empty() && m_b.front().t + reach < frontier &&
                            (m_a.empty() || m_b.front().t + reach < m_a.front().t);
        if (aAlone || bAlone) {
            Emit(aAlone && (!bAlone || m_a.front().t <= m_b.front().t) ? Op::kRemoved : Op::kAdded);
            continue;
        }
        if (m_a.empty() || m_b.empty()) {
            return;  // until the other recording is read far enough
        }
        if (m_a.back().t + reach < frontier && m_b.back().t + reach < frontier) {
            Align(m_a.size(), m_b.size(), true);  // nothing to come can meet what is held
            return;
        }
        if (m_a.size() + m_b.size() < kMostHeld) {
            return;
        }
        Align(m_a.size(), m_b.size(), false);
    }
}

// Aligns the events held, and lets go of all of them (`whole`) or of the first half, whose
// alignment the events beyond them hardly move.
void Lane::Align(std::size_t aCount, std::size_t bCount, bool whole) {
    std::vector<const Item*> a, b;
    for (std::size_t i = 0; i < aCount; ++i) {
        a.push_back(&m_a[i]);
    }
    for (std::size_t i = 0; i < bCount; ++i) {
        b.push_back(&m_b[i]);
    }
    std::vector<Op> edit;
    if (!ShortestEdit(a, b, m_tolerance, kMostEdits, &edit)) {
        // Too unlike for the edit to be worth its cost: taken in time order.
        Walk(whole ? aCount : std::max<std::size_t>(aCount / 2, 1),
             whole ? bCount : std::max<std::size_t>(bCount / 2, 1), whole);
        return;
    }
    std::size_t i = 0, j = 0;
    for (const Op op : edit) {
        if (!whole && (i >= aCount / 2 || j >= bCount / 2) && (i + j) > 0) {
            break;
        }
        Emit(op);
        i += op != Op::kAdded ? 1 : 0;
        j += op != Op::kRemoved ? 1 : 0;
    }
}

// Events taken in time order, alike ones together, until `aCount` of the first recording's or
// `bCount` of the second's are taken; then, with `whole`, the rest of the other.
void Lane::Walk(std::size_t aCount, std::size_t bCount, bool whole) {
    std::size_t i = 0, j = 0;
    while (i < aCount && j < bCount) {
        if (m_tolerance.Alike(m_a.front(), m_b.front())) {
            Emit(Op::kSame);
            ++i;
            ++j;
        } else if (m_a.front().t <= m_b.front().t) {
            Emit(Op::kRemoved);
            ++i;
        } else {
            Emit(Op::kAdded);
            ++j;
        }
    }
    while (whole && !m_a.empty()) {
        Emit(Op::kRemoved);
    }
    while (whole && !m_b.empty()) {
        Emit(Op::kAdded);
    }
}

}  // namespace vlxsim::cli::diff
