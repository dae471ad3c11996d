/*
 * Copies code points one by one while a running total of characters or UTF-8 bytes stays within
 * the column's length.
 */
#include "host/textfit.h"

namespace host {

QString fitColumn(const QString& text, qsizetype length, Backend backend) {
    const bool bytes = dialectFor(backend).varcharCountsBytes();
    QString out;
    out.reserve(std::min(text.size(), length));
    qsizetype used = 0;  // characters or bytes
    for (qsizetype i = 0; i < text.size();) {
        char32_t c = text[i].unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        } else if (QChar::isSurrogate(c)) {
            c = QChar::ReplacementCharacter;
        }
        // In bytes, "aé€" costs 1 + 2 + 3 = 6: at length 5 the euro sign is dropped. Copying stops
        // there, even if a later, shorter character would fit.
        const qsizetype cost = !bytes ? 1 : c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (used + cost > length) break;
        used += cost;
        if (units == 2)
            out.append(text.mid(i, 2));
        else
            out.append(QChar(char16_t(c)));
        i += units;
    }
    return out;
}

}  // namespace host
