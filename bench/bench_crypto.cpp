// Raw speed of the primitives on the request path: SHA-256 of bodies and Ed25519 verification.
#include "crypto/Crypto.h"

#include <benchmark/benchmark.h>

using namespace nookbox::crypto;

static void BM_Sha256(benchmark::State &state)
{
    // The buffer is filled once before the timed loop, so its allocation doesn't count towards the
    // hashing figure.
    const QByteArray buf(static_cast<qsizetype>(state.range(0)), '\x5a');
    for (auto _ : state) {
        // A new object per iteration puts set-up and finishing inside the measured time; they
        // weigh more on a 4096-byte message than on 1 MiB.
        Sha256 h;
        h.update(buf);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Arg(4096);

static void BM_Ed25519Verify(benchmark::State &state)
{
    const auto kp = Ed25519KeyPair::generate();
    // Same shape as the message a request signs: method, target, timestamp and body hash, joined
    // by newlines with none at the end.
    const QByteArray msg = "GET\n/hvn/blob/device-1/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n1765000000\n"
                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const QByteArray sig = kp.sign(msg);
    for (auto _ : state)
        benchmark::DoNotOptimize(ed25519Verify(kp.publicKey(), msg, sig));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

static void BM_Ed25519Sign(benchmark::State &state)
{
    const auto kp = Ed25519KeyPair::generate();
    // Signing is timed on a fixed 200-byte message made before the loop.
    const QByteArray msg(200, 'm');
    for (auto _ : state)
        benchmark::DoNotOptimize(kp.sign(msg));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

BENCHMARK_MAIN();
