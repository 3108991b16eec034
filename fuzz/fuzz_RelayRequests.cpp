// The relay's request rewriting on arbitrary blocks from a browser: parsing the head, inserting
// the Proxy-Authorization line and making the request line relative must never crash, and what
// they promise about the bytes must hold whatever the block holds.

#include "relay/ProxyServer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    const QByteArray block(reinterpret_cast<const char *>(Data), static_cast<qsizetype>(Size));

    QByteArray method, host;
    int port = 0;
    if (TProxyServer::ParseRequest(block, method, host, port)) {
        // Method and host are lower case, the port a real one, and the head is whole.
        if (method != method.toLower() || host != host.toLower() || host.isEmpty() || port < 1 || port > 65535 ||
            !block.contains("\r\n\r\n"))
            std::abort();
    }

    const QByteArray withAuth = TProxyServer::AddProxyAuthorization(block, "dXNlcjpwYXNz");
    const qsizetype end = block.indexOf("\r\n\r\n");
    if (end < 0) {
        if (withAuth != block)
            std::abort();
    } else if (withAuth.size() != block.size() + 41 || !withAuth.startsWith(block.left(end)) ||
               !withAuth.endsWith(block.mid(end))) {
        std::abort(); // the head before, the blank line and the body after stay byte for byte
    }

    // Only the request line changes: never longer, and everything from the first line's end on
    // stays byte for byte (headers and body).
    const QByteArray relative = TProxyServer::MakeRelativeRequest(block);
    const qsizetype eol = block.indexOf("\r\n");
    if (relative.size() > block.size() || (eol >= 0 && !relative.endsWith(block.mid(eol))) ||
        (eol < 0 && relative != block))
        std::abort();
    return 0;
}
