// Raw speed of the primitives on the request path: SHA-256 of bodies, AES-GCM of TLS records and
// Ed25519 verification.
#include "crypto/Base64Stream.h"
#include "crypto/Crypto.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

using namespace nookbox::crypto;

// Google Benchmark runs each function's loop repeatedly and times only the loop, so keys, input
// and output buffers are prepared before it and reused across iterations. The hash, cipher and
// base64 cases take their size from Arg through state.range(0) and report bytes per second, while
// the Ed25519 cases report operations per second. Results go through DoNotOptimize so that the
// compiler keeps the work that makes them.
static void BM_Sha256(benchmark::State &state)
{
    const QByteArray buf(static_cast<qsizetype>(state.range(0)), '\x5a');
    for (auto _ : state) {
        // A new hash per iteration puts setup and finish inside the timing, a cost that weighs
        // more at 4096 bytes than at 1 MiB.
        Sha256 h;
        h.update(buf);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Arg(4096);

// What TLS does to every byte of a transfer: AES-GCM over 16 KiB records (the suite a default
// client picks first, AES-256-GCM), one context set up per record as TLS does with its nonce.
static void BM_AesGcmRecords(benchmark::State &state)
{
    constexpr int kRecord = 16 * 1024;
    const QByteArray in(static_cast<qsizetype>(state.range(0)), '\x5a');
    QByteArray out(in.size() + 16, '\0');
    const unsigned char key[32] = {1};
    unsigned char iv[12] = {2};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once, outside the timing, so key expansion is not part of the figure.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    for (auto _ : state) {
        // Every step encrypts a full kRecord, so the size given to Arg must be a multiple of 16
        // KiB: 1 << 20 makes 64 records.
        for (qsizetype at = 0; at < in.size(); at += kRecord) {
            ++iv[11];
            int n = 0;
            // Null cipher and key keep those already in the context; only the nonce changes, which
            // starts a new GCM message.
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()) + at, &n,
                              reinterpret_cast<const unsigned char *>(in.constData()) + at, kRecord);
            // GCM adds no padding, so this writes no ciphertext; it completes the tag, which stays
            // in the context.
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + at + n, &n);
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmRecords)->Arg(1 << 20);

static void BM_Ed25519Verify(benchmark::State &state)
{
    const auto kp = Ed25519KeyPair::generate();
    const QByteArray msg = "GET\n/hvn/blob/device-1/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n1765000000\n"
                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Signed once before the loop, so only verification is timed.
    const QByteArray sig = kp.sign(msg);
    for (auto _ : state)
        benchmark::DoNotOptimize(ed25519Verify(kp.publicKey(), msg, sig));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

static void BM_Ed25519Sign(benchmark::State &state)
{
    const auto kp = Ed25519KeyPair::generate();
    const QByteArray msg(200, 'm');
    for (auto _ : state)
        benchmark::DoNotOptimize(kp.sign(msg));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

// Relayed bodies travel as base64 text: a 64 MiB blob is 85 MiB of it, each way.
static void BM_Base64Encode(benchmark::State &state)
{
    const QByteArray in = randomBytes(int(state.range(0)));
    // Each started group of 3 bytes becomes 4 characters: 1048576 bytes give 349526 groups, hence
    // 1398104 characters.
    QByteArray out((in.size() + 2) / 3 * 4, '\0');
    for (auto _ : state) {
        base64EncodeInto(reinterpret_cast<const unsigned char *>(in.constData()), std::size_t(in.size()), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 20);

static void BM_Base64Decode(benchmark::State &state)
{
    const QByteArray text = randomBytes(int(state.range(0))).toBase64();
    // Room for 3 bytes per 4 characters, padding included: 1398104 characters give 1048578 bytes,
    // two more than the input had.
    QByteArray out(text.size() / 4 * 3, '\0');
    for (auto _ : state) {
        const bool ok = base64DecodeGroups(text.constData(), std::size_t(text.size()),
                                           reinterpret_cast<unsigned char *>(out.data()));
        benchmark::DoNotOptimize(ok);
    }
    // Counts the binary size, not the longer text, so the rate compares directly with encoding.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 20);

BENCHMARK_MAIN();
