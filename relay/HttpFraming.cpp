/*
 * Parses HTTP/1.x heads and follows message bodies, working on bytes alone. ReadRequestHead and
 * ReadResponseHead find the blank line that ends a head and check its start line. They split the
 * header lines with ReadFields, then settle the destination through SplitAuthority and the body
 * framing through Framing and ClosesConnection. The resulting TBodyKind and length go to
 * TBodyScanner: Start must come before Feed, and Feed then says, piece by piece, how many arriving
 * bytes belong to the body. RelayAnswer builds the relay's own answers, and RemoveHeaderLines
 * strips named fields from a head.
 */
#include "relay/HttpFraming.h"

#include <QList>

namespace {

// Letters, digits and the fifteen listed symbols form a token. Everything else is refused,
// including space, tab, colon and every byte above 127 (negative as a signed char).
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

// An empty text is no token, so an empty method or field name fails.
bool IsToken(QByteArrayView Text) {
    if (Text.isEmpty())
        return false;
    for (char c : Text)
        if (!IsTokenChar(c))
            return false;
    return true;
}

// Only spaces and tabs are stripped. CR and LF stay, so ReadFields can still catch them inside a
// value. An all-blank text gives an empty view.
QByteArrayView Trim(QByteArrayView Text) {
    qsizetype b = 0, e = Text.size();
    while (b < e && (Text[b] == ' ' || Text[b] == '\t'))
        ++b;
    while (e > b && (Text[e - 1] == ' ' || Text[e - 1] == '\t'))
        --e;
    return Text.sliced(b, e - b);
}

bool EqualsNoCase(QByteArrayView A, QByteArrayView B) {
    return A.compare(B, Qt::CaseInsensitive) == 0;
}

// A list value ("a, b ,c") split at its commas, each item trimmed; empty items are dropped.
QList<QByteArrayView> ListItems(QByteArrayView Value) {
    QList<QByteArrayView> items;
    qsizetype start = 0;
    // The loop runs up to i == size, so the text after the last comma is taken too. For example,
    // "a, ,b," yields a and b, because the blank item and the trailing one trim to empty and are
    // dropped.
    for (qsizetype i = 0; i <= Value.size(); ++i)
        if (i == Value.size() || Value[i] == ',') {
            const QByteArrayView item = Trim(Value.sliced(start, i - start));
            if (!item.isEmpty())
                items.append(item);
            start = i + 1;
        }
    return items;
}

// Digits only, and small enough to count bytes with.
bool ParseLength(QByteArrayView Text, qint64 &Value) {
    // At most 18 digits keeps Value below 10^18, so Value * 10 cannot overflow qint64. Leading
    // zeros count toward the 18. Value may already be changed when false is returned.
    if (Text.isEmpty() || Text.size() > 18)
        return false;
    Value = 0;
    for (char c : Text) {
        if (c < '0' || c > '9')
            return false;
        Value = Value * 10 + (c - '0');
    }
    return true;
}

// Where the head ends (the index just past its blank line), or -1.
qsizetype HeadEnd(QByteArrayView Buffer) {
    // For "GET / HTTP/1.1\r\n\r\n" the match is at 14, so 18 is returned: the whole head with its
    // blank line.
    const qsizetype at = Buffer.indexOf(QByteArrayView("\r\n\r\n"));
    return at < 0 ? -1 : at + 4;
}

// The header lines of a head (after its first line), as name and value; false for a line that is
// no field (no colon, blanks before the colon, a folded continuation line).
struct TField {
    // Both are views into the caller's head buffer, valid only while that buffer lives unchanged.
    QByteArrayView Name;
    QByteArrayView Value;
};

bool ReadFields(QByteArrayView Lines, QList<TField> &Fields) {
    qsizetype pos = 0;
    while (pos < Lines.size()) {
        // The last line has no CRLF of its own (callers cut the blank line off), so the end of
        // Lines closes it.
        qsizetype eol = Lines.indexOf(QByteArrayView("\r\n"), pos);
        if (eol < 0)
            eol = Lines.size();
        const QByteArrayView line = Lines.sliced(pos, eol - pos);
        pos = eol + 2;
        const qsizetype colon = line.indexOf(':');
        // colon <= 0 rejects a line without a colon or with an empty name. IsToken rejects blanks
        // before the colon and a folded line that starts with a space or tab.
        if (colon <= 0 || !IsToken(line.first(colon)))
            return false;
        const QByteArrayView value = Trim(line.sliced(colon + 1));
        // Lines are split only at CRLF pairs, so a lone CR or LF, or a NUL, can remain inside a
        // value; any of them fails the whole head.
        for (char c : value)
            if (c == '\r' || c == '\n' || c == '\0')
                return false;
        Fields.append(TField{line.first(colon), value});
    }
    return true;
}

// The body framing that Content-Length and Transfer-Encoding lines give a message. False when
// they conflict: both present, two different lengths, a length that is no number, a coding
// list whose last item is not chunked (only for requests, where that cannot be delimited), or
// chunked applied twice.
bool Framing(const QList<TField> &Fields, bool Request, TBodyKind &Kind, qint64 &Length, QByteArray *Why) {
    bool haveLength = false, haveCoding = false;
    qint64 length = 0;
    QList<QByteArrayView> codings;
    for (const TField &f : Fields) {
        if (EqualsNoCase(f.Name, "content-length")) {
            const QList<QByteArrayView> items = ListItems(f.Value);
            if (items.isEmpty()) {
                if (Why)
                    *Why = "an empty Content-Length";
                return false;
            }
            // Every item on every Content-Length line must agree. "5, 5" gives 5, while "5, 6" or
            // a second line saying 6 fails.
            for (QByteArrayView item : items) {
                qint64 v = 0;
                if (!ParseLength(item, v) || (haveLength && v != length)) {
                    if (Why)
                        *Why = "conflicting or invalid Content-Length";
                    return false;
                }
                length = v;
                haveLength = true;
            }
        } else if (EqualsNoCase(f.Name, "transfer-encoding")) {
            // An empty Transfer-Encoding still counts as present. It then conflicts with
            // Content-Length, and in a request it fails because codings is empty.
            haveCoding = true;
            codings += ListItems(f.Value);
        }
    }
    if (haveCoding) {
        if (haveLength) {
            if (Why)
                *Why = "both Content-Length and Transfer-Encoding";
            return false;
        }
        int chunked = 0;
        for (QByteArrayView c : codings)
            chunked += EqualsNoCase(c, "chunked");
        const bool lastChunked = !codings.isEmpty() && EqualsNoCase(codings.last(), "chunked");
        // "gzip, chunked" gives bkChunked, "chunked, gzip" and "chunked, chunked" fail, and "gzip"
        // alone gives bkClose in a response but fails in a request.
        if (chunked > 1 || (chunked == 1 && !lastChunked) || (Request && !lastChunked)) {
            if (Why)
                *Why = "a Transfer-Encoding that does not end in chunked";
            return false;
        }
        Kind = lastChunked ? TBodyKind::bkChunked : TBodyKind::bkClose;
        return true;
    }
    if (haveLength) {
        // A length of 0 is reported as bkNone, so the scanner is done at once.
        Kind = length > 0 ? TBodyKind::bkLength : TBodyKind::bkNone;
        Length = length;
        return true;
    }
    // With no framing line at all, a request has no body and a response runs until the sender
    // closes.
    Kind = Request ? TBodyKind::bkNone : TBodyKind::bkClose;
    return true;
}

// Whether the connection ends after this message: "close" among the Connection options, or an
// HTTP/1.0 message without "keep-alive" (browsers speak to proxies through Proxy-Connection).
bool ClosesConnection(const QList<TField> &Fields, bool Http10) {
    // Options from Connection and Proxy-Connection are pooled, and close wins over keep-alive.
    // HTTP/1.1 without either option stays open; HTTP/1.0 stays open only with keep-alive.
    bool close = false, keepAlive = false;
    for (const TField &f : Fields)
        if (EqualsNoCase(f.Name, "connection") || EqualsNoCase(f.Name, "proxy-connection"))
            for (QByteArrayView option : ListItems(f.Value)) {
                close = close || EqualsNoCase(option, "close");
                keepAlive = keepAlive || EqualsNoCase(option, "keep-alive");
            }
    return close || (Http10 && !keepAlive);
}

// The reason is set only when the caller asked for one, so each check is a single return.
THeadStatus Bad(QByteArray *Why, const char *Text) {
    if (Why)
        *Why = Text;
    return THeadStatus::hsBad;
}

} // namespace

