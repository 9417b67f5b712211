/*
 * Implements an owning array of doubles with status codes instead of exceptions: creation, range
 * checks, element-wise arithmetic, reductions, selection and slicing. An arithmetic method first
 * runs one of the CheckVector helpers, which validates the operands and sizes the output, and then
 * a kernel loop fills it. The output may be an operand itself, in which case its storage is kept.
 * An empty vector has null data and length 0, and Destroy is the way back to that state. With
 * validate off, the contents are not inspected and NaN or infinity simply propagate.
 */
#include "rankfit/vector.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "checkedc/mem.h"

namespace TensorDecompose {

namespace {

// NaN fails the self-comparison, and the infinities exceed DBL_MAX.
bool IsFinite(double x) {
    return x == x && std::fabs(x) <= DBL_MAX;
}

// True when every element satisfies pred; false for a vector without storage.
template <typename Pred>
bool AllOf(const Vector& v, Pred pred) {
    // An empty vector normally has no storage, so the element checks reject it; CheckData settles
    // the empty case before getting here.
    if (v.data == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < v.length; ++i) {
        if (!pred(v.data[i])) {
            return false;
        }
    }
    return true;
}

// Element-wise kernels. Each element is read before its own slot is written,
// so out may alias either operand.
template <typename Op>
void ForEachPair(double* out, const double* a, const double* b, uint32_t n, Op op) {
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = op(a[i], b[i]);
    }
}

template <typename Op>
void ForEach(double* out, const double* a, uint32_t n, Op op) {
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = op(a[i]);
    }
}

// Packs the kept elements at the front of cache in their original order. cache is const, yet its
// elements are written through the pointer, and its length does not change: only count tells how
// many entries are results. count is left alone on failure.
template <typename Pred>
TdError SelectInto(const Vector& self, const Vector& cache, unsigned int& count, Pred keep) {
    if (self.data == nullptr || cache.data == nullptr) {
        return TD_NULL_DATA;
    }
    // Every element may be kept: a shorter cache would be written past its end.
    if (cache.length < self.length) {
        return TD_INVALID_DATA;
    }
    unsigned int n = 0;
    for (uint32_t i = 0; i < self.length; ++i) {
        if (keep(self.data[i])) {
            cache.data[n++] = self.data[i];
        }
    }
    count = n;
    return TD_SUCCESS;
}

}  // namespace

Vector::~Vector() {
    Destroy();
}

// Resetting both members makes repeated calls harmless, since delete[] on null does nothing, and
// the destructor depends on that.
TdError Vector::Destroy() {
    delete[] data;
    data = nullptr;
    length = 0;
    return TD_SUCCESS;
}

TdError Vector::Create(unsigned int n) {
    // The old contents go first, so a failure further down leaves the vector empty, not with its
    // former values.
    Destroy();
    if (n == 0) {
        return TD_SUCCESS;
    }
    // The checked fill below would refuse anything larger; fail before a
    // multi-gigabyte allocation rather than after it.
    if (n > kMaxLength) {
        return TD_MEMORY_OP_FAILED;
    }
    double* p = new (std::nothrow) double[n];
    if (p == nullptr) {
        return TD_ALLOC_FAILED;
    }
    const size_t bytes = static_cast<size_t>(n) * sizeof(double);
    // new leaves the doubles uninitialised; zero bytes read as 0.0. Members are assigned only
    // after the fill succeeds, so they never describe a half-made array.
    if (memset_s(p, bytes, 0, bytes) != SEC_EOK) {
        delete[] p;
        return TD_MEMORY_OP_FAILED;
    }
    data = p;
    length = n;
    return TD_SUCCESS;
}

TdError Vector::Create(const double* src, unsigned int n) {
    if (src == nullptr || n == 0) {
        Destroy();
        return TD_INVALID_PARAM;
    }
    // Refuse a source inside the current storage: the Destroy below could free it before the copy.
    // Integers are compared because ordering pointers into unrelated arrays is unspecified. With 4
    // elements held, src = data + 1 and n = 2 overlaps and is refused, leaving the vector
    // unchanged.
    if (data != nullptr) {
        const uintptr_t s = reinterpret_cast<uintptr_t>(src);
        const uintptr_t d = reinterpret_cast<uintptr_t>(data);
        const uintptr_t sEnd = s + static_cast<uintptr_t>(n) * sizeof(double);
        const uintptr_t dEnd = d + static_cast<uintptr_t>(length) * sizeof(double);
        if (s < dEnd && d < sEnd) {
            return TD_MEMORY_OP_FAILED;
        }
    }
    if (n > kMaxLength) {
        Destroy();
        return TD_MEMORY_OP_FAILED;
    }
    // Storage of the right length is reused, so repeated copies of one size do not allocate.
    if (data == nullptr || length != n) {
        Destroy();
        data = new (std::nothrow) double[n];
        if (data == nullptr) {
            return TD_NULL_DATA;
        }
    }
    const size_t bytes = static_cast<size_t>(n) * sizeof(double);
    if (memcpy_s(data, bytes, src, bytes) != SEC_EOK) {
        Destroy();
        return TD_MEMORY_OP_FAILED;
    }
    // Set last: after a reallocation length is still 0, and a failed copy has already gone through
    // Destroy.
    length = n;
    return TD_SUCCESS;
}

