/*
 * Derives the tick from the fixed start, not from the previous tick, so late passes cause no
 * drift.
 */
#include "agent/schedule.hpp"

namespace kelvarin::agent {

std::optional<std::chrono::steady_clock::time_point> nextTick(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds interval,
    std::chrono::steady_clock::time_point now) {
  using std::chrono::nanoseconds;
  using Rep = nanoseconds::rep;
  const Rep elapsed = std::chrono::duration_cast<nanoseconds>(now - start).count();
  // With interval 10, elapsed 20 and 25 both give k = 3: a tick due exactly now counts as taken.
  const Rep k = elapsed < 0 ? 1 : elapsed / interval.count() + 1;
  Rep offset;
  if (__builtin_mul_overflow(k, interval.count(), &offset)) return std::nullopt;
  const Rep base = std::chrono::duration_cast<nanoseconds>(start.time_since_epoch()).count();
  Rep at;
  // Signed overflow is undefined behaviour, so the sum is checked like the product.
  if (__builtin_add_overflow(base, offset, &at)) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(nanoseconds(at)));
}

}  // namespace kelvarin::agent
