#ifndef TESTS_SUPPORT_BATCH_CONTRACT_H
#define TESTS_SUPPORT_BATCH_CONTRACT_H

// The batch-counter contract every calibration functor keeps: the calls for
// batches 1 .. N accumulate and leave the outputs alone, the call for batch N
// writes the factors, and later calls return SUCCESS and change nothing.

#include <gtest/gtest.h>

#include "kalibro/common/status.h"

namespace kalibro_test {

// call(b) makes the call for batch b (1-based; b > batchNum for the calls
// after the last) with the caller's counter and returns its status; it may
// check the family's values when b == batchNum. outputs() snapshots the output
// buffers as a comparable value, clearOutputs() puts their starting values
// back, accumulation() snapshots what the calls accumulate.
template <typename Call, typename Outputs, typename Clear, typename Accumulation>
void ExpectBatchCounterContract(int batchNum, const int& counter, Call&& call, Outputs&& outputs, Clear&& clearOutputs,
                                Accumulation&& accumulation) {
    const auto untouched = outputs();
    for (int b = 1; b <= batchNum; ++b) {
        ASSERT_EQ(SUCCESS, call(b)) << "batch " << b;
        ASSERT_EQ(b, counter);
        if (b < batchNum) {
            ASSERT_EQ(untouched, outputs()) << "outputs written at batch " << b << " of " << batchNum;
        }
    }
    EXPECT_NE(untouched, outputs()) << "no outputs at the last batch";
    clearOutputs();
    const auto accumulated = accumulation();
    for (int b = batchNum + 1; b <= batchNum + 2; ++b) {
        ASSERT_EQ(SUCCESS, call(b)) << "batch " << b;
        EXPECT_EQ(b, counter);
        EXPECT_EQ(untouched, outputs()) << "outputs written at batch " << b;
        EXPECT_EQ(accumulated, accumulation()) << "accumulation changed at batch " << b;
    }
}

}  // namespace kalibro_test

#endif