// The method is kept as sent, so the comparison ignores case.
bool THttpRequestHead::IsConnect() const {
    return EqualsNoCase(Method, "CONNECT");
}

bool THttpRequestHead::IsHead() const {
    return EqualsNoCase(Method, "HEAD");
}

bool SplitAuthority(QByteArrayView Authority, QByteArray &Host, int &Port, int DefaultPort) {
    // Credentials in the address ("user:pass@host") are no part of where to connect.
    const qsizetype at = Authority.lastIndexOf('@');
    if (at >= 0)
        Authority = Authority.sliced(at + 1);
    QByteArrayView host = Authority, port;
    // Bracketed form: the host lies between '[' and the first ']' and must contain a colon.
    // "[::1]:8080" gives ::1 and 8080, while "[name]" fails. Anything after ']' must be ':' and a
    // port.
    if (Authority.startsWith('[')) {
        const qsizetype close = Authority.indexOf(']');
        if (close < 0)
            return false;
        host = Authority.sliced(1, close - 1);
        const QByteArrayView rest = Authority.sliced(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                return false;
            port = rest.sliced(1);
        }
        if (host.isEmpty() || host.indexOf(':') < 0)
            return false;
    } else {
        // Unbracketed: the first colon splits host from port, so "a:b:1" leaves "b:1" as the port,
        // which ParseLength refuses.
        const qsizetype colon = Authority.indexOf(':');
        if (colon >= 0) {
            host = Authority.first(colon);
            port = Authority.sliced(colon + 1);
        }
        if (host.isEmpty())
            return false;
    }
    // Control bytes, space, path, query and fragment marks, and stray brackets fail the host. A
    // colon is allowed only inside brackets. Bytes from 128 up pass.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 32 || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' ||
            (c == ':' && !Authority.startsWith('[')))
            return false;
    Port = DefaultPort;
    // "host:" enters this branch too, where ParseLength refuses the empty port. Port 0 and ports
    // above 65535 fail as well.
    if (!port.isEmpty() || Authority.endsWith(':')) {
        qint64 v = 0;
        if (!ParseLength(port, v) || v < 1 || v > 65535)
            return false;
        Port = static_cast<int>(v);
    }
    Host = host.toByteArray().toLower();
    return true;
}

