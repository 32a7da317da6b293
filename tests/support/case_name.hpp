#pragma once
// Names the cases of a parameterized test after their `name` member, with every
// character other than a letter or a digit turned into '_'.

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    std::string n = info.param.name;
    for (char& ch : n) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
  }
};

}  // namespace testing_support
