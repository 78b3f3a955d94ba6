// Vector building blocks of the per-pixel loops (the conversions, the distance
// filter and its cosine and sine): GCC vector types (GCC and clang), their
// loads and stores, and how hot loops are built for more than one
// instruction set.
//
// Loads and stores go through memcpy: one unaligned vector move, with no
// alignment or aliasing assumption about the pixel arrays.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// Hot loops are built twice, for AVX2 and for the baseline, and the loader
// picks one for the machine. Both give the same bits: the same IEEE
// operations in the same order, without fused multiply-add. (Not under
// ThreadSanitizer: the loader runs the chooser before the sanitizer is ready.)
// Not on Windows either: its loader has no indirect functions to choose with.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(VYO_NO_VECTOR_CLONES) && \
    !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
#define VYO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
// The distance filter's loops keep many constants and partial sums live at
// once: built a third time for AVX-512 machines, whose 32 vector registers
// (usable at 256 bits only with its VL part, hence the whole x86-64-v4 level)
// hold them all. Still no contraction: the same bits on every build.
#define VYO_FILTER_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define VYO_VECTOR_CLONES
#define VYO_FILTER_CLONES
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

} // namespace vyo::simd
