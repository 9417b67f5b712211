#ifndef RANKFIT_VECTOR_H
#define RANKFIT_VECTOR_H

#include <cstdint>

#include "rankfit/export.h"

namespace TensorDecompose {

// Status codes of the rank estimator (32-bit patterns 0xFFF000nn).
enum TdError : int32_t {
    TD_SUCCESS = 0,
    TD_INVALID_PARAM = static_cast<int32_t>(0xFFF00002U),
    TD_ALLOC_FAILED = static_cast<int32_t>(0xFFF00003U),
    TD_INVALID_DATA = static_cast<int32_t>(0xFFF00007U),
    TD_MEMORY_OP_FAILED = static_cast<int32_t>(0xFFF00008U),
    TD_INDEX_OUT_OF_RANGE = static_cast<int32_t>(0xFFF00009U),
    TD_NULL_DATA = static_cast<int32_t>(0xFFF0000AU),
};

// An owned array of doubles with checked element-wise arithmetic. No member
// throws or prints; results go to an output vector, which may be this vector.
// Invariant: length == 0 exactly when data == nullptr.
class RANKFIT_API Vector {
public:
    // Byte capacities of the checked fill/copy stop at 0x7FFFFFFF.
    static constexpr unsigned int kMaxLength = 0x0FFFFFFFU;

    Vector() = default;
    ~Vector();
    Vector(const Vector&) = delete;  // copies go through Create(other)
    Vector& operator=(const Vector&) = delete;

    // Lifecycle and access.
    TdError Destroy();
    TdError Create(unsigned int n);
    TdError Create(const double* src, unsigned int n);
    TdError Create(const Vector& other);
    unsigned int GetLength() const;
    TdError GetValue(double& out, unsigned int i) const;
    TdError SetValue(double v, unsigned int i) const;

    // Value checks; all false for a vector without storage.
    static bool CheckDataGT(const Vector& v);
    static bool CheckDataNoZero(const Vector& v);
    static bool CheckDataGTE(const Vector& v);
    static bool CheckValidDataGT(const Vector& v);
    static bool CheckValidDataNoZero(const Vector& v);
    static bool CheckValidDataGTE(const Vector& v);
    static bool CheckValidDataAny(const Vector& v);
    static bool CheckValidData(const Vector& v, bool noZero, bool nonNegative);
    static bool CheckData(const Vector& v, bool emptyFails, bool noZero, bool nonNegative, bool validate);

    // Operand checks; they size out (zero-filled) unless it aliases an operand.
    TdError CheckVectorCommon(Vector& out) const;
    TdError CheckVector(Vector& out, bool validate, bool noZero) const;
    TdError CheckVectorAndValue(Vector& out, double x, bool validate) const;
    TdError CheckVectorAndVector(Vector& out, const Vector& other, bool validate, bool otherNoZero) const;

    // Arithmetic; validate switches the finiteness (and divisor/log domain) checks on.
    TdError Add(Vector& out, const Vector& other, bool validate) const;
    TdError Sub(Vector& out, const Vector& other, bool validate) const;
    TdError Mul(Vector& out, const Vector& other, bool validate) const;
    TdError Div(Vector& out, const Vector& other, bool validate) const;
    TdError Add(Vector& out, double x, bool validate) const;
    TdError Sub(Vector& out, double x, bool validate) const;
    TdError Mul(Vector& out, double x, bool validate) const;
    TdError Log(Vector& out, bool validate) const;
    TdError Sqrt(Vector& out, bool validate) const;
    TdError Sum(double& s, bool validate) const;
    TdError Mean(double& m, bool validate) const;

    // Filtering and slicing. A cache shorter than this vector gives
    // TD_INVALID_DATA, with the cache and count untouched.
    TdError SelectToCacheGT(const Vector& cache, unsigned int& count, double x) const;
    TdError SelectToCacheGTE(const Vector& cache, unsigned int& count, double x) const;
    TdError SelectToCacheLT(const Vector& cache, unsigned int& count, double x) const;
    TdError SelectToCacheLTE(const Vector& cache, unsigned int& count, double x) const;
    TdError SelectToCache(const Vector& cache, unsigned int& count, double x, bool greater, bool orEqual) const;
    TdError Select(Vector& out, double x, bool greater, bool orEqual) const;
    TdError Slice(Vector& out, unsigned int begin, unsigned int end) const;

    uint32_t length = 0;
    double* data = nullptr;
};

}  // namespace TensorDecompose

#endif