TdError Vector::Create(const Vector& other) {
    // Copying onto itself must stop here, because the raw overload would reject the vector's own
    // storage as overlapping.
    if (&other == this) {
        return TD_SUCCESS;
    }
    // An empty source is a valid copy that empties this vector, whereas the raw overload treats n
    // = 0 as a bad parameter.
    if (other.length == 0) {
        return Destroy();
    }
    return Create(other.data, other.length);
}

unsigned int Vector::GetLength() const {
    return length;
}

TdError Vector::GetValue(double& out, unsigned int i) const {
    // The index test comes first, so reading an empty vector reports the range error, not null
    // data. out is written only on success.
    if (i >= length) {
        return TD_INDEX_OUT_OF_RANGE;
    }
    if (data == nullptr) {
        return TD_NULL_DATA;
    }
    out = data[i];
    return TD_SUCCESS;
}

// const covers the pointer and the length, not the elements, so this can write through a const
// Vector.
TdError Vector::SetValue(double v, unsigned int i) const {
    if (i >= length) {
        return TD_INDEX_OUT_OF_RANGE;
    }
    if (data == nullptr) {
        return TD_NULL_DATA;
    }
    data[i] = v;
    return TD_SUCCESS;
}

// NaN fails the comparison, but +infinity passes; CheckValidDataGT refuses both.
bool Vector::CheckDataGT(const Vector& v) {
    return AllOf(v, [](double e) { return e > 0.0; });
}

// NaN compares unequal to zero, so unlike the ordered checks this one lets it through.
bool Vector::CheckDataNoZero(const Vector& v) {
    return AllOf(v, [](double e) { return e != 0.0; });
}

bool Vector::CheckDataGTE(const Vector& v) {
    return AllOf(v, [](double e) { return e >= 0.0; });
}

bool Vector::CheckValidDataGT(const Vector& v) {
    return AllOf(v, [](double e) { return IsFinite(e) && e > 0.0; });
}

bool Vector::CheckValidDataNoZero(const Vector& v) {
    return AllOf(v, [](double e) { return IsFinite(e) && e != 0.0; });
}

bool Vector::CheckValidDataGTE(const Vector& v) {
    return AllOf(v, [](double e) { return IsFinite(e) && e >= 0.0; });
}

bool Vector::CheckValidDataAny(const Vector& v) {
    return AllOf(v, [](double e) { return IsFinite(e); });
}

// Chooses the finite-value check that matches the flags; with both set, an element must be
// strictly positive.
bool Vector::CheckValidData(const Vector& v, bool noZero, bool nonNegative) {
    if (noZero && nonNegative) {
        return CheckValidDataGT(v);
    }
    if (noZero) {
        return CheckValidDataNoZero(v);
    }
    if (nonNegative) {
        return CheckValidDataGTE(v);
    }
    return CheckValidDataAny(v);
}

// Emptiness is decided by emptyFails alone, before storage or contents matter. A non-empty vector
// without storage fails even with validate off. With no flag set the elements are not scanned.
bool Vector::CheckData(const Vector& v, bool emptyFails, bool noZero, bool nonNegative, bool validate) {
    if (v.length == 0) {
        return !emptyFails;
    }
    if (v.data == nullptr) {
        return false;
    }
    if (validate) {
        return CheckValidData(v, noZero, nonNegative);
    }
    if (noZero && nonNegative) {
        return CheckDataGT(v);
    }
    if (noZero) {
        return CheckDataNoZero(v);
    }
    if (nonNegative) {
        return CheckDataGTE(v);
    }
    return true;
}

TdError Vector::CheckVectorCommon(Vector& out) const {
    // Create would release and zero the operand before it is read, so in-place calls skip it; the
    // size already fits.
    if (&out != this) {
        const TdError ret = out.Create(length);
        if (ret != TD_SUCCESS) {
            return ret;
        }
    }
    if (data == nullptr || out.data == nullptr) {
        return TD_NULL_DATA;
    }
    return TD_SUCCESS;
}

