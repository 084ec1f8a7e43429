#pragma once

#include <QString>

#include "syncexport.h"

class QNetworkReply;
class QNetworkRequest;

// What the program reads of a server's replies, bounded: a hostile or broken
// server must not make it read more than it can use. Pictures (avatars,
// previews, app and file-type icons), JSON replies and folder listings have a
// byte limit; what a picture may hold is bounded in pictures/picturelimits.h.
namespace VYC {
namespace ServerLimits {

    // Bytes of one picture from a server.
    constexpr qint64 maxImageBytes = 4 * 1024 * 1024;
    // Bytes of one reply a network job reads into memory, unless its kind
    // says otherwise: JSON and OCS replies (notifications, activities, user
    // status, apps, shares, capabilities ...), status.php, the login flow,
    // thumbnails, WebDAV answers about one item. The largest normal ones are
    // some hundred kilobytes.
    constexpr qint64 maxJsonReplyBytes = 8 * 1024 * 1024;
    // Bytes of one folder listing (PROPFIND of depth 1). It grows with the
    // folder's entries, about 1 KiB each with the properties the sync asks
    // for: this is over a hundred thousand entries.
    constexpr qint64 maxFolderListingBytes = 128 * 1024 * 1024;

    // Asks the server for a reply as it is, not compressed. The network
    // layer would otherwise ask for gzip and deflate itself and unpack a
    // reply whole, whatever it grows to, before any limit sees a byte. Every
    // request whose reply is read into memory carries it (the accounts'
    // access manager adds it); a header the request already has is kept.
    SYNC_EXPORT void askForUncompressedReply(QNetworkRequest *request);

    // Aborts the reply as soon as its body (announced or received) passes
    // maxBytes, and bounds its read buffer so that the network layer holds
    // no more than that either. A reply that comes compressed is refused as
    // soon as its headers arrive: its size tells nothing of what it unpacks
    // to. The reply then ends with an error whose text says so
    // (QNetworkReply::UnknownContentError); one warning names the URL.
    // replyOverLimit tells afterwards. Calling it again for the same reply
    // sets the new limit; 0 lifts it (and leaves the read buffer).
    SYNC_EXPORT void limitReplySize(QNetworkReply *reply, qint64 maxBytes);
    SYNC_EXPORT bool replyOverLimit(const QNetworkReply *reply);
    // The error text of a reply refused for its size.
    SYNC_EXPORT QString replyTooLargeText(qint64 maxBytes);
    // The error text of a reply refused because it came compressed.
    SYNC_EXPORT QString replyCompressedText();
    // The error text of a reply limitReplySize refused, whichever the cause.
    SYNC_EXPORT QString replyRefusedText(const QNetworkReply *reply, qint64 maxBytes);

} // namespace ServerLimits
} // namespace VYC
