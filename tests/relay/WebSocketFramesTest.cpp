// The frame pieces the relay connection is built from, against the byte layout of RFC 6455.

#include "net/WebSocketFrames.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace nookbox::websocket;

namespace {

// The length field's three encodings meet at 125/126 and 65535/65536; a header the client writes
// is read back as the same frame, and its size is known from its first two bytes.
TEST(WebSocketFrames, HeaderLengthsAcrossTheEncodingsReadBack)
{
    struct Case {
        qint64 length;
        int size;  // header bytes, with the 4-byte key
    };
    const Case cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}, {qint64(1) << 40, 14}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const QByteArray h = clientFrameHeader(c.length == 0, kOpText, c.length, 0x01020304);
        ASSERT_EQ(h.size(), c.size);
        const auto *bytes = reinterpret_cast<const unsigned char *>(h.constData());
        EXPECT_EQ(frameHeaderSize(bytes[0], bytes[1]), c.size);
        const FrameHeader read = readFrameHeader(bytes);
        EXPECT_EQ(read.length, quint64(c.length));
        EXPECT_EQ(read.opcode, kOpText);
        EXPECT_EQ(read.fin, c.length == 0);
        EXPECT_TRUE(read.masked);
        EXPECT_FALSE(read.reservedBits);
        quint32 key = 0;
        std::memcpy(&key, h.constData() + c.size - 4, 4);
        EXPECT_EQ(key, 0x01020304u);
    }
}

// The wide steps and the byte tail must keep the key's phase: every length around the step sizes
// is masked as the plain byte-wise XOR would.
TEST(WebSocketFrames, MaskingMatchesBytewiseXorAtEveryLength)
{
    const quint32 key = 0xA1B2C3D4;
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    for (const qsizetype n : {0, 1, 7, 8, 9, 63, 64, 65, 127, 131, 4099}) {
        SCOPED_TRACE(n);
        QByteArray data(n, Qt::Uninitialized);
        for (qsizetype i = 0; i < n; ++i)
            data[i] = char(i * 7 + 3);
        QByteArray expected = data;
        for (qsizetype i = 0; i < n; ++i)
            expected[i] = char(expected[i] ^ k[i % 4]);
        maskInPlace(data.data(), n, key);
        EXPECT_EQ(data, expected);
    }
}

TEST(WebSocketFrames, AcceptKeyOfTheRfcExample)
{
    EXPECT_EQ(acceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

}  // namespace