// Serves Log and Sqrt. validate switches on both the finite and the sign test, and noZero adds
// strict positivity: a validated Log refuses 0, while a validated Sqrt accepts it. Refused input
// leaves out unchanged.
TdError Vector::CheckVector(Vector& out, bool validate, bool noZero) const {
    if (length == 0) {
        return out.Destroy();
    }
    if (data == nullptr) {
        return TD_NULL_DATA;
    }
    if (!CheckData(*this, false, validate && noZero, validate, validate)) {
        return TD_INVALID_DATA;
    }
    return CheckVectorCommon(out);
}

TdError Vector::CheckVectorAndValue(Vector& out, double x, bool validate) const {
    // The scalar is tested before the length, so a validated call rejects a NaN even for an empty
    // vector.
    if (validate && !IsFinite(x)) {
        return TD_INVALID_DATA;
    }
    if (length == 0) {
        return out.Destroy();
    }
    if (data == nullptr) {
        return TD_NULL_DATA;
    }
    if (!CheckData(*this, false, false, false, validate)) {
        return TD_INVALID_DATA;
    }
    return CheckVectorCommon(out);
}

TdError Vector::CheckVectorAndVector(Vector& out, const Vector& other, bool validate, bool otherNoZero) const {
    // Two empty operands succeed with an empty result. If just one is empty, its null data is
    // reported below before the lengths are compared.
    if (length == 0 && other.length == 0) {
        return out.Destroy();
    }
    if (data == nullptr || other.data == nullptr) {
        return TD_NULL_DATA;
    }
    if (length != other.length || !CheckData(*this, false, false, false, validate) ||
        !CheckData(other, false, validate && otherNoZero, false, validate)) {
        return TD_INVALID_DATA;
    }
    // out may be either operand; its storage must then survive until the kernel has read it. The
    // lengths are equal at this point, so it already has the right size.
    if (&out != this && &out != &other) {
        const TdError ret = out.Create(length);
        if (ret != TD_SUCCESS) {
            return ret;
        }
    }
    if (out.data == nullptr) {
        return TD_NULL_DATA;
    }
    return TD_SUCCESS;
}

TdError Vector::Add(Vector& out, const Vector& other, bool validate) const {
    const TdError ret = CheckVectorAndVector(out, other, validate, false);
    // Success with length 0 means out was emptied and there is nothing to compute. The other
    // arithmetic methods follow the same pattern.
    if (ret == TD_SUCCESS && length > 0) {
        ForEachPair(out.data, data, other.data, length, [](double a, double b) { return a + b; });
    }
    return ret;
}

TdError Vector::Sub(Vector& out, const Vector& other, bool validate) const {
    const TdError ret = CheckVectorAndVector(out, other, validate, false);
    if (ret == TD_SUCCESS && length > 0) {
        ForEachPair(out.data, data, other.data, length, [](double a, double b) { return a - b; });
    }
    return ret;
}

TdError Vector::Mul(Vector& out, const Vector& other, bool validate) const {
    const TdError ret = CheckVectorAndVector(out, other, validate, false);
    if (ret == TD_SUCCESS && length > 0) {
        ForEachPair(out.data, data, other.data, length, [](double a, double b) { return a * b; });
    }
    return ret;
}

// With validate on, a zero anywhere in the divisor fails the call before out is touched; with it
// off, the division gives infinity or NaN by the usual floating-point rules.
TdError Vector::Div(Vector& out, const Vector& other, bool validate) const {
    const TdError ret = CheckVectorAndVector(out, other, validate, true);
    if (ret == TD_SUCCESS && length > 0) {
        ForEachPair(out.data, data, other.data, length, [](double a, double b) { return a / b; });
    }
    return ret;
}

TdError Vector::Add(Vector& out, double x, bool validate) const {
    const TdError ret = CheckVectorAndValue(out, x, validate);
    if (ret == TD_SUCCESS && length > 0) {
        ForEach(out.data, data, length, [x](double a) { return a + x; });
    }
    return ret;
}

TdError Vector::Sub(Vector& out, double x, bool validate) const {
    const TdError ret = CheckVectorAndValue(out, x, validate);
    if (ret == TD_SUCCESS && length > 0) {
        ForEach(out.data, data, length, [x](double a) { return a - x; });
    }
    return ret;
}

TdError Vector::Mul(Vector& out, double x, bool validate) const {
    const TdError ret = CheckVectorAndValue(out, x, validate);
    if (ret == TD_SUCCESS && length > 0) {
        ForEach(out.data, data, length, [x](double a) { return a * x; });
    }
    return ret;
}

// Unvalidated, a zero becomes -infinity and a negative element NaN.
TdError Vector::Log(Vector& out, bool validate) const {
    const TdError ret = CheckVector(out, validate, true);
    if (ret == TD_SUCCESS && length > 0) {
        ForEach(out.data, data, length, [](double a) { return std::log(a); });
    }
    return ret;
}