THeadStatus ReadRequestHead(QByteArrayView Buffer, THttpRequestHead &Head, QByteArray *Why, qsizetype Limit) {
    // The blank line is sought only within Limit bytes. Without it the head is hsTooLarge once
    // Limit bytes have arrived, and hsIncomplete before that.
    const qsizetype end = HeadEnd(Buffer.first(qMin(Buffer.size(), Limit)));
    if (end < 0)
        return Buffer.size() >= Limit ? THeadStatus::hsTooLarge : THeadStatus::hsIncomplete;
    // Head is reset only once a whole head is here, so an incomplete read leaves the caller's Head
    // untouched.
    Head = THttpRequestHead();
    Head.Size = end;
    const QByteArrayView head = Buffer.first(end - 4);
    qsizetype eol = head.indexOf(QByteArrayView("\r\n"));
    if (eol < 0)
        eol = head.size();
    const QByteArrayView line = head.first(eol);
    const qsizetype sp1 = line.indexOf(' ');
    const qsizetype sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
    // Exactly two single spaces are required. sp2 <= sp1 + 1 rejects an empty target, as in "GET
    // / HTTP/1.1", and a third space rejects extra words.
    if (sp1 <= 0 || sp2 <= sp1 + 1 || line.indexOf(' ', sp2 + 1) >= 0)
        return Bad(Why, "a request line that is not \"METHOD target HTTP/1.x\"");
    Head.Method = line.first(sp1).toByteArray();
    Head.Target = line.sliced(sp1 + 1, sp2 - sp1 - 1).toByteArray();
    Head.Version = line.sliced(sp2 + 1).toByteArray();
    if (!IsToken(Head.Method) || (Head.Version != "HTTP/1.1" && Head.Version != "HTTP/1.0"))
        return Bad(Why, "a request line that is not \"METHOD target HTTP/1.x\"");
    // Bytes below 33 and DEL are refused in the target; bytes from 128 up pass.
    for (char c : Head.Target)
        if (static_cast<unsigned char>(c) < 33 || c == 127)
            return Bad(Why, "a control character in the request target");

    QList<TField> fields;
    // With no header lines, eol equals head.size(), so slicing at eol + 2 would overrun; an empty
    // view is read instead.
    if (!ReadFields(eol + 2 <= head.size() ? head.sliced(eol + 2) : QByteArrayView(), fields))
        return Bad(Why, "a header line that does not parse");

    // Where the request goes: a CONNECT names its authority, an absolute target names scheme and
    // authority (and then the Host line does not count); anything else has exactly one Host line.
    if (Head.IsConnect()) {
        // The destination comes from the target alone, with 443 when no port is given. Host lines,
        // Upgrade, Connection options and framing are not examined, so Close stays false and the
        // body is a tunnel.
        if (!SplitAuthority(Head.Target, Head.Host, Head.Port, 443))
            return Bad(Why, "a CONNECT target that is not host:port");
        Head.Body = TBodyKind::bkTunnel;
        return THeadStatus::hsComplete;
    }
    const qsizetype scheme = Head.Target.indexOf("://");
    if (scheme > 0 && !Head.Target.startsWith('/')) {
        const QByteArray name = Head.Target.left(scheme).toLower();
        if (name != "http" && name != "https" && name != "ws")
            return Bad(Why, "a request target with a scheme the relay does not serve");
        const qsizetype from = scheme + 3;
        qsizetype to = from;
        while (to < Head.Target.size() && Head.Target[to] != '/' && Head.Target[to] != '?' && Head.Target[to] != '#')
            ++to;
        if (!SplitAuthority(QByteArrayView(Head.Target).sliced(from, to - from), Head.Host, Head.Port,
                            name == "https" ? 443 : 80))
            return Bad(Why, "a request target whose host or port does not parse");
        Head.AbsoluteForm = true;
    }
    int hostLines = 0;
    for (const TField &f : fields)
        if (EqualsNoCase(f.Name, "host")) {
            ++hostLines;
            // In absolute form Host lines are counted but not parsed, so a malformed one cannot
            // fail such a request; more than one is still refused below.
            if (!Head.AbsoluteForm && !SplitAuthority(f.Value, Head.Host, Head.Port, 80))
                return Bad(Why, "a Host line that does not parse");
        } else if (EqualsNoCase(f.Name, "upgrade")) {
            Head.Upgrade = true;
        }
    if (hostLines > 1)
        return Bad(Why, "more than one Host line");
    Head.Close = ClosesConnection(fields, Head.Version == "HTTP/1.0");
    if (!Head.AbsoluteForm && hostLines == 0)
        return Bad(Why, "no host: neither an absolute address nor a Host line");
    if (!Framing(fields, true, Head.Body, Head.Length, Why))
        return THeadStatus::hsBad;
    // HTTP/1.0 has no chunked coding, so such a request cannot be framed.
    if (Head.Body == TBodyKind::bkChunked && Head.Version == "HTTP/1.0")
        return Bad(Why, "chunked coding in an HTTP/1.0 request");
    return THeadStatus::hsComplete;
}

