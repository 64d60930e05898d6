/*
 * Builds and parses WebSocket frame headers, masks payloads and computes the handshake's accept
 * value. A sender draws one key with randomMask, passes it to clientFrameHeader and masks the
 * payload with the same key. A reader needs two bytes for frameHeaderSize, then that many in total
 * before readFrameHeader. No state is kept between calls.
 */
#include "net/WebSocketFrames.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cstring>

namespace nookbox::websocket {

quint32 randomMask()
{
    return QRandomGenerator::system()->generate();
}

void maskInPlace(char *data, qsizetype n, quint32 key)
{
    unsigned char k[4];
    // The key is used as its bytes lie in memory, just as clientFrameHeader appends them, so
    // header and mask agree on either byte order.
    std::memcpy(k, &key, 4);
    std::uint64_t wide;
    unsigned char pattern[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
    std::memcpy(&wide, pattern, 8);
    // 64 bytes a step in 16-byte lanes (the compiler's vector registers): markedly faster than
    // 8-byte words on a fragment that is still in the cache from its encoding.
    typedef std::uint64_t Lanes __attribute__((vector_size(16)));
    const Lanes lanes = {wide, wide};
    qsizetype i = 0;
    for (; i + 64 <= n; i += 64) {
        Lanes v[4];
        std::memcpy(v, data + i, sizeof v);
        for (Lanes &x : v)
            x ^= lanes;
        std::memcpy(data + i, v, sizeof v);
    }
    // 64 and 8 are multiples of 4, so each loop starts at key byte 0. With n = 77, the first loop
    // covers 0 to 63, this one 64 to 71, and the last 72 to 76 with k[0], k[1], k[2], k[3], k[0].
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= wide;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < n; ++i)
        data[i] = char(data[i] ^ k[i % 4]);
}

QByteArray clientFrameHeader(bool fin, int opcode, qint64 length, quint32 key)
{
    QByteArray h;
    h.reserve(kMaxHeaderBytes);
    h.append(char((fin ? 0x80 : 0) | opcode));
    if (length < 126) {
        h.append(char(0x80 | length));
    } else if (length < 65536) {
        // 126 announces a 16-bit length, high byte first: 300 (0x012C) is written as 0xFE, 0x01,
        // 0x2C.
        h.append(char(0x80 | 126));
        h.append(char(length >> 8));
        h.append(char(length));
    } else {
        h.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            h.append(char(length >> shift));
    }
    h.append(reinterpret_cast<const char *>(&key), 4);
    return h;
}

int frameHeaderSize(unsigned char, unsigned char second)
{
    const int len7 = second & 0x7F;
    const bool masked = (second & 0x80) != 0;
    // A second byte of 0xFE means masked with a 16-bit length: 2 + 2 + 4 = 8 bytes.
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
}

FrameHeader readFrameHeader(const unsigned char *h)
{
    FrameHeader header;
    header.fin = (h[0] & 0x80) != 0;
    header.reservedBits = (h[0] & 0x70) != 0;
    header.opcode = h[0] & 0x0F;
    header.masked = (h[1] & 0x80) != 0;
    const int len7 = h[1] & 0x7F;
    header.length = quint64(len7);
    if (len7 == 126) {
        header.length = (quint64(h[2]) << 8) | h[3];
    } else if (len7 == 127) {
        header.length = 0;
        for (int i = 0; i < 8; ++i)
            header.length = (header.length << 8) | h[2 + i];
    }
    // A masking key is not extracted, only reported by masked; it would be the last 4 bytes of the
    // header.
    return header;
}

QByteArray acceptKeyFor(const QByteArray &secKey)
{
    static constexpr const char *kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return QCryptographicHash::hash(secKey + kAcceptGuid, QCryptographicHash::Sha1).toBase64();
}

}  // namespace nookbox::websocket
