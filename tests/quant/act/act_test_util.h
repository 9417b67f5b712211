#ifndef TESTS_QUANT_ACT_ACT_TEST_UTIL_H
#define TESTS_QUANT_ACT_ACT_TEST_UTIL_H

#include "support/test_support.h"

namespace act_test {

using kalibro_test::Bits;
using kalibro_test::OutputCapture;
using kalibro_test::WithThreads;

}  // namespace act_test

#endif
