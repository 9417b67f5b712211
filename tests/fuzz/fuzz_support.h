#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

// Shared by the fuzz targets: a reader that turns the fuzzer's bytes into
// values (zeros once they run out), a variable argument list built at run time
// for the formatted input/output engines, and a failure report that stops the
// run so libFuzzer keeps the input.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

// Prints the broken property and aborts: libFuzzer saves the input as a crash.
[[noreturn]] inline void Fail(const char* what, long long a = 0, long long b = 0) {
    std::fprintf(stderr, "fuzz property violated: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

#define FUZZ_CHECK(cond, ...)                   \
    do {                                        \
        if (!(cond)) {                          \
            ::fuzz::Fail(#cond, ##__VA_ARGS__); \
        }                                       \
    } while (0)

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool Empty() const { return p_ == end_; }
    size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }

    template <typename T>
    T Raw() {
        T v{};
        const size_t n = Remaining() < sizeof(T) ? Remaining() : sizeof(T);
        if (n != 0) {
            std::memcpy(&v, p_, n);
        }
        p_ += n;
        return v;
    }

    // Up to n bytes; fewer when the input ends.
    std::vector<uint8_t> Bytes(size_t n) {
        if (n > Remaining()) {
            n = Remaining();
        }
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }

    // Bytes up to (not including) the next `stop` byte, which is consumed.
    std::vector<uint8_t> Until(uint8_t stop) {
        const uint8_t* q = p_;
        while (q < end_ && *q != stop) {
            ++q;
        }
        std::vector<uint8_t> out(p_, q);
        p_ = q < end_ ? q + 1 : q;
        return out;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// The arguments of one variadic call laid out as the platform's calling
// convention leaves them on the stack, and a va_list that reads every argument
// from there (no register save area). The block is allocated to its exact
// size, so an engine that reads one argument too many is caught by ASan.
class ArgPack {
public:
    ArgPack() = default;
    ArgPack(const ArgPack&) = delete;
    ArgPack& operator=(const ArgPack&) = delete;
    ~ArgPack() { std::free(block_); }

    void Int(int v) { Slot(static_cast<int64_t>(v)); }
    void LongLong(long long v) { Slot(static_cast<int64_t>(v)); }
    void Pointer(const void* p) { Slot(static_cast<int64_t>(reinterpret_cast<intptr_t>(p))); }
    void Double(double v) {
        int64_t bits;
        std::memcpy(&bits, &v, sizeof(bits));
        Slot(bits);
    }
    void LongDouble(long double v) {
        while (bytes_.size() % 16 != 0) {
            bytes_.push_back(0);
        }
        unsigned char raw[16] = {};
        std::memcpy(raw, &v, sizeof(v) < 16 ? sizeof(v) : 16);
        bytes_.insert(bytes_.end(), raw, raw + 16);
    }

    // Makes ap read the pack from its first argument; call again before each
    // consumer, since consumers advance the list they are given.
    void Start(va_list& ap) {
        if (block_ == nullptr) {
            block_ = static_cast<unsigned char*>(std::malloc(bytes_.empty() ? 1 : bytes_.size()));
            if (!bytes_.empty()) {
                std::memcpy(block_, bytes_.data(), bytes_.size());
            }
        }
#if defined(__x86_64__)
        struct Tag {
            unsigned gpOffset;
            unsigned fpOffset;
            void* overflowArea;
            void* regSaveArea;
        };
        static_assert(sizeof(Tag) == sizeof(ap[0]), "x86-64 va_list layout");
        const Tag tag{48, 176, block_, block_};  // both register areas used up
        std::memcpy(&ap[0], &tag, sizeof(tag));
#elif defined(__aarch64__)
        struct Tag {
            void* stack;
            void* grTop;
            void* vrTop;
            int grOffs;
            int vrOffs;
        };
        static_assert(sizeof(Tag) == sizeof(va_list), "AArch64 va_list layout");
        const Tag tag{block_, block_, block_, 0, 0};  // both register areas used up
        std::memcpy(&ap, &tag, sizeof(tag));
#else
#error "ArgPack knows the x86-64 and AArch64 variadic conventions only"
#endif
    }

private:
    void Slot(int64_t v) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
        bytes_.insert(bytes_.end(), b, b + sizeof(v));
    }

    std::vector<unsigned char> bytes_;
    unsigned char* block_ = nullptr;
};

// A heap block of exactly `count` elements (ASan guards both ends), filled with
// a canary so that elements a call must not write can be checked.
template <typename C>
class Guarded {
public:
    Guarded(size_t count, C canary) : count_(count), canary_(canary) {
        data_ = static_cast<C*>(std::malloc((count == 0 ? 1 : count) * sizeof(C)));
        for (size_t i = 0; i < count; ++i) {
            data_[i] = canary;
        }
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    ~Guarded() { std::free(data_); }

    C* get() const { return data_; }
    size_t size() const { return count_; }
    C operator[](size_t i) const { return data_[i]; }
    // Elements from i on still hold the canary.
    bool UntouchedFrom(size_t i) const {
        for (; i < count_; ++i) {
            if (data_[i] != canary_) {
                return false;
            }
        }
        return true;
    }

private:
    size_t count_;
    C canary_;
    C* data_;
};

}  // namespace fuzz

#endif
