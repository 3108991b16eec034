// The component stream on bytes, on test-only classes: tags, the string-tag rule,
// the 80-bit float, the meta-object-driven writer and reader.

#include "config/ComponentStream.h"
#include "tests/config/StreamBytes.h"
#include "tests/config/StreamTestTypes.h"

#include <QRandomGenerator>
#include <bit>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Shows the 10 bytes of an extended value as space-separated lowercase hex, the form the expected
// strings below use.
QByteArray Hex(const TExtendedBytes &E) {
    return QByteArray(reinterpret_cast<const char *>(E.data()), 10).toHex(' ');
}

// QByteArray::fromHex skips characters that are not hex digits, so the grouping spaces in the
// inputs are ignored. Exactly the first 10 decoded bytes are copied.
TExtendedBytes FromHex(const char *H) {
    const QByteArray b = QByteArray::fromHex(H);
    TExtendedBytes e{};
    std::memcpy(e.data(), b.constData(), 10);
    return e;
}

// ---------------------------------------------------------------------------------------------
// 80-bit extended float

TEST(Extended, WorkedExampleBytes) {
    // Rank 2.75 is 00 00 00 00 00 00 00 B0 00 40; -1 is 00 00 00 00 00 00 00 80 FF BF.
    EXPECT_EQ(Hex(DoubleToExtended(2.75)), "00 00 00 00 00 00 00 b0 00 40");
    // Trace for 2.75 = 1.011b × 2^1. The exponent 16383 + 1 = 0x4000 fills the last two bytes
    // little-endian (00 40). The 64-bit mantissa, with its explicit leading 1, is 1011 followed by
    // zeros, so its top byte is B0. -1.0 has exponent 0x3FFF plus the sign bit, giving 0xBFFF.
    EXPECT_EQ(Hex(DoubleToExtended(-1.0)), "00 00 00 00 00 00 00 80 ff bf");
    EXPECT_EQ(ExtendedToDouble(FromHex("000000000000 00B0 0040")), 2.75);
    EXPECT_EQ(ExtendedToDouble(FromHex("000000000000 0080 FFBF")), -1.0);
}

TEST(Extended, SpecialValues) {
    EXPECT_EQ(Hex(DoubleToExtended(0.0)), "00 00 00 00 00 00 00 00 00 00");
    // Negative zero differs only in the sign bit, the top bit of byte 9.
    EXPECT_EQ(Hex(DoubleToExtended(-0.0)), "00 00 00 00 00 00 00 00 00 80");
    EXPECT_EQ(Hex(DoubleToExtended(1.0)), "00 00 00 00 00 00 00 80 ff 3f");
    // Infinity keeps the explicit integer bit, like 1.0, but with the all-ones exponent 0x7FFF.
    EXPECT_EQ(Hex(DoubleToExtended(std::numeric_limits<double>::infinity())), "00 00 00 00 00 00 00 80 ff 7f");
    EXPECT_EQ(Hex(DoubleToExtended(-std::numeric_limits<double>::infinity())), "00 00 00 00 00 00 00 80 ff ff");
    // NaN payloads are not checked, only that a NaN stays a NaN.
    EXPECT_TRUE(std::isnan(ExtendedToDouble(DoubleToExtended(std::numeric_limits<double>::quiet_NaN()))));
    EXPECT_TRUE(std::signbit(ExtendedToDouble(DoubleToExtended(-0.0))));
    // Smallest subnormal double: 2^-1074 -> exponent 16383-1074 = 0x3BCD, mantissa 8000…
    EXPECT_EQ(Hex(DoubleToExtended(std::numeric_limits<double>::denorm_min())), "00 00 00 00 00 00 00 80 cd 3b");
    EXPECT_EQ(ExtendedToDouble(DoubleToExtended(std::numeric_limits<double>::denorm_min())),
              std::numeric_limits<double>::denorm_min());
    // Out of the double's range: overflow to infinity, underflow to zero.
    EXPECT_EQ(ExtendedToDouble(FromHex("0000000000000080 FF7F") /* inf */), std::numeric_limits<double>::infinity());
    // Exponent 0x5000 is 16383 + 4097, far above the double's 2^1023, so it gives infinity. 0x3000
    // is 16383 - 4095, far below the smallest subnormal 2^-1074, so it gives zero.
    EXPECT_EQ(ExtendedToDouble(FromHex("0000000000000080 0050")), std::numeric_limits<double>::infinity());
    EXPECT_EQ(ExtendedToDouble(FromHex("0000000000000080 0030")), 0.0);
}