TdError Vector::Sqrt(Vector& out, bool validate) const {
    const TdError ret = CheckVector(out, validate, false);
    if (ret == TD_SUCCESS && length > 0) {
        ForEach(out.data, data, length, [](double a) { return std::sqrt(a); });
    }
    return ret;
}

TdError Vector::Sum(double& s, bool validate) const {
    if (length == 0) {
        s = 0.0;
        return TD_SUCCESS;
    }
    if (!CheckData(*this, false, false, false, validate)) {
        return TD_INVALID_DATA;
    }
    if (data == nullptr) {
        return TD_NULL_DATA;
    }
    // Added in index order; floating-point addition is not associative, so regrouping could change
    // the last bits. s is assigned only once the sum is complete.
    double acc = 0.0;
    for (uint32_t i = 0; i < length; ++i) {
        acc += data[i];
    }
    s = acc;
    return TD_SUCCESS;
}

TdError Vector::Mean(double& m, bool validate) const {
    // validate doubles as emptyFails: a validated mean of nothing is an error, an unvalidated one
    // succeeds with NaN.
    if (!CheckData(*this, validate, false, false, validate)) {
        return TD_INVALID_DATA;
    }
    if (length == 0) {
        m = std::numeric_limits<double>::quiet_NaN();
        return TD_SUCCESS;
    }
    double acc = 0.0;
    for (uint32_t i = 0; i < length; ++i) {
        acc += data[i];
    }
    m = acc / static_cast<double>(length);
    return TD_SUCCESS;
}

// Strict comparison with x. NaN elements fail this test and those of the three sibling methods, so
// a selection drops them.
TdError Vector::SelectToCacheGT(const Vector& cache, unsigned int& count, double x) const {
    return SelectInto(*this, cache, count, [x](double e) { return e > x; });
}

TdError Vector::SelectToCacheGTE(const Vector& cache, unsigned int& count, double x) const {
    return SelectInto(*this, cache, count, [x](double e) { return e >= x; });
}

TdError Vector::SelectToCacheLT(const Vector& cache, unsigned int& count, double x) const {
    return SelectInto(*this, cache, count, [x](double e) { return e < x; });
}

TdError Vector::SelectToCacheLTE(const Vector& cache, unsigned int& count, double x) const {
    return SelectInto(*this, cache, count, [x](double e) { return e <= x; });
}

// Maps the two flags to one comparison: greater picks the direction, and orEqual decides whether
// elements equal to x are kept.
TdError Vector::SelectToCache(const Vector& cache, unsigned int& count, double x, bool greater, bool orEqual) const {
    if (greater && orEqual) {
        return SelectToCacheGTE(cache, count, x);
    }
    if (greater) {
        return SelectToCacheGT(cache, count, x);
    }
    if (orEqual) {
        return SelectToCacheLTE(cache, count, x);
    }
    return SelectToCacheLT(cache, count, x);
}

// Collects matches in a full-length cache, then copies just those. For {3, 1, 2} with x = 2,
// greater and orEqual, the cache holds {3, 2, 0}, count is 2 and out becomes {3, 2}. out may be
// this vector, since the cache has its own storage and this one is fully read by then.
TdError Vector::Select(Vector& out, double x, bool greater, bool orEqual) const {
    if (length == 0) {
        return out.Destroy();
    }
    Vector cache;
    TdError ret = cache.Create(length);
    if (ret != TD_SUCCESS) {
        return ret;
    }
    unsigned int count = 0;
    ret = SelectToCache(cache, count, x, greater, orEqual);
    if (ret != TD_SUCCESS) {
        return ret;
    }
    // No match is a success with an empty out; passing 0 to Create would report a bad parameter.
    if (count == 0) {
        return out.Destroy();
    }
    if (cache.data == nullptr) {
        return TD_NULL_DATA;
    }
    return out.Create(cache.data, count);
}

// Copies the half-open range [begin, end). An empty or out-of-range start yields an empty out and
// success, not an error.
TdError Vector::Slice(Vector& out, unsigned int begin, unsigned int end) const {
    if (length == 0 || begin >= length || begin >= end) {
        return out.Destroy();
    }
    if (data == nullptr) {
        return TD_NULL_DATA;
    }
    // A too large end is cut to the length: with 5 elements, begin 3 and end 9 copy the last two.
    const unsigned int stop = end < length ? end : length;
    if (&out != this) {
        return out.Create(data + begin, stop - begin);
    }
    // The range lies inside this vector's own storage, which Create refuses
    // as an overlapping source: stage it first.
    Vector staged;
    const TdError ret = staged.Create(data + begin, stop - begin);
    if (ret != TD_SUCCESS) {
        return ret;
    }
    return out.Create(staged);
}

}  // namespace TensorDecompose
