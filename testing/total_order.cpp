/*
 * Checks a comparator by brute force over random strings. ExpectTotalOrder seeds the generator,
 * and CheckTotalOrder stores the result for each ordered pair in a matrix, then tests the laws on
 * the matrix instead of calling the comparator again for every triple.
 */
#include "testing/total_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace korvel::testing {

std::vector<std::string> RandomStrings(std::mt19937& rng, int count, const std::string& alphabet) {
  std::uniform_int_distribution<int> length(0, 5);
  // The alphabet needs at least one character: with none, size() - 1 wraps to the largest
  // std::size_t.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) {
    std::string s;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) s.push_back(alphabet[pick(rng)]);
    result.push_back(s);
  }
  return result;
}

namespace {

// Returns void because gtest's ASSERT macros leave the function with a plain return at the first
// failure.
void CheckTotalOrder(const TextComparator& cmp, std::vector<std::string> s) {
  const std::size_t n = s.size();
  std::vector<int> m(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const int r = cmp(s[i], s[j]);
      ASSERT_TRUE(r == -1 || r == 0 || r == 1) << r;
      // Row i, column j: with n = 3 the pair (1, 2) lands at index 5.
      m[i * n + j] = r;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(m[i * n + i], 0) << s[i];
    for (std::size_t j = 0; j < n; ++j) {
      ASSERT_EQ(m[i * n + j], -m[j * n + i]) << s[i] << " / " << s[j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (m[i * n + j] > 0) continue;
      for (std::size_t k = 0; k < n; ++k) {
        if (m[j * n + k] > 0) continue;
        ASSERT_LE(m[i * n + k], 0) << s[i] << " / " << s[j] << " / " << s[k];
        if (m[i * n + j] == 0 && m[j * n + k] == 0) {
          ASSERT_EQ(m[i * n + k], 0) << s[i] << " / " << s[j] << " / " << s[k];
        }
      }
    }
  }
  // std::sort requires a consistent ordering, so the sort comes after the checks that establish
  // one for these strings.
  std::sort(s.begin(), s.end(),
            [&](const std::string& a, const std::string& b) { return cmp(a, b) < 0; });
  for (std::size_t i = 1; i < n; ++i) ASSERT_LE(cmp(s[i - 1], s[i]), 0);
}

}  // namespace

void ExpectTotalOrder(const TextComparator& cmp, unsigned seed, int count,
                      const std::string& alphabet) {
  std::mt19937 rng(seed);
  CheckTotalOrder(cmp, RandomStrings(rng, count, alphabet));
}

}  // namespace korvel::testing
