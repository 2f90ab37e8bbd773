// How a schedule is shrunk: delta debugging over its switches.
#include "schedule_shrink.h"

#include <algorithm>

namespace hosted
{

namespace
{

// The delta-debugging search: `current` fails; each round splits it into
// `parts` chunks and tries each chunk alone, then each complement, keeping
// the first that fails (as the switches that run took), until chunks of one
// switch are tried and none can go.
class shrink_search_type
{
  public:
    shrink_search_type(const schedule_verdict_type &fails, u64 runs_limit)
        : fails(fails), runs_limit(runs_limit)
    {
    }

    bool judge(const std::vector<switch_point_type> &candidate)
    {
        std::vector<switch_point_type> taken;
        result.runs++;
        if (!fails(candidate, &taken)) {
            return false;
        }
        result.points = taken.size() <= candidate.size() ? taken : candidate;
        return true;
    }
    bool out_of_runs() const
    {
        return runs_limit != 0 && result.runs >= runs_limit;
    }
    void run()
    {
        size_t parts = 2;
        while (result.points.size() >= 2 && !out_of_runs()) {
            if (round(parts)) {
                parts = std::max<size_t>(parts - 1, 2);
                continue;
            }
            if (parts >= result.points.size()) {
                break;
            }
            parts = std::min(parts * 2, result.points.size());
        }
    }

    schedule_shrunk_type result;

  private:
    // Whether some chunk or complement of `parts` fails (and is now current).
    bool round(size_t parts)
    {
        std::vector<switch_point_type> current = result.points;
        size_t size = current.size();
        // With two parts, each complement is the other part.
        for (int complement = 0; complement < (parts == 2 ? 1 : 2); complement++) {
            for (size_t part = 0; part < parts && !out_of_runs(); part++) {
                size_t begin = size * part / parts;
                size_t end = size * (part + 1) / parts;
                std::vector<switch_point_type> candidate;
                for (size_t index = 0; index < size; index++) {
                    if ((index >= begin && index < end) != (complement == 1)) {
                        candidate.push_back(current[index]);
                    }
                }
                if (judge(candidate)) {
                    return true;
                }
            }
        }
        return false;
    }

    const schedule_verdict_type &fails;
    u64 runs_limit;
};

} // namespace

schedule_shrunk_type schedule_shrink(const std::vector<switch_point_type> &points,
                                     const schedule_verdict_type &fails, u64 runs_limit)
{
    shrink_search_type search(fails, runs_limit);
    search.result.failing = search.judge(points);
    // A failure that needs no switch at all is told so at once.
    if (search.result.failing && !points.empty() && !search.judge({})) {
        search.run();
    }
    return search.result;
}

} // namespace hosted
