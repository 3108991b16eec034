// The zlib module: the configuration file's stream (one-shot and sliced deflate), the list
// service's replies, the caller's cap on every inflate, and gzip bodies of web replies.

#include "tests/support/TestSupport.h"
#include "platform/Compression.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using testsupport::Gzip;

// Checks the zlib helpers against zlib itself. For small input ZCompress must give exactly the
// bytes of compress2, and for large input one valid zlib stream. ZInflate must reverse that stream
// under a byte cap and report damaged input through ECompressionError. LooksLikeZlib must tell a
// zlib header from plain text. GunzipBody must recover gzip bodies, keeping a cut stream's prefix
// and stopping at its cap. kGiB is the cap passed wherever a test is not probing the limit, so the
// cap never gets in the way.
constexpr qsizetype kGiB = qsizetype(1) << 30;

TEST(Zlib, LevelNineStartsWith78DA) {
    const QByteArray packed = ZCompress(QByteArray("TPF0 and more"), 9);
    // A zlib header is two bytes: 0x78 names deflate with a 32 KiB window, and the second byte
    // carries the level hint, so level 9 shows as da; an empty input must also round-trip to an
    // empty result.
    EXPECT_EQ(packed.left(2).toHex(), "78da");
    EXPECT_EQ(ZInflate(packed, kGiB), QByteArray("TPF0 and more"));
    EXPECT_EQ(ZInflate(ZCompress(QByteArray()), kGiB), QByteArray());
}

TEST(Zlib, SmallDataIsZlibsOwnOneShotCompression) {
    const QByteArray data = QByteArray("TPF0\x0eTProgramConfig") + QByteArray(5000, 'x');
    for (int level : {9, 6}) {
        // compressBound gives the worst-case output size, so one compress2 call always fits; len
        // comes back as the real length, which the truncate below keeps.
        uLongf len = compressBound(static_cast<uLong>(data.size()));
        QByteArray want(static_cast<qsizetype>(len), '\0');
        ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(want.data()), &len,
                            reinterpret_cast<const Bytef *>(data.constData()), static_cast<uLong>(data.size()), level),
                  Z_OK);
        want.truncate(static_cast<qsizetype>(len));
        // Byte-for-byte equality, not just a round trip: for input this small ZCompress must match
        // zlib's own one-shot output at both levels.
        EXPECT_EQ(ZCompress(data, level), want) << "level " << level;
    }
}

TEST(Zlib, ServiceListIsAZlibStreamThatZlibItselfReads) {
    QByteArray data;
    for (int i = 0; i < 5000; ++i)
        data += "1.2.3." + QByteArray::number(i % 256) + "|8080|US|\"United States\"|5\r\n";
    const QByteArray packed = ZCompress(data, 6);
    ASSERT_GE(packed.size(), 2);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]) & 0x0f, 8) << "deflate method in the zlib header";
    // Read as one big-endian number, the two header bytes must be a multiple of 31; for 0x78 0xDA
    // that is 30938, which is 31 times 998.
    EXPECT_EQ(((static_cast<unsigned char>(packed[0]) << 8) | static_cast<unsigned char>(packed[1])) % 31, 0);
    EXPECT_TRUE(LooksLikeZlib(packed));
    // The exact original size is the output room given to uncompress, so any extra output would
    // fail instead of passing.
    QByteArray back(data.size(), Qt::Uninitialized);
    uLongf size = static_cast<uLongf>(back.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(back.data()), &size,
                         reinterpret_cast<const Bytef *>(packed.constData()), static_cast<uLong>(packed.size())),
              Z_OK);
    EXPECT_EQ(back, data);
}

TEST(Zlib, LargeDataIsDeflatedInSlicesIntoOneStream) {
    // 5.5 MiB: six slices, the last one short; text that refers back across slice borders.
    QByteArray data;
    QRandomGenerator rng(5);
    // The loop stops past 5 MiB plus 512 KiB; the fixed seed 5 makes the data the same on every
    // run, which the repeat-compression check below relies on.
    while (data.size() < 5 * (1 << 20) + (1 << 19))
        data += QByteArray("\x04Port\x03") + QByteArray::number(rng.bounded(65536)) + QByteArray(rng.bounded(40), 'z');
    const QByteArray packed = ZCompress(data, 9);
    EXPECT_EQ(packed.left(2).toHex(), "78da");
    EXPECT_LT(packed.size(), data.size() / 4);
    EXPECT_EQ(ZInflate(packed, kGiB), data); // inflate checks the joined Adler-32 too
    EXPECT_EQ(ZCompress(data, 9), packed);   // the same bytes every time
    // Level 1 yields 01 as the level hint in the header, and that stream must still inflate.
    EXPECT_EQ(ZCompress(data, 1).left(2).toHex(), "7801");
    EXPECT_EQ(ZInflate(ZCompress(data, 1), kGiB), data);
}

