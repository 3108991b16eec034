/*
 * Produces and reads zlib data: ZCompress writes RFC 1950 streams, LooksLikeZlib checks a header,
 * ZInflate inflates a whole stream under a size cap, and GunzipBody inflates gzip as far as it
 * gets. Input up to 1 MiB goes straight to compress2. Larger input is cut into fixed slices that
 * worker threads take in turn; DeflateSlice deflates each one raw, and ZCompress joins the pieces
 * behind one header and one combined Adler-32. Both inflaters keep the zlib state local and end it
 * on every exit.
 */
#include "platform/Compression.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

/// One slice of a parallel deflate: raw deflate of Data[Begin, End) primed with the 32 KB before it,
/// ending on a byte boundary (sync flush) or, for the last slice, with the final block.
QByteArray DeflateSlice(QByteArrayView Data, qsizetype Begin, qsizetype End, int Level, bool Last) {
    // A negative window size gives raw deflate with no header or trailer, so ZCompress writes a
    // single header and checksum around all the slices.
    z_stream s{};
    if (deflateInit2(&s, Level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw ECompressionError(QStringLiteral("zlib cannot start compressing"));
    // Runs deflateEnd on every way out of the function, thrown errors included.
    struct TEnd {
        z_stream *S;
        ~TEnd() { deflateEnd(S); }
    } end{&s};
    if (Begin > 0) {
        // The slice that starts at 1 MiB is primed with the bytes from 1 MiB less 32 KB up to 1
        // MiB, so its matches can reach back across the cut just as they would in a single pass.
        const qsizetype dict = std::min<qsizetype>(Begin, 32768);
        deflateSetDictionary(&s, reinterpret_cast<const Bytef *>(Data.data() + Begin - dict), static_cast<uInt>(dict));
    }
    QByteArray out(static_cast<qsizetype>(deflateBound(&s, static_cast<uLong>(End - Begin))) + 16, Qt::Uninitialized);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Data.data() + Begin));
    s.avail_in = static_cast<uInt>(End - Begin);
    qsizetype used = 0;
    for (;;) {
        // A full buffer is doubled before deflate is called again.
        if (used == out.size())
            out.resize(out.size() * 2);
        s.next_out = reinterpret_cast<Bytef *>(out.data() + used);
        s.avail_out = static_cast<uInt>(out.size() - used);
        // A sync flush ends a middle slice on a byte boundary without a final block, so the next
        // slice's raw data can follow it directly and the joined bytes stay one deflate stream;
        // only the last slice finishes it.
        const int rc = deflate(&s, Last ? Z_FINISH : Z_SYNC_FLUSH);
        used = out.size() - s.avail_out;
        // A middle slice is complete once all its input is consumed and the flush left output room
        // over; the last one is complete only at Z_STREAM_END.
        if (rc == Z_STREAM_END || (!Last && rc == Z_OK && s.avail_in == 0 && s.avail_out > 0))
            break;
        // Z_BUF_ERROR means no progress was possible for want of room, which the loop handles by
        // growing the buffer.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw ECompressionError(QStringLiteral("zlib compression failed (%1)").arg(rc));
    }
    out.truncate(used);
    return out;
}

} // namespace

