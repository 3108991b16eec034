#pragma once
// zlib in one place: the zlib stream (RFC 1950) of the configuration file and of the list service's
// replies, and the gzip bodies (RFC 1952) of web replies. Every inflate takes the caller's cap on
// the inflated size, so a few hostile bytes can never claim unbounded memory.

#include "platform/SysUtils.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

/// Data that cannot be packed or unpacked. Message() is the whole sentence ("the compressed data is
/// damaged (incorrect data check)"); Reason() zlib's own short word for it, or "truncated data".
class ECompressionError : public Exception {
public:
    ECompressionError(const QString &Msg, const QString &Reason = QString(), bool NotZlib = false)
        : Exception(Msg), FReason(Reason), FNotZlib(NotZlib) {}
    const QString &Reason() const { return FReason; }
    /// The bytes do not even start a zlib stream (empty, or a wrong header).
    bool NotZlib() const { return FNotZlib; }

private:
    QString FReason;
    bool FNotZlib;
};

/// zlib format (RFC 1950) at Level; level 9 starts with 78 DA. Up to 1 MiB: zlib's one-shot compress2;
/// more: deflated in fixed 1 MiB slices on all cores and joined into one stream (same bytes whatever the
/// number of threads).
QByteArray ZCompress(QByteArrayView Data, int Level = 9);

/// Whether Bytes start with a zlib header: method 8, window at most 32 KB, no preset dictionary,
/// header checksum.
bool LooksLikeZlib(QByteArrayView Bytes);

/// Inflates a whole zlib stream. Raises ECompressionError when the bytes are not zlib, damaged, end
/// early, or inflate to more than MaxSize bytes. Bytes after the stream's end are ignored.
QByteArray ZInflate(QByteArrayView Data, qsizetype MaxSize);

/// Inflates a gzip body as far as it goes: a damaged or cut stream yields what could be inflated
/// before the damage, and no more than MaxSize bytes come out in any case.
QByteArray GunzipBody(QByteArrayView Body, qsizetype MaxSize);