TEST(Zlib, BadDataRaisesClearErrors) {
    // 100000 'a' plus the 4-byte tail inflate to 100004 bytes, the figure the cap cases below
    // hinge on.
    const QByteArray good = ZCompress(QByteArray(100000, 'a') + QByteArray("tail"), 9);
    struct TOutcome {
        QString Message, Reason;
        bool NotZlib = false;
    };
    // Runs ZInflate and turns either its exception or its success into a TOutcome, so each case
    // can compare the message, zlib's reason text and the NotZlib flag.
    auto outcome = [](const QByteArray &B, qsizetype Max = kGiB) {
        try {
            ZInflate(B, Max);
        } catch (const ECompressionError &e) {
            return TOutcome{e.Message(), e.Reason(), e.NotZlib()};
        }
        return TOutcome{QStringLiteral("no error"), {}, false};
    };
    EXPECT_TRUE(outcome(QByteArray()).Message.contains(QLatin1String("not a zlib stream")));
    EXPECT_TRUE(outcome(QByteArray()).NotZlib);
    EXPECT_TRUE(outcome(QByteArray("TPF0\x0eTProgramConfig")).Message.contains(QLatin1String("not a zlib stream")));
    EXPECT_TRUE(outcome(QByteArray("TPF0\x0eTProgramConfig")).NotZlib);
    // Dropping the last 5 bytes cuts into the Adler-32 trailer, and keeping only 2 leaves a bare
    // header; both still look like zlib, so NotZlib stays false.
    for (const QByteArray &cut : {good.left(good.size() - 5), good.left(2)}) {
        EXPECT_TRUE(outcome(cut).Message.contains(QLatin1String("ends too early")));
        EXPECT_EQ(outcome(cut).Reason, QStringLiteral("truncated data"));
        EXPECT_FALSE(outcome(cut).NotZlib);
    }
    QByteArray badSum = good;
    // Flipping the lowest bit of the final byte changes only the stored Adler-32, so the data
    // inflates but its check fails.
    badSum[badSum.size() - 1] = static_cast<char>(badSum[badSum.size() - 1] ^ 1);
    EXPECT_TRUE(outcome(badSum).Message.contains(QLatin1String("damaged")));
    EXPECT_EQ(outcome(badSum).Reason, QStringLiteral("incorrect data check"));
    EXPECT_TRUE(outcome(good, 1000).Message.contains(QLatin1String("larger than 1000 bytes")));
    EXPECT_EQ(outcome(good, 100004).Message, QStringLiteral("no error")) << "exactly the cap is allowed";
    // Bytes after the end of the stream are ignored rather than reported.
    EXPECT_EQ(outcome(good + QByteArray("trailing")).Message, QStringLiteral("no error"));
}

TEST(Zlib, HeaderCheckTellsZlibFromPlainText) {
    const struct {
        QByteArray Bytes;
        bool Zlib;
    } cases[] = {
        {ZCompress("x", 9), true},
        {ZCompress("x", 1), true},
        {ZCompress("x", 6), true},
        {"1.2.3.4|8080|US", false},
        {"Error|Unknown port", false},
        {QByteArray("\x78", 1), false},         // too short
        {QByteArray("\x78\xbb", 2), false},     // preset dictionary
        {QByteArray("\x88\x98", 2), false},     // window larger than 32 KB
        {QByteArray("\x78\xdb", 2), false},     // header checksum off by one
        {Gzip("plain"), false},
    };
    // 0x78 0xBB passes the mod-31 check (30907 is 31 times 997) but sets the dictionary bit, and
    // 0x88 0x98 passes it too (34968) with a window field of 8, which means 64 KiB.
    for (const auto &c : cases)
        EXPECT_EQ(LooksLikeZlib(c.Bytes), c.Zlib) << c.Bytes.left(8).toHex().constData();
}

TEST(Gunzip, WholeDamagedAndCappedBodies) {
    QByteArray plain;
    for (int i = 0; i < 20000; ++i)
        plain += "line " + QByteArray::number(i) + "\r\n";
    const QByteArray gz = Gzip(plain);
    EXPECT_EQ(GunzipBody(gz, kGiB), plain);
    // Trailing bytes after the gzip member are ignored.
    EXPECT_EQ(GunzipBody(gz + "trailing", kGiB), plain);

    // A cut stream keeps what came before the cut.
    const QByteArray head = GunzipBody(gz.left(gz.size() / 2), kGiB);
    EXPECT_GT(head.size(), 0);
    EXPECT_LT(head.size(), plain.size());
    // startsWith proves the kept part is exactly what came before the cut, with nothing garbled
    // after it.
    EXPECT_TRUE(plain.startsWith(head));

    // The cap holds however far the stream would go: a small bomb stops at the cap.
    EXPECT_EQ(GunzipBody(gz, 1000), plain.left(1000));
    // 8 MiB of zero bytes deflates to under 64 KiB, so the cap, not the input size, is what limits
    // the output.
    const QByteArray bomb = Gzip(QByteArray(8 << 20, '\0'));
    EXPECT_LT(bomb.size(), 64 * 1024);
    EXPECT_EQ(GunzipBody(bomb, 100000).size(), 100000);

    // Input without a gzip header gives an empty result rather than an exception.
    EXPECT_TRUE(GunzipBody("not gzip at all", kGiB).isEmpty());
}

} // namespace
