// CRC-16/MODBUS by carry-less multiplication (PCLMULQDQ folding).
//
// The message is read as a polynomial over GF(2), the first bit on the line (bit 0 of the first
// byte) of the highest degree, and its CRC is the message times x^16 modulo
// P = x^16 + x^15 + x^2 + 1. A 16-byte lane loaded little-endian holds that bit order reversed:
// bit j of the lane is the coefficient of x^(127-j) within the lane. Eight lanes of 128 bytes
// are carried at once; each step replaces a lane X by X * x^1024 + the lane 128 bytes further
// on, which leaves the CRC unchanged modulo P. X * x^D is formed from X's two halves and two
// constants, x^(D+63) mod P for the first half and x^(D-1) mod P for the second (one less than
// the distance, because the product of two bit-reversed 64-bit values comes out one place
// short of the lane). The product of a 64-bit half and a 16-bit constant is at most 80 bits,
// so it never leaves the lane. At the end the lanes fold into one, and the table form finishes
// over that lane's 16 bytes and the bytes left over.
//
// The starting crc is xored into the first two bytes, after which the CRC of the changed
// message with a zero start is the wanted one (the CRC is linear, with no final xor).
#include "crc16_fold.h"

#include <cstring>

#include "blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SN_CRC16_FOLD 1
#endif

namespace {

// x^n mod P as 16 coefficients (bit d is x^d).
constexpr uint32_t xPowModP(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x18005;
    }
    return r;
}

// A polynomial of degree below 64 in the bit-reversed 64-bit form (bit j is x^(63-j)).
constexpr uint64_t reversed64(uint32_t poly) {
    uint64_t v = 0;
    for (int d = 0; d < 16; ++d)
        if (poly & (1u << d)) v |= uint64_t{1} << (63 - d);
    return v;
}

// The constants that move a lane on by distBits bits: first half, second half.
struct FoldBy {
    uint64_t first, second;
};
constexpr FoldBy foldBy(unsigned distBits) {
    return {reversed64(xPowModP(distBits + 63)), reversed64(xPowModP(distBits - 1))};
}

constexpr size_t kLanes = 8;
constexpr size_t kStride = kLanes * 16;
// Shorter inputs are not worth the set-up.
constexpr size_t kMinFold = 2 * kStride;

}  // namespace

#ifdef SN_CRC16_FOLD

namespace {

constexpr FoldBy kBy1024 = foldBy(1024);
constexpr FoldBy kBy128 = foldBy(128);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i a = _mm_clmulepi64_si128(x, k, 0x00);  // first half * its constant
    const __m128i b = _mm_clmulepi64_si128(x, k, 0x11);  // second half * its constant
    return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

__attribute__((target("pclmul,sse4.1"))) uint16_t foldKernel(const uint8_t* data, size_t n, uint16_t crc) {
    const auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    __m128i lane[kLanes];
    for (size_t i = 0; i < kLanes; ++i) lane[i] = load(data + 16 * i);
    lane[0] = _mm_xor_si128(lane[0], _mm_cvtsi32_si128(crc));
    data += kStride;
    n -= kStride;

    const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(kBy1024.second), static_cast<long long>(kBy1024.first));
    while (n >= kStride) {
        for (size_t i = 0; i < kLanes; ++i) lane[i] = fold(lane[i], k1024, load(data + 16 * i));
        data += kStride;
        n -= kStride;
    }
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kBy128.second), static_cast<long long>(kBy128.first));
    __m128i x = lane[0];
    for (size_t i = 1; i < kLanes; ++i) x = fold(x, k128, lane[i]);
    while (n >= 16) {
        x = fold(x, k128, load(data));
        data += 16;
        n -= 16;
    }
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    return crc16Table(data, n, crc16Table(last, sizeof last, 0));
}

}  // namespace

bool crc16FoldSupported() {
    static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return ok;
}

uint16_t crc16Fold(const uint8_t* data, size_t n, uint16_t crc) {
    if (n < kMinFold) return crc16Table(data, n, crc);
    return foldKernel(data, n, crc);
}

#else

bool crc16FoldSupported() { return false; }
uint16_t crc16Fold(const uint8_t* data, size_t n, uint16_t crc) { return crc16Table(data, n, crc); }

#endif