THeadStatus ReadResponseHead(QByteArrayView Buffer, const QByteArray &RequestMethod, THttpResponseHead &Head,
                             qsizetype Limit) {
    const qsizetype end = HeadEnd(Buffer.first(qMin(Buffer.size(), Limit)));
    if (end < 0)
        return Buffer.size() >= Limit ? THeadStatus::hsTooLarge : THeadStatus::hsIncomplete;
    Head = THttpResponseHead();
    Head.Size = end;
    const QByteArrayView head = Buffer.first(end - 4);
    qsizetype eol = head.indexOf(QByteArrayView("\r\n"));
    if (eol < 0)
        eol = head.size();
    const QByteArrayView line = head.first(eol);
    // "HTTP/1.x NNN reason"; the reason may be empty, and some servers leave out the blank before it.
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || line[8] != ' ')
        return THeadStatus::hsBad;
    // Positions 9 to 11 hold the status digits. "HTTP/1.1 200 OK" gives 200, "HTTP/1.1 200" passes
    // without a reason, and "HTTP/1.1 200OK" fails at position 12.
    for (int i = 9; i < 12; ++i)
        if (line[i] < '0' || line[i] > '9')
            return THeadStatus::hsBad;
    if (line.size() > 12 && line[12] != ' ')
        return THeadStatus::hsBad;
    Head.Status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (Head.Status < 100)
        return THeadStatus::hsBad;
    QList<TField> fields;
    if (!ReadFields(eol + 2 <= head.size() ? head.sliced(eol + 2) : QByteArrayView(), fields))
        return THeadStatus::hsBad;
    // line[7] is the minor version digit. Only '0' gets the HTTP/1.0 keep-alive rule; any other
    // digit is treated like 1.1.
    Head.Close = ClosesConnection(fields, line[7] == '0');
    const bool connect = EqualsNoCase(RequestMethod, "CONNECT");
    // A 101, or a 2xx answering CONNECT, switches to a tunnel, and no framing line is read.
    if (Head.Status == 101 || (connect && Head.Status >= 200 && Head.Status < 300)) {
        Head.Body = TBodyKind::bkTunnel;
        return THeadStatus::hsComplete;
    }
    // 1xx, 204, 304 and any answer to HEAD carry no body, whatever their Content-Length says.
    if (Head.Status < 200 || Head.Status == 204 || Head.Status == 304 || EqualsNoCase(RequestMethod, "HEAD")) {
        Head.Body = TBodyKind::bkNone;
        return THeadStatus::hsComplete;
    }
    // As a response, a coding list that does not end in chunked reads until close instead of
    // failing.
    return Framing(fields, false, Head.Body, Head.Length, nullptr) ? THeadStatus::hsComplete : THeadStatus::hsBad;
}

