#pragma once
// The frames of RFC 6455 as a client writes and reads them: opcodes, the header a client writes
// (always masked), the header it reads (never masked), and the masking of a payload in place.

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>

namespace nookbox::websocket {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;
// Control frames (close, ping, pong) have opcodes from here on, and at most this much payload.
constexpr int kFirstControlOpcode = 0x8;
constexpr qint64 kMaxControlPayload = 125;
// The longest header: two bytes, a 64-bit length and a masking key.
constexpr int kMaxHeaderBytes = 14;

inline bool isControl(int opcode) { return opcode >= kFirstControlOpcode; }

// A fresh masking key from the system's random source.
quint32 randomMask();

// XORs n bytes with the 4-byte key, the key's phase starting at byte 0.
void maskInPlace(char *data, qsizetype n, quint32 key);

// A client frame header: FIN and opcode, the masked length, the key.
QByteArray clientFrameHeader(bool fin, int opcode, qint64 length, quint32 key);

// The size of the frame header whose first two bytes these are.
int frameHeaderSize(unsigned char first, unsigned char second);

struct FrameHeader {
    bool fin = false;
    bool reservedBits = false;  // any of RSV1-3: no extension is negotiated, so never legal
    bool masked = false;
    int opcode = 0;
    quint64 length = 0;
};
// Reads a header of frameHeaderSize bytes.
FrameHeader readFrameHeader(const unsigned char *h);

// The Sec-WebSocket-Accept value a server must answer to this Sec-WebSocket-Key.
QByteArray acceptKeyFor(const QByteArray &secKey);

}  // namespace nookbox::websocket
