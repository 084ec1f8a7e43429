#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

#include "syncexport.h"

class QObject;

// How the program decodes every picture from a server: in short-lived
// processes of their own, forked by the program's decoder server, a few at
// a time. The pool of them lives on the application's main thread.
namespace VYC {
namespace Pictures {

    // The check of checkPictureHead runs first, on a worker (nothing over
    // the bytes runs on the calling thread, which only hands them on); what
    // it accepts is decoded as decodeImage does, in a short-lived process: a
    // child that the program's decoder server (started on first use, and
    // again after it ended) forks for it, or one that has just drawn a small
    // picture of the same origin (below), which the kernel limits in CPU
    // time and memory, which has no other file open than its input and
    // output and nothing of the program's environment, and which gets the
    // bytes on its input and writes back one flat picture. A picture whose
    // server ends while it decodes is dropped. A server that does not
    // answer within five seconds (a child not started though it has room,
    // or not ended when asked) is replaced, and the pictures it held go to
    // the new one, once: a picture the second does not answer for either
    // is dropped. A picture whose decoder is ended for a fault of the
    // decoder's own (telling of a picture it did not have) goes to another
    // decoder the same way, once. Nothing a decoder starts outlives it.
    // One decoder runs at once for every two cores (decodersAtOnce); other
    // pictures wait for them. A decoder that has not written its picture
    // within the decode budget, counted from its start, is ended; so is one
    // whose requester is gone. `done` gets the image, and whether it
    // was an SVG, on the thread of `context`, once, unless `context` is gone
    // by then; a picture refused, dropped or not decoded gives a null image
    // and one log line. Call it on the application's main thread. A picture
    // that would bring the bytes held (waiting for its check or a decoder)
    // past maxWaitingDecodeBytes is dropped at once, and the bytes of one
    // refused are let go as soon as its check ends. `origin`: who sent the
    // picture (the id of the account it was asked for as); small pictures
    // of one origin may be decoded one after another by the same decoder,
    // never with another origin's. Without one, a picture has a decoder of
    // its own.
    using DecodedImage = std::function<void(const QImage &image, bool isSvg)>;
    SYNC_EXPORT void decodeImageLater(const QByteArray &data, const QSize &drawSize, const QString &what, QObject *context,
        DecodedImage done, const QString &origin = QString());

    // How many decoders the server runs at once on this machine.
    SYNC_EXPORT int decodersAtOnce();

    // Starts the decoder server ahead of the pictures, as a window that
    // will show some is made; decodeImageLater starts it otherwise. Call it
    // on the application's main thread.
    SYNC_EXPORT void prepareDecoding();

    // The picture decoder's program: beside the program's own, never looked
    // up on the PATH.
    SYNC_EXPORT QString pictureDecoderProgram();

    // For the end of a program: drops the pictures still waiting and takes
    // no more (each later one gets a null image), and ends the decoders at
    // work, waiting up to waitMs for the kernel to have ended each. False
    // when one has not ended by then.
    SYNC_EXPORT bool stopDecoding(int waitMs);

    // For tests: the picture decoders started from now on abort as soon as
    // they have read their picture, never end, say they wrote a picture of
    // 2048 x 2048 pixels and write one of 16 x 16, or write 200 MiB. Or a
    // decoder that may go on with its origin's next picture says it goes on
    // whatever it drew and spent (GoesOnAlways), does so after spending a
    // third of a second of CPU time on each picture (BusyGoesOn), tells the
    // end of each picture twice (ReportsTwice), or tells the end of its last
    // picture again as it takes the next (ReportsStale); a decoder handed
    // one such picture does so for the rest of its life. StopsServer: the
    // decoder server stops, answering no more, as it is handed the picture.
    // Forks: the decoder tries to leave processes behind (each named
    // "decfork" and the decoder's process id, sleeping for good) and then
    // decodes its picture.
    enum class DecoderFault { None, Abort, Hang, LyingSize, Flood, GoesOnAlways, BusyGoesOn, ReportsTwice, ReportsStale, StopsServer, Forks };
    SYNC_EXPORT DecoderFault decoderFault();
    SYNC_EXPORT void setDecoderFault(DecoderFault fault);

} // namespace Pictures
} // namespace VYC