// ---------------------------------------------------------------------------------------------
// TBodyScanner

namespace {
// Chunk extensions and trailer lines carry nothing the relay needs; they are capped like a head.
constexpr qint64 MaxChunkOverhead = MaxHeadSize;

// -1 marks a byte that is not a hex digit, which tells sSize the chunk size has ended.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// Start must precede Feed for each body; it clears the counters the previous body left behind.
// Length is read only for bkLength.
void TBodyScanner::Start(TBodyKind Kind, qint64 Length) {
    FKind = Kind;
    FLeft = 0;
    FDigits = 0;
    FOverhead = 0;
    switch (Kind) {
    case TBodyKind::bkNone:
        FState = sDone;
        break;
    case TBodyKind::bkLength:
        FLeft = Length;
        FState = Length > 0 ? sLength : sDone;
        break;
    case TBodyKind::bkChunked:
        FState = sSize;
        break;
    case TBodyKind::bkClose:
    case TBodyKind::bkTunnel:
        FState = sOpen;
        break;
    }
}

qsizetype TBodyScanner::Feed(const char *Data, qsizetype Size) {
    // Close-delimited and tunnel bodies take every byte and never reach sDone.
    if (FState == sOpen)
        return Size;
    if (FState == sLength) {
        // Never more than remains. With FLeft at 10 and 25 bytes fed, 10 are returned, and the
        // other 15 belong to whatever follows.
        const qsizetype take = static_cast<qsizetype>(qMin<qint64>(FLeft, Size));
        FLeft -= take;
        if (FLeft == 0)
            FState = sDone;
        return take;
    }
    qsizetype i = 0;
    // Each state consumes one byte, except sData, which takes a run. A fault sets sFailed and ends
    // the loop without counting the offending byte, so the result covers only the bytes before it.
    while (i < Size && FState != sDone && FState != sFailed) {
        const char c = Data[i];
        switch (FState) {
        case sSize: {
            const int v = HexValue(c);
            if (v >= 0) {
                // More than 15 hex digits fail, which keeps FLeft below 16^15 and within qint64.
                // Leading zeros count too.
                if (++FDigits > 15) {
                    FState = sFailed;
                    continue;
                }
                FLeft = FLeft * 16 + v;
            } else if (FDigits == 0) {
                FState = sFailed;
                continue;
            } else if (c == '\r') {
                FState = sSizeLf;
            } else if (c == ';' || c == ' ' || c == '\t') {
                FState = sExt;
            } else {
                FState = sFailed;
                continue;
            }
            ++i;
            break;
        }
        case sExt:
            if (c == '\r')
                FState = sSizeLf;
            else if (c == '\n' || ++FOverhead > MaxChunkOverhead) {
                FState = sFailed;
                continue;
            }
            ++i;
            break;
        case sSizeLf:
            if (c != '\n') {
                FState = sFailed;
                continue;
            }
            ++i;
            // FDigits is reset for the next size line, but FLeft is kept because it now counts the
            // chunk's data. A zero size leads straight to the trailer.
            FDigits = 0;
            FState = FLeft == 0 ? sTrailerStart : sData;
            break;
        case sData: {
            // Takes as much as both the chunk and the piece allow. If the piece runs out first,
            // the next Feed resumes in sData.
            const qsizetype take = static_cast<qsizetype>(qMin<qint64>(FLeft, Size - i));
            i += take;
            FLeft -= take;
            if (FLeft == 0)
                FState = sDataCr;
            break;
        }
        case sDataCr:
            // Exactly CRLF must follow a chunk's data before the next size line.
            if (c != '\r') {
                FState = sFailed;
                continue;
            }
            ++i;
            FState = sDataLf;
            break;
        case sDataLf:
            if (c != '\n') {
                FState = sFailed;
                continue;
            }
            ++i;
            FState = sSize;
            break;
        case sTrailerStart:
            // A CRLF here ends the body; any other byte begins a trailer line. "0\r\n\r\n" passes
            // through sSize, sSizeLf, sTrailerStart, sTrailerEndLf and sDone, and Feed returns 5.
            if (c == '\n') {
                FState = sFailed;
                continue;
            }
            ++i;
            FState = c == '\r' ? sTrailerEndLf : sTrailerLine;
            break;
        case sTrailerLine:
            // Trailer bytes, CR included, count toward the same cap as extensions. The CR must be
            // followed by LF.
            if (c == '\n' || ++FOverhead > MaxChunkOverhead) {
                FState = sFailed;
                continue;
            }
            ++i;
            if (c == '\r')
                FState = sTrailerLf;
            break;
        case sTrailerLf:
            if (c != '\n') {
                FState = sFailed;
                continue;
            }
            ++i;
            FState = sTrailerStart;
            break;
        case sTrailerEndLf:
            if (c != '\n') {
                FState = sFailed;
                continue;
            }
            ++i;
            FState = sDone;
            break;
        default:
            break;
        }
    }
    return i;
}

// ---------------------------------------------------------------------------------------------

QByteArray RelayAnswer(int Status, const QByteArray &Text) {
    // Statuses outside the listed ones get the reason "Error".
    const char *reason = "Error";
    switch (Status) {
    case 400: reason = "Bad Request"; break;
    case 403: reason = "Forbidden"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 508: reason = "Loop Detected"; break;
    }
    QByteArray escaped;
    // Text goes into the page escaped; for example, "a<b" becomes "a&lt;b".
    for (char c : Text) {
        switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    const QByteArray title = QByteArray::number(Status) + ' ' + reason;
    const QByteArray page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                            "</title></head>\n<body><h1>" + title + "</h1>\n<p>" + escaped +
                            "</p>\n<p><small>Relayvane relay</small></p></body></html>\n";
    // Content-Length is the page's byte count, and Connection: close ends the connection after
    // this answer.
    return "HTTP/1.1 " + title + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           QByteArray::number(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page;
}

QByteArray RemoveHeaderLines(const QByteArray &Head, std::initializer_list<QByteArrayView> Names) {
    QByteArray result;
    result.reserve(Head.size());
    qsizetype pos = 0;
    bool first = true;
    // Each line is copied together with its own CRLF, so the lines that are kept keep their
    // endings. The final blank line survives because it has no colon.
    while (pos < Head.size()) {
        qsizetype eol = Head.indexOf("\r\n", pos);
        const qsizetype next = eol < 0 ? Head.size() : eol + 2;
        const QByteArrayView line(Head.constData() + pos, next - pos);
        bool drop = false;
        // The first line, the request or status line, is never dropped, even when it contains a
        // colon.
        if (!first) {
            const qsizetype colon = line.indexOf(':');
            // A line without a colon, or one starting with a colon, is kept. Names are matched
            // ignoring case.
            if (colon > 0)
                for (QByteArrayView name : Names)
                    if (EqualsNoCase(line.first(colon), name))
                        drop = true;
        }
        if (!drop)
            result.append(line);
        first = false;
        pos = next;
    }
    return result;
}
