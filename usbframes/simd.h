// Vector building blocks of the per-pixel loops (the conversions, the distance
// filter and its cosine and sine): GCC vector types (GCC and clang), their
// loads and stores, and the one way hot loops are built for more than one
// instruction set.
//
// Loads and stores go through memcpy: one unaligned vector move, with no
// alignment or aliasing assumption about the pixel arrays.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// Hot loops are built for each instruction-set level below and the one this
// machine runs is chosen once, at the first call, by an explicit CPU check
// (a load-time chooser is missing on Windows and runs before ThreadSanitizer
// is ready). Every level gives the same bits: the same IEEE operations in the
// same order, without fused multiply-add. VYO_ONE_VECTOR_LEVEL builds one
// form only, for whatever the compiler targets.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(VYO_ONE_VECTOR_LEVEL)
#define VYO_VECTOR_LEVELS 1
#endif

namespace vyo::simd {

using Floats4 = float __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));
using Floats8 = float __attribute__((vector_size(32)));
using Words8 = uint32_t __attribute__((vector_size(32)));
using Codes8 = uint16_t __attribute__((vector_size(16)));
using Floats16 = float __attribute__((vector_size(64)));
using Words16 = uint32_t __attribute__((vector_size(64)));
using Codes16 = uint16_t __attribute__((vector_size(32)));

template <class V>
using Element = std::remove_cvref_t<decltype(std::declval<V>()[0])>;

// sizeof(V) bytes from p: elements of V's type, or the bytes of a
// little-endian block as they came from the camera.
template <class V, class T>
[[gnu::always_inline]] inline V load(const T* p) {
    static_assert(std::is_same_v<T, Element<V>> || std::is_same_v<T, uint8_t>);
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T, class V>
[[gnu::always_inline]] inline void store(T* p, V v) {
    static_assert(std::is_same_v<T, Element<V>>);
    std::memcpy(p, &v, sizeof v);
}

// Lane by lane: a where a > b, else b (so b where either is NaN).
template <class V>
[[gnu::always_inline]] inline V maxOf(V a, V b) {
    return a > b ? a : b;
}

// The instruction-set levels hot loops are built for. x86-64-v4 (AVX-512
// with its VL part, so 32 vector registers at 256 bits too) holds the
// distance filter's many live constants and partial sums, and gives the
// conversions 16 lanes.
enum class Level { baseline, avx2, x86_64_v4 };

#ifdef VYO_VECTOR_LEVELS
// The best level this machine runs, found once.
inline Level machineLevel() noexcept {
    static const Level level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("x86-64-v4")) return Level::x86_64_v4;
        if (__builtin_cpu_supports("avx2")) return Level::avx2;
        return Level::baseline;
    }();
    return level;
}

template <class Body, class... A>
[[gnu::target("arch=x86-64-v4")]] decltype(auto) runAtV4(A&&... a) {
    return Body::template run<Level::x86_64_v4>(std::forward<A>(a)...);
}
template <class Body, class... A>
[[gnu::target("avx2")]] decltype(auto) runAtAvx2(A&&... a) {
    return Body::template run<Level::avx2>(std::forward<A>(a)...);
}
template <class Body, class... A>
decltype(auto) runAtBaseline(A&&... a) {
    return Body::template run<Level::baseline>(std::forward<A>(a)...);
}
#endif

// Body::run<L>(a...) built for the machine's level L. Body::run is an
// always_inline static member template over the level, so each level's
// build inlines it whole with that level's instructions.
template <class Body, class... A>
decltype(auto) onMachine(A&&... a) {
#ifdef VYO_VECTOR_LEVELS
    switch (machineLevel()) {
    case Level::x86_64_v4: return runAtV4<Body>(std::forward<A>(a)...);
    case Level::avx2: return runAtAvx2<Body>(std::forward<A>(a)...);
    case Level::baseline: break;
    }
    return runAtBaseline<Body>(std::forward<A>(a)...);
#else
    return Body::template run<Level::baseline>(std::forward<A>(a)...);
#endif
}

// A body for onMachine that is the same source at every level: the function F.
template <auto& F>
struct AnyLevel {
    template <Level, class... A>
    [[gnu::always_inline]] static decltype(auto) run(A&&... a) {
        return F(std::forward<A>(a)...);
    }
};

} // namespace vyo::simd
