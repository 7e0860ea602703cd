#pragma once

// Checks that a three-way text comparison is a total order: the test of
// every collation, whatever it is built on.

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace korvel::testing {

// `count` strings of 0 to 5 characters drawn from `alphabet`.
std::vector<std::string> RandomStrings(std::mt19937& rng, int count, const std::string& alphabet);

using TextComparator = std::function<int(const std::string&, const std::string&)>;

// Over every pair and triple of `count` random strings from `alphabet`:
// results in {-1, 0, 1}, reflexivity, antisymmetry, transitivity of "not
// greater" and of "equal", and agreement with a sort by the comparator.
// Reports through gtest assertions.
void ExpectTotalOrder(const TextComparator& cmp, unsigned seed, int count,
                      const std::string& alphabet);

}  // namespace korvel::testing