QByteArray ZCompress(QByteArrayView Data, int Level) {
    // Up to one slice: zlib's own one-shot compression. Larger data is deflated in slices of 1 MiB on
    // all cores, each slice primed with the 32 KB before it, and joined into one zlib stream (the way
    // pigz does it): the same format and level, about the same size, and the same bytes whatever the
    // number of threads, since the slices are fixed.
    constexpr qsizetype kSlice = qsizetype(1) << 20;
    // compress2 writes the zlib header and trailer itself.
    if (Data.size() <= kSlice) {
        uLongf len = compressBound(static_cast<uLong>(Data.size()));
        QByteArray out(static_cast<qsizetype>(len), Qt::Uninitialized);
        const int rc = compress2(reinterpret_cast<Bytef *>(out.data()), &len,
                                 reinterpret_cast<const Bytef *>(Data.data()), static_cast<uLong>(Data.size()), Level);
        if (rc != Z_OK)
            throw ECompressionError(QStringLiteral("zlib compression failed (%1)").arg(QLatin1String(zError(rc))));
        out.truncate(static_cast<qsizetype>(len));
        return out;
    }
    // Rounds up, so 2.5 MiB gives 3 slices, the last one of 0.5 MiB.
    const int slices = static_cast<int>((Data.size() + kSlice - 1) / kSlice);
    std::vector<QByteArray> parts(static_cast<size_t>(slices));
    std::vector<uLong> sums(static_cast<size_t>(slices));
    std::atomic<int> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    // Each worker takes the next index from the atomic counter and writes only its own entries of
    // parts and sums. After a failure the counter is set to the slice count, so no worker starts
    // another slice, and the exception is rethrown once all threads have been joined.
    auto work = [&] {
        for (int i = next++; i < slices; i = next++) {
            const qsizetype begin = i * kSlice;
            const qsizetype end = std::min<qsizetype>(begin + kSlice, Data.size());
            try {
                parts[static_cast<size_t>(i)] = DeflateSlice(Data, begin, end, Level, i + 1 == slices);
                sums[static_cast<size_t>(i)] =
                    adler32(1, reinterpret_cast<const Bytef *>(Data.data() + begin), static_cast<uInt>(end - begin));
            } catch (...) {
                std::lock_guard<std::mutex> g(failureLock);
                failure = std::current_exception();
                next = slices;
            }
        }
    };
    // hardware_concurrency may report 0, which is raised to 1; there are never more threads than
    // slices or 8. With 3 slices on 16 cores this gives 3.
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::min(slices, 8));
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    // The calling thread counts as one of the workers, so only threads minus one helpers are
    // started.
    work();
    for (auto &h : helpers)
        h.join();
    if (failure)
        std::rethrow_exception(failure);

    // The zlib header as zlib writes it: deflate with a 32 KB window, the level's FLEVEL, no dictionary.
    const int flevel = Level < 0 ? 2 : Level < 2 ? 0 : Level < 6 ? 1 : Level == 6 ? 2 : 3;
    // For level 9, FLEVEL is 3 and flg starts at 192; 0x78 * 256 + 192 = 30912, which leaves 5
    // when divided by 31, so flg becomes 218 (0xDA).
    const int cmf = 0x78;
    int flg = flevel << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    // 2 header bytes and 4 Adler-32 bytes.
    qsizetype total = 6;
    for (const QByteArray &p : parts)
        total += p.size();
    QByteArray out;
    out.reserve(total);
    out.append(static_cast<char>(cmf));
    out.append(static_cast<char>(flg));
    // Combining needs the length of each later slice: 1 MiB for every slice except the last, which
    // gets the remainder.
    uLong sum = sums[0];
    for (int i = 0; i < slices; ++i) {
        out.append(parts[static_cast<size_t>(i)]);
        if (i > 0) {
            const qsizetype len = std::min<qsizetype>(kSlice, Data.size() - i * kSlice);
            sum = adler32_combine(sum, sums[static_cast<size_t>(i)], static_cast<z_off_t>(len));
        }
    }
    // The zlib trailer stores Adler-32 most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(static_cast<char>((sum >> shift) & 0xFF));
    return out;
}


// 0x78 0xDA passes: method 8, CINFO 7, FDICT clear, and 0x78DA = 30938 = 31 * 998.
bool LooksLikeZlib(QByteArrayView Bytes) {
    if (Bytes.size() < 2)
        return false;
    const auto cmf = static_cast<uint8_t>(Bytes[0]);
    const auto flg = static_cast<uint8_t>(Bytes[1]);
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && ((cmf << 8) | flg) % 31 == 0;
}

