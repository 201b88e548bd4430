// Naming of parameterised GoogleTest cases: a case struct with a name member
// prints as its name and names its test. A test file brings PrintTo into the
// namespace of its cases with `using vqtest::PrintTo;`.
#ifndef VQ_NAMED_CASES_H
#define VQ_NAMED_CASES_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vqtest {

template <class Case>
requires requires(const Case &c) {
  c.name;
}
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// The test name generator for INSTANTIATE_TEST_SUITE_P.
inline constexpr auto by_name = [](const auto &info) {
  return std::string(info.param.name);
};

}  // namespace vqtest

#endif
