#pragma once

#include <QString>
#include <QStringList>

#include "syncexport.h"

namespace VYC {

// The words of the end-to-end encryption mnemonic: BIP39's English list of
// 2048 words, compiled in. Only the list is BIP39's; words are drawn one by
// one, without BIP39's checksum encoding.
namespace WordList {

    // `count` distinct words in the order drawn; empty when the random source
    // failed or the count lies outside 0..2048.
    SYNC_EXPORT QStringList getRandomWords(int count);
    // The entries run together, no separator, case unchanged.
    SYNC_EXPORT QString getUnifiedString(const QStringList &words);
    // The whole list in its published order.
    SYNC_EXPORT QStringList allWords();

}

}
