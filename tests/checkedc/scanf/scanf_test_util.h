#ifndef TESTS_CHECKEDC_SCANF_TEST_UTIL_H
#define TESTS_CHECKEDC_SCANF_TEST_UTIL_H

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace scanf_test {

constexpr unsigned char kFill = 0xA5;
constexpr size_t kPad = 16;

// A destination of n elements with canary bytes on both sides; the elements
// start out as 0xA5 bytes so untouched ones are visible.
template <typename T>
using Guarded = kalibro_test::GuardedBuffer<T>;

// Expected contents: the given bytes, then 0xA5 up to n bytes.
inline std::string Expect(const std::string& written, size_t n) {
    std::string s = written;
    s.resize(n, static_cast<char>(kFill));
    return s;
}

// Switches LC_CTYPE for one scope.
class CtypeLocale {
public:
    explicit CtypeLocale(const char* name) {
        const char* old = std::setlocale(LC_CTYPE, nullptr);
        old_ = old != nullptr ? old : "C";
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_;
};

}  // namespace scanf_test

#endif