QByteArray ZInflate(QByteArrayView Data, qsizetype MaxSize) {
    if (Data.isEmpty())
        throw ECompressionError(QStringLiteral("not a zlib stream (the file is empty)"), QStringLiteral("empty"), true);
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        throw ECompressionError(QStringLiteral("zlib cannot start inflating"));
    struct TEnd {
        z_stream *S;
        ~TEnd() { inflateEnd(S); }
    } end{&s};

    // One byte more than allowed, so content of exactly MaxSize bytes still ends inside the buffer.
    const qsizetype limit = MaxSize + 1;
    QByteArray out;
    // Starts at eight times the input but at least 64 KB, never above limit: 10 KB of input gives
    // 80 KB.
    qsizetype cap = std::min<qsizetype>(limit, std::max<qsizetype>(64 * 1024, Data.size() * 8));
    out.resize(cap);
    qsizetype inPos = 0;
    qsizetype outPos = 0;
    for (;;) {
        // avail_in and avail_out are uInt, so each call is given at most 1 GiB on either side.
        const qsizetype inChunk = std::min<qsizetype>(Data.size() - inPos, 1 << 30);
        s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Data.data() + inPos));
        s.avail_in = static_cast<uInt>(inChunk);
        const qsizetype outChunk = std::min<qsizetype>(cap - outPos, 1 << 30);
        s.next_out = reinterpret_cast<Bytef *>(out.data() + outPos);
        s.avail_out = static_cast<uInt>(outChunk);
        const int rc = inflate(&s, Z_NO_FLUSH);
        inPos += inChunk - s.avail_in;
        outPos += outChunk - s.avail_out;
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR) {
            const QString why = QLatin1String(s.msg ? s.msg : "bad data");
            // Failing before any output, with at most the two header bytes read, means the header
            // itself was rejected.
            if (s.total_out == 0 && s.total_in <= 2)
                throw ECompressionError(QStringLiteral("not a zlib stream (%1)").arg(why), why, true);
            throw ECompressionError(QStringLiteral("the compressed data is damaged (%1)").arg(why), why);
        }
        if (rc == Z_MEM_ERROR)
            throw ECompressionError(QStringLiteral("not enough memory to inflate the data"));
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw ECompressionError(QStringLiteral("zlib error %1").arg(rc));
        // With MaxSize 100000, limit is 100001: 65536 doubles only to 100001, and filling that
        // raises the size error.
        if (outPos == cap) {
            if (cap >= limit)
                throw ECompressionError(QStringLiteral("the inflated content is larger than %1 bytes").arg(MaxSize));
            cap = cap > limit / 2 ? limit : cap * 2;
            out.resize(cap);
        } else if (inPos == Data.size()) {
            throw ECompressionError(QStringLiteral("the compressed data ends too early (truncated)"),
                                   QStringLiteral("truncated data"));
        }
    }
    out.truncate(outPos);
    return out;
}

QByteArray GunzipBody(QByteArrayView Body, qsizetype MaxSize) {
    // 16 + MAX_WBITS makes inflate expect a gzip header and trailer; a failed start returns an
    // empty array.
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return QByteArray();
    QByteArray out;
    char buf[32768];
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Body.data()));
    // Input past 1 GiB is never given to inflate.
    zs.avail_in = static_cast<uInt>(std::min<qsizetype>(Body.size(), qsizetype(1) << 30));
    int rc;
    // The loop goes on while inflate returns Z_OK, the cap is not reached, and there is input left
    // or a full buffer shows more output may be waiting.
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Copies only as much as still fits under MaxSize.
        out.append(buf, std::min<qsizetype>(qsizetype(sizeof buf - zs.avail_out), MaxSize - out.size()));
    } while (rc == Z_OK && out.size() < MaxSize && (zs.avail_in > 0 || zs.avail_out == 0));
    inflateEnd(&zs);
    return out; // a damaged stream leaves what came before the damage
}