TEST(Extended, EveryDoubleSurvivesTheRoundTrip) {
    // A fixed seed makes every run test the same patterns. Random bit patterns cover normals,
    // subnormals, zeros, infinities and NaNs of both signs. Comparing bits rather than values also
    // checks the sign of zero.
    QRandomGenerator rng(12345);
    for (int i = 0; i < 200000; ++i) {
        const quint64 bits = rng.generate64();
        const double d = std::bit_cast<double>(bits);
        const double back = ExtendedToDouble(DoubleToExtended(d));
        if (std::isnan(d)) {
            ASSERT_TRUE(std::isnan(back));
            continue;
        }
        ASSERT_EQ(std::bit_cast<quint64>(back), bits) << d;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// On x86 the compiler's long double is the 80-bit format itself: the hardware is the reference for
// the rounding from 80 to 64 bits.
TEST(Extended, RoundsLikeTheX87) {
    // The memcpy below only makes sense where long double carries the 64-bit mantissa of the
    // 80-bit format.
    static_assert(std::numeric_limits<long double>::digits == 64);
    QRandomGenerator rng(777);
    // The hardware's conversion of the same 10 bytes gives the expected value. Results are
    // compared bit for bit, except for NaNs.
    auto check = [](const TExtendedBytes &e) {
        long double ld = 0;
        std::memcpy(&ld, e.data(), 10);
        const double want = static_cast<double>(ld);
        const double got = ExtendedToDouble(e);
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << Hex(e).constData();
            return;
        }
        ASSERT_EQ(std::bit_cast<quint64>(got), std::bit_cast<quint64>(want)) << Hex(e).constData();
    };
    for (int i = 0; i < 300000; ++i) {
        TExtendedBytes e{};
        const quint64 mant = rng.generate64() | (quint64(1) << 63); // normal numbers (no unnormals)
        // Exponents mostly around the double's range, including its edges.
        int exp = 0;
        // Case 0 spreads over all exponents. Case 1 spans about 2^-1082 to 2^-1013, into and near
        // the double's subnormals. Case 2 spans 2^1020 to 2^1025, across the overflow to infinity.
        // Case 3 stays between 2^-30 and 2^29.
        switch (i % 4) {
        case 0:
            exp = static_cast<int>(rng.bounded(0x7FFF));
            break;
        case 1:
            exp = 16383 - 1022 - 60 + static_cast<int>(rng.bounded(70));
            break; // subnormal results
        case 2:
            exp = 16383 + 1023 - 3 + static_cast<int>(rng.bounded(6));
            break; // overflow edge
        default:
            exp = 16383 - 30 + static_cast<int>(rng.bounded(60));
            break;
        }
        // Exponent 0 with the leading bit set would be a pseudo-denormal; those are covered
        // separately at the end.
        if (exp == 0)
            exp = 1;
        for (int b = 0; b < 8; ++b)
            e[b] = static_cast<quint8>(mant >> (8 * b));
        // A random sign bit shares the top 16 bits with the exponent, stored little-endian in
        // bytes 8 and 9.
        const quint16 se = static_cast<quint16>(exp | (rng.bounded(2) << 15));
        e[8] = static_cast<quint8>(se);
        e[9] = static_cast<quint8>(se >> 8);
        check(e);
        // Exact ties: the 11 bits below the double's mantissa are 100 0000 0000.
        const quint64 tie = (mant & ~quint64(0x7FF)) | 0x400;
        for (int b = 0; b < 8; ++b)
            e[b] = static_cast<quint8>(tie >> (8 * b));
        check(e);
    }
    // Denormals of the 80-bit format (exponent 0) and pseudo-denormals (leading bit set).
    for (quint64 m : {quint64(1), quint64(0x7FFFFFFFFFFFFFFF), quint64(0x8000000000000001)}) {
        TExtendedBytes e{};
        for (int b = 0; b < 8; ++b)
            e[b] = static_cast<quint8>(m >> (8 * b));
        check(e);
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// The string-tag rule and the other value encodings

struct TStringCase {
    const char *Label;
    QString Text;
    TValueType Tag;
};

TEST(StringTag, ChoiceRule) {
    const QString s255(255, u'a'), s256(256, u'a');
    // The cases fit this rule. Non-empty pure ASCII takes the short tag up to 255 bytes and the
    // long tag beyond that. Otherwise UTF-8 is chosen only when its byte count is strictly below
    // UTF-16's. For example: español is 8 bytes against 14, so UTF-8; русский is 14 against 14, so
    // wide; ab😀 is 6 against 8, so UTF-8; 日本 is 6 against 4, so wide.
    const TStringCase cases[] = {
        {"ASCII short", QStringLiteral("1.2.3.4"), vaString},
        {"ASCII 255 bytes", s255, vaString},
        {"ASCII 256 bytes is long", s256, vaLString},
        {"Cyrillic", QStringLiteral("русский"), vaWString},
        {"Ukrainian", QStringLiteral("український"), vaWString},
        {"español", QStringLiteral("español"), vaUTF8String},
        {"française", QStringLiteral("française"), vaUTF8String},
        {"deutsch", QStringLiteral("deutsch"), vaString},
        {"empty", QString(), vaWString},
        {"one é: 2 bytes is not less than 2", QStringLiteral("é"), vaWString},
        {"CJK", QStringLiteral("日本"), vaWString},
        {"emoji surrogate pair", QStringLiteral("😀"), vaWString},
        {"mostly ASCII with one emoji", QStringLiteral("ab😀"), vaUTF8String},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StringValueType(c.Text), c.Tag) << c.Label;
}

TEST(StringTag, Encodings) {
    auto enc = [](const QString &s) {
        QByteArray out;
        TStreamWriter(out).WriteString(s);
        return out;
    };
    EXPECT_EQ(enc(QStringLiteral("1.2.3.4")), TBytes().String("1.2.3.4").Bytes());
    EXPECT_EQ(enc(QStringLiteral("русский")), TBytes().Wide(QStringLiteral("русский")).Bytes());
    // The encoding is a tag byte, a 32-bit little-endian length, then the data. Cyrillic gets tag
    // 0x12 and length 7, counted in UTF-16 units. español gets tag 0x14 and length 8, counted in
    // UTF-8 bytes, since ñ takes two.
    EXPECT_EQ(enc(QStringLiteral("русский")).left(5), QByteArray::fromHex("1207000000"));
    EXPECT_EQ(enc(QStringLiteral("español")), QByteArray::fromHex("1408000000") + QStringLiteral("español").toUtf8());
    EXPECT_EQ(enc(QString()), QByteArray::fromHex("1200000000"));
    const QString s300(300, u'x');
    // 300 characters pass the short form's 255, so the long-string tag 12 comes with a 32-bit
    // length and the Latin-1 bytes.
    EXPECT_EQ(enc(s300), TBytes().Byte(12).Le32(300).Raw(s300.toLatin1()).Bytes());
}

TEST(Writer, IntegersTakeTheSmallestTag) {
    auto enc = [](qint32 v) {
        QByteArray out;
        TStreamWriter(out).WriteInteger(v);
        return out.toHex(' ');
    };
    EXPECT_EQ(enc(0), "02 00");
    EXPECT_EQ(enc(-128), "02 80");
    EXPECT_EQ(enc(127), "02 7f");
    EXPECT_EQ(enc(128), "03 80 00");
    EXPECT_EQ(enc(-129), "03 7f ff");
    // Each value takes the narrowest signed width that holds it, little-endian: tag 2 for one
    // byte, 3 for two, 4 for four. For example, 8080 = 0x1F90 becomes 03 90 1f, and -129 = 0xFF7F
    // becomes 03 7f ff.
    EXPECT_EQ(enc(8080), "03 90 1f");
    EXPECT_EQ(enc(32767), "03 ff 7f");
    EXPECT_EQ(enc(-32768), "03 00 80");
    EXPECT_EQ(enc(32768), "04 00 80 00 00");
    EXPECT_EQ(enc(-32769), "04 ff 7f ff ff");
    EXPECT_EQ(enc(std::numeric_limits<qint32>::min()), "04 00 00 00 80");
}

TEST(Writer, NamesLongerThan255BytesAreRefused) {
    QByteArray out;
    // The truncated-name case below shows a name stored as one length byte followed by its
    // characters, so a 256-byte name cannot be written.
    EXPECT_THROW(TStreamWriter(out).WritePropName(QByteArray(256, 'n')), EWriteError);
}

TEST(Reader, ReadsEveryStringTag) {
    const QString texts[] = {QStringLiteral("plain"), QStringLiteral("русский"), QStringLiteral("español"),
                             QString(300, u'z'), QString()};
    // The five texts take the plain, wide, UTF-8 and long-string tags, plus the empty string.
    // AtEnd confirms each read consumes exactly what was written.
    for (const QString &t : texts) {
        QByteArray b;
        TStreamWriter(b).WriteString(t);
        TStreamReader r(b);
        const quint8 tag = r.ReadValueType("a value");
        EXPECT_EQ(r.ReadStringData(tag), t);
        EXPECT_TRUE(r.AtEnd());
    }
}

TEST(Reader, AbsurdLengthsFailWithoutAllocating) {
    // A wide string claiming 2^31-1 code units, a long string claiming 4 GB: errors, not allocations.
    for (const char *hex : {"12ffffff7f4142", "0cffffffff41", "14ffffffff", "0605abc"}) {
        const QByteArray b = QByteArray::fromHex(hex);
        TStreamReader r(b);
        const quint8 tag = r.ReadValueType("a value");
        EXPECT_THROW(r.ReadStringData(tag), EReadError) << hex;
    }
}

// ---------------------------------------------------------------------------------------------
// The meta-object-driven writer

// clang-format off (the bytes stay laid out record by record)
TEST(Component, WritesPublishedPropertiesInDeclarationOrder) {
    // A fresh root holds only defaults, so the stream shows which default values the writer still
    // emits.
    TTestRoot root;
    const QByteArray want = TBytes()
                                .Header("TTestRoot")
                                .Name("BaseValue")
                                .Int8(1) // base class first
                                .Name("Flag")
                                .True()
                                .Name("Number")
                                .Int8(0) // integers always
                                // Real 0 and Text empty are not written
                                .Name("Mode")
                                .Ident("tmSecond")
                                .Name("Items.Unique")
                                .False()
                                .Name("Items")
                                .Byte(14)
                                .End()
                                // Lines.Strings: no lines, no record
                                .Name("Sub.Text")
                                .String("sub")
                                // Sub.Number 0, Computed read-only, Hidden not stored: none
                                .End()
                                .End();
    // Comparing hex dumps makes a failure show the differing bytes.
    EXPECT_EQ(WriteComponent(root).toHex(' '), want.toHex(' '));
}
// clang-format on

TTestRoot &Fill(TTestRoot &Root) {
    // Each value picks a different encoding. -300 needs 16 bits, 100000 needs 32, español goes to
    // UTF-8, русский to a wide string, and the empty line to an empty wide string. Hidden is not
    // stored and must never reach the stream.
    Root.SetBaseValue(-300);
    Root.SetFlag(false);
    Root.SetNumber(100000);
    Root.SetReal(0.1);
    Root.SetText(QStringLiteral("español"));
    Root.SetMode(TTestRoot::tmThird);
    Root.Items()->SetUnique(true);
    TTestItem *a = Root.Items()->Add();
    a->SetName(QStringLiteral("first"));
    a->SetValue(2.75);
    a->SetKind(TTestItem::tkTwo);
    a->SetCount(7);
    a->SetFlag(true);
    TTestItem *b = Root.Items()->Add();
    b->SetName(QStringLiteral("русский"));
    b->SetValue(0); // zero: not written, comes back as the item default -1
    Root.Lines()->Add(QStringLiteral("1.2.3.4:80=45000.5"));
    Root.Lines()->Add(QString());
    Root.Lines()->Add(QStringLiteral("ünïcode"));
    Root.Sub()->SetText(QString());
    Root.Sub()->SetNumber(-1);
    Root.SetHidden(QStringLiteral("never written"));
    return Root;
}

// clang-format off (the bytes stay laid out record by record)
TEST(Component, WritesCollectionsListsAndSubObjects) {
    TTestRoot root;
    Fill(root);
    // Item b's zero Value is left out, but its Kind, Count and Flag appear with their zero values.
    // Sub.Number -1 uses the same extended bytes as the -1.0 example, and the empty Sub.Text is
    // omitted.
    const QByteArray want = TBytes()
                                .Header("TTestRoot")
                                .Name("BaseValue")
                                .Int16(-300)
                                .Name("Flag")
                                .False()
                                .Name("Number")
                                .Int32(100000)
                                .Name("Real")
                                .Ext("00d0cccccccccccc fb3f")
                                .Name("Text")
                                .Utf8(QStringLiteral("español"))
                                .Name("Mode")
                                .Ident("tmThird")
                                .Name("Items.Unique")
                                .True()
                                .Name("Items")
                                .Byte(14)
                                .Byte(1)
                                .Name("Name")
                                .String("first")
                                .Name("Value")
                                .Ext("00000000000000b0 0040")
                                .Name("Kind")
                                .Ident("tkTwo")
                                .Name("Count")
                                .Int8(7)
                                .Name("Flag")
                                .True()
                                .End()
                                .Byte(1)
                                .Name("Name")
                                .Wide(QStringLiteral("русский"))
                                .Name("Kind")
                                .Ident("tkNone")
                                .Name("Count")
                                .Int8(0)
                                .Name("Flag")
                                .False()
                                .End()
                                .End()
                                .Name("Lines.Strings")
                                .Byte(1)
                                .String("1.2.3.4:80=45000.5")
                                .Wide(QString())
                                .Utf8(QStringLiteral("ünïcode"))
                                .End()
                                .Name("Sub.Number")
                                .Ext("0000000000000080 ffbf")
                                .End()
                                .End();
    EXPECT_EQ(WriteComponent(root).toHex(' '), want.toHex(' '));
}
// clang-format on

void ExpectSame(const TTestRoot &A, const TTestRoot &B) {
    EXPECT_EQ(A.BaseValue(), B.BaseValue());
    EXPECT_EQ(A.Flag(), B.Flag());
    EXPECT_EQ(A.Number(), B.Number());
    EXPECT_EQ(A.Real(), B.Real());
    EXPECT_EQ(A.Text(), B.Text());
    EXPECT_EQ(A.Mode(), B.Mode());
    EXPECT_EQ(A.Items()->Unique(), B.Items()->Unique());
    ASSERT_EQ(A.Items()->Count(), B.Items()->Count());
    for (int i = 0; i < A.Items()->Count(); ++i) {
        EXPECT_EQ(A.Items()->Items(i)->Name(), B.Items()->Items(i)->Name());
        EXPECT_EQ(A.Items()->Items(i)->Value(), B.Items()->Items(i)->Value());
        EXPECT_EQ(A.Items()->Items(i)->Kind(), B.Items()->Items(i)->Kind());
        EXPECT_EQ(A.Items()->Items(i)->Count(), B.Items()->Items(i)->Count());
        EXPECT_EQ(A.Items()->Items(i)->Flag(), B.Items()->Items(i)->Flag());
    }
    EXPECT_EQ(A.Lines()->Strings(), B.Lines()->Strings());
    EXPECT_EQ(A.Sub()->Text(), B.Sub()->Text());
    EXPECT_EQ(A.Sub()->Number(), B.Sub()->Number());
}

TEST(Component, RoundTrip) {
    TTestRoot written;
    Fill(written);
    TTestRoot read;
    ReadComponent(WriteComponent(written), read);
    // What the stream does not carry: a zero float comes back as the item default, an empty text
    // keeps the reader's current value, a non-stored property is not touched.
    written.Items()->Items(1)->SetValue(-1);
    written.Sub()->SetText(QStringLiteral("sub"));
    ExpectSame(written, read);
    EXPECT_EQ(read.Hidden(), QString());
}

// clang-format off (the bytes stay laid out record by record)
TEST(Component, ReaderAcceptsEveryTagOfAKind) {
    TTestRoot root;
    const QByteArray s = TBytes()
                             .Header("Anything") // class and object names are read and ignored
                             .Name("Number")
                             .Int32(5) // small value in a 32-bit tag
                             .Name("BaseValue")
                             .Int16(7) // order does not matter
                             .Name("Real")
                             .Int8(-3) // float from an integer tag
                             .Name("Text")
                             .Byte(12)
                             .Le32(3)
                             .Raw("abc") // long string tag for a short text
                             .Name("Sub.Text")
                             .Wide(QStringLiteral("wide"))
                             .Name("Sub.Number")
                             .Int32(70000)
                             .Name("Lines.Strings")
                             .Byte(1)
                             .Byte(12)
                             .Le32(1)
                             .Raw("x")
                             .Utf8(QStringLiteral("y"))
                             .End()
                             .End()
                             .End();
    ReadComponent(s, root);
    EXPECT_EQ(root.Number(), 5);
    EXPECT_EQ(root.BaseValue(), 7);
    EXPECT_EQ(root.Real(), -3.0);
    EXPECT_EQ(root.Text(), QStringLiteral("abc"));
    EXPECT_EQ(root.Sub()->Text(), QStringLiteral("wide"));
    EXPECT_EQ(root.Sub()->Number(), 70000.0);
    EXPECT_EQ(root.Lines()->Strings(), QStringList({QStringLiteral("x"), QStringLiteral("y")}));
}
// clang-format on

// clang-format off (the bytes stay laid out record by record)
TEST(Component, CollectionItemsMaySitAfterAnIndex) {
    TTestRoot root;
    const QByteArray s = TBytes()
                             .Header("TTestRoot")
                             .Name("Items")
                             .Byte(14)
                             .Int8(0)
                             .Byte(1)
                             .Name("Name")
                             .String("a")
                             .End()
                             .Int16(1000)
                             .Byte(1)
                             .Name("Name")
                             .String("b")
                             .End()
                             .Byte(1)
                             .End() // an item with no property: all defaults
                             .End()
                             .End()
                             .End();
    // The Int8(0) and Int16(1000) before an item's list begin are read as indexes and skipped.
    // Items are appended in stream order, so the one after 1000 is still the second. The empty
    // third item keeps the item default Value of -1.
    ReadComponent(s, root);
    ASSERT_EQ(root.Items()->Count(), 3);
    EXPECT_EQ(root.Items()->Items(0)->Name(), QStringLiteral("a"));
    EXPECT_EQ(root.Items()->Items(1)->Name(), QStringLiteral("b"));
    EXPECT_EQ(root.Items()->Items(2)->Value(), -1.0);
}
// clang-format on

// clang-format off (the bytes stay laid out record by record)
TEST(Component, EmptyCollectionValueLeavesTheList) {
    TTestRoot root;
    root.Items()->Add()->SetName(QStringLiteral("kept"));
    // A collection value with no items leaves the existing records alone.
    ReadComponent(TBytes().Header("TTestRoot").Name("Items").Byte(14).End().End().End(), root);
    ASSERT_EQ(root.Items()->Count(), 1);
    EXPECT_EQ(root.Items()->Items(0)->Name(), QStringLiteral("kept"));
    // One with items replaces the records.
    ReadComponent(
        TBytes().Header("TTestRoot").Name("Items").Byte(14).Byte(1).Name("Name").String("new").End().End().End().End(),
        root);
    ASSERT_EQ(root.Items()->Count(), 1);
    EXPECT_EQ(root.Items()->Items(0)->Name(), QStringLiteral("new"));
}
// clang-format on

// clang-format off (the bytes stay laid out record by record)
TEST(Component, StringListValueReplacesTheLines) {
    TTestRoot root;
    root.Lines()->Add(QStringLiteral("old"));
    // A list value with two lines replaces the existing line, so "old" is gone.
    ReadComponent(
        TBytes().Header("TTestRoot").Name("Lines.Strings").Byte(1).String("n1").String("n2").End().End().End(), root);
    EXPECT_EQ(root.Lines()->Strings(), QStringList({QStringLiteral("n1"), QStringLiteral("n2")}));
}
// clang-format on

struct TBadCase {
    const char *Label;
    QByteArray Stream;
    const char *Reason; // a piece of the message
};

// clang-format off (the bytes stay laid out record by record)
TEST(Component, BadStreamsRaiseClearErrors) {
    const QByteArray head = TBytes().Header("TTestRoot");
    // Each stream must raise EReadError, and the message must hold the listed piece and a byte
    // position. head is a valid header, so each fault sits at the named spot.
    const TBadCase cases[] = {
        {"empty", QByteArray(), "no signature"},
        {"no signature", QByteArray("TPF1") + QByteArray(20, '\0'), "no signature \"TPF0\""},
        {"unknown property", TBytes().Raw(head).Name("Nope").True().End().End(), "unknown property 'Nope'"},
        {"unknown dotted", TBytes().Raw(head).Name("Sub.Nope").True().End().End(), "unknown property 'Sub.Nope'"},
        {"dotted through a scalar", TBytes().Raw(head).Name("Number.X").True().End().End(),
         "unknown property 'Number.X'"},
        {"objectName is not published here", TBytes().Raw(head).Name("objectName").String("x").End().End(),
         "unknown property 'objectName'"},
        {"Boolean from a text", TBytes().Raw(head).Name("Flag").String("true").End().End(),
         "property 'Flag' wants a Boolean"},
        {"integer from a float", TBytes().Raw(head).Name("Number").Ext("00000000000000800040").End().End(),
         "property 'Number' wants an integer"},
        {"text from an integer", TBytes().Raw(head).Name("Text").Int8(1).End().End(), "property 'Text' wants a text"},
        {"enum from a text", TBytes().Raw(head).Name("Mode").String("tmFirst").End().End(),
         "property 'Mode' wants an identifier"},
        {"unknown enum name", TBytes().Raw(head).Name("Mode").Ident("tmFourth").End().End(),
         "'tmFourth' is not a value of TTestMode"},
        {"collection from a list", TBytes().Raw(head).Name("Items").Byte(1).End().End().End(),
         "property 'Items' wants a collection"},
        {"object with a value", TBytes().Raw(head).Name("Sub").String("x").End().End(), "'Sub' is an object"},
        {"item without list begin", TBytes().Raw(head).Name("Items").Byte(14).String("x").End().End().End(),
         "where an item (tag 1) belongs"},
        {"unknown item property",
         TBytes().Raw(head).Name("Items").Byte(14).Byte(1).Name("Zip").True().End().End().End().End(),
         "unknown property 'Zip' in an item of 'Items'"},
        {"read-only item property",
         TBytes().Raw(head).Name("Items").Byte(14).Byte(1).Name("Derived").String("x").End().End().End().End(),
         "cannot be set"},
        {"read-only property", TBytes().Raw(head).Name("Computed").String("x").End().End(), "cannot be set"},
        {"line of a list not a text", TBytes().Raw(head).Name("Lines.Strings").Byte(1).Int8(3).End().End().End(),
         "as a line"},
        {"unknown tag", TBytes().Raw(head).Name("Flag").Byte(99).End().End(), "tag 99 (unknown tag)"},
        {"truncated in a name",
         head + QByteArray("\x07"
                           "Ena",
                           4),
         "ends too early (truncated)"},
        {"truncated before a value", TBytes().Raw(head).Name("Flag"), "ends too early (truncated)"},
        {"truncated in a float", TBytes().Raw(head).Name("Real").Byte(5).Hex("0000"), "ends too early (truncated)"},
        {"truncated before the end marks", TBytes().Raw(head).Name("Flag").True(), "ends too early (truncated)"},
        {"missing end of child objects", TBytes().Raw(head).End(), "ends too early (truncated)"},
        {"child objects", TBytes().Raw(head).End().Name("TChild").End(), "child objects are not supported"},
    };
    for (const auto &c : cases) {
        TTestRoot root;
        try {
            ReadComponent(c.Stream, root);
            ADD_FAILURE() << c.Label << ": no error";
        } catch (const EReadError &e) {
            EXPECT_TRUE(e.Message().contains(QLatin1String(c.Reason))) << c.Label << ": " << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(QLatin1String("(at byte "))) << c.Label;
        }
    }
}
// clang-format on

TEST(Component, ValuesBeforeAFaultStaySetInTheRawReader) {
    // ReadComponent itself is the plain reader; all-or-nothing is TSaveLoadComponent's business.
    TTestRoot root;
    EXPECT_THROW(ReadComponent(TBytes().Header("TTestRoot").Name("Number").Int8(42).Name("Bad").True(), root),
                 EReadError);
    // 42 was assigned before the unknown property stopped the read, and it stays in place.
    EXPECT_EQ(root.Number(), 42);
}

TEST(Component, MutatedStreamsNeverCrash) {
    TTestRoot src;
    Fill(src);
    const QByteArray good = WriteComponent(src);
    QRandomGenerator rng(99);
    // Makes 20000 variants of a valid stream, each with one to four edits: overwrite a byte,
    // truncate, insert a byte, or remove up to eight bytes. Only EReadError is caught, so any
    // other exception fails the test and a crash stops it.
    for (int i = 0; i < 20000; ++i) {
        QByteArray b = good;
        const int edits = 1 + static_cast<int>(rng.bounded(4));
        for (int e = 0; e < edits; ++e) {
            const auto at = static_cast<qsizetype>(rng.bounded(static_cast<quint32>(b.size())));
            switch (rng.bounded(4)) {
            case 0:
                b[at] = static_cast<char>(rng.bounded(256));
                break;
            case 1:
                b.truncate(at);
                break;
            case 2:
                b.insert(at, static_cast<char>(rng.bounded(256)));
                break;
            default:
                b.remove(at, 1 + static_cast<qsizetype>(rng.bounded(8)));
                break;
            }
            // Edits stop once the buffer is empty, since no position is left to pick.
            if (b.isEmpty())
                break;
        }
        TTestRoot root;
        try {
            ReadComponent(b, root);
        } catch (const EReadError &) {
        }
    }
}

TEST(Component, CopyPublishedProperties) {
    TTestRoot a;
    Fill(a);
    TTestRoot b;
    // A line the copy must replace, not keep.
    b.Lines()->Add(QStringLiteral("replaced"));
    TTestCollection *items = b.Items();
    CopyPublishedProperties(a, b);
    EXPECT_EQ(b.Items(), items); // the owned objects stay
    ExpectSame(a, b);
    TTestSub other;
    // Copying between objects of different classes raises EAssignError.
    EXPECT_THROW(CopyPublishedProperties(a, other), EAssignError);
}

} // namespace
