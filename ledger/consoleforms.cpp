/*
 * Puts the ledger's questions, messages and texts on a terminal or the standard streams. A
 * question passes the answer-yes setting, then a check that the input is a terminal, then tries
 * the terminal device, and last falls back to the error stream and the input descriptor. Notation
 * keeps the text and its limit and hands the shortened text to a derived class; ConsoleNotation
 * prints it, or prints pieces as they are made under the same limit. Notes about a cut go to the
 * error stream, so they never mix with the text.
 */
#include "ledger/consoleforms.h"

#include <QByteArray>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>

namespace ledger {

namespace {

std::atomic<bool> g_answerYes{false};

void writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write() may take only part of the bytes, so the pointer moves on by what was taken; an
        // error or a zero result ends the loop and the rest is dropped without a report.
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n <= 0) return;
        p += n;
        left -= n;
    }
}

// One line from fd, without its line end; false at the end of input before any character.
bool readLine(int fd, QByteArray& line) {
    line.clear();
    char c = 0;
    bool any = false;
    // One byte is read at a time, so nothing after the line end is taken from the descriptor. A
    // line stops at 4096 bytes; what follows stays unread.
    while (line.size() < 4096) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return any;
        any = true;
        if (c == '\n') break;
        line.append(c);
    }
    if (line.endsWith('\r')) line.chop(1);
    return true;
}

bool isYes(const QByteArray& answer) {
    // Blanks around the answer and letter case do not count, so " YES " is a yes; an empty line is
    // a no.
    const QString a = QString::fromUtf8(answer).trimmed().toLower();
    return a == QLatin1String("y") || a == QLatin1String("yes") || a == QStringLiteral("是");
}

void writeText(FILE* f, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    std::fflush(f);
}

}  // namespace

void setConsoleAnswerYes(bool yes) { g_answerYes = yes; }
bool consoleAnswerYes() { return g_answerYes; }

ConsoleMessageService::ConsoleMessageService(ConsoleStreams streams) : s_(std::move(streams)) {}

bool ConsoleMessageService::AskQuestion(const QString& question, host::Variant& /*flag*/) {
    if (g_answerYes) return true;
    // Only a run whose standard input is a terminal has someone to ask; a
    // script with its input redirected gets no, and never blocks.
    if (!::isatty(s_.inputFd)) return false;
    const QByteArray prompt = (question + QStringLiteral(" [y/N] ")).toUtf8();
    QByteArray answer;

    // The dialogue goes to the terminal itself, so a redirected standard
    // error or output does not swallow the question.
    if (!s_.terminalPath.isEmpty()) {
        const int fd = ::open(s_.terminalPath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            if (::isatty(fd)) {
                writeAll(fd, prompt);
                const bool got = readLine(fd, answer);
                // End of input leaves the cursor behind the prompt, so a line end is added; the
                // answer is then no.
                if (!got) writeAll(fd, "\n");
                ::close(fd);
                return got && isYes(answer);
            }
            ::close(fd);
        }
    }
    std::fwrite(prompt.constData(), 1, size_t(prompt.size()), s_.err);
    std::fflush(s_.err);
    return readLine(s_.inputFd, answer) && isYes(answer);
}

void ConsoleMessageService::ShowInfo(const QString& text) { writeText(s_.out, text + QLatin1Char('\n')); }

void ConsoleMessageService::ShowError(const host::Failure& failure, const std::vector<host::Variant>& /*extra*/) {
    writeText(s_.err, QStringLiteral("error %1: %2\n").arg(failure.number).arg(failure.description));
}

Notation::Notation() {
    // The setters convert before storing, so maxBuf_ holds a 32-bit integer and text_ a text,
    // whatever type the caller assigned.
    addProperty(
        QStringLiteral("MaxBuf"), [this](host::Args&) { return maxBuf_; },
        [this](host::Args&, const host::Variant& v) { maxBuf_ = host::Variant(v.toInt32()); });
    addProperty(
        QStringLiteral("Text"), [this](host::Args&) { return text_; },
        [this](host::Args&, const host::Variant& v) { text_ = host::Variant(v.toText()); });
    addMethod(QStringLiteral("ShowDialog"), [this](host::Args& a) {
        host::checkArgCount(a, 0, 1);
        const QString caption = a.empty() ? QString() : a[0].value().toText();
        bool cut = false;
        const QString text = shownText(cut);
        // The full length goes along because the cut text alone cannot tell the note how much
        // there was.
        show(caption, text, cut, text_.toText().size());
        return host::Variant();
    });
}

int32_t Notation::maxBuf() const { return maxBuf_.toInt32(); }

namespace {

// How much of `text` fits in `room` characters, never ending inside a surrogate pair.
qsizetype fitting(QStringView text, qsizetype room) {
    if (text.size() <= room) return text.size();
    qsizetype n = room;
    // With room 5, a pair at indexes 4 and 5 would be split, so only 4 characters are kept. at(n)
    // is in range because the text is longer than room here.
    if (n > 0 && text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) --n;
    return n;
}

QString cutNote(qsizetype shown, qsizetype total) {
    return QStringLiteral("note: the text was cut at %1 of its %2 characters\n").arg(shown).arg(total);
}

}  // namespace

QString Notation::shownText(bool& cut) const {
    const QString text = text_.toText();
    const int32_t limit = maxBuf();
    cut = limit > 0 && text.size() > limit;
    return cut ? text.left(fitting(text, limit)) : text;
}

ConsoleNotation::ConsoleNotation(ConsoleStreams streams) : s_(std::move(streams)) {}

void ConsoleNotation::showStreamed(const QString& /*caption*/,
                                   const std::function<void(const host::TextWriter&)>& produce) {
    const int32_t limit = maxBuf();
    qsizetype total = 0;
    qsizetype shown = 0;
    bool cut = false;
    produce([&](QStringView piece) {
        // Pieces after the cut are still counted, because the note reports the whole length. With
        // limit 10 and pieces of 6 and 7 characters, 4 of the second are written and the note says
        // 10 of 13.
        total += piece.size();
        if (cut) return;
        qsizetype n = piece.size();
        if (limit > 0 && shown + n > limit) {
            n = fitting(piece, limit - shown);  // cut as a whole text is cut
            cut = true;
        }
        const QByteArray bytes = piece.left(n).toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), s_.out);
        shown += n;
    });
    std::fflush(s_.out);
    if (cut) writeText(s_.err, cutNote(shown, total));
}

void ConsoleNotation::show(const QString& /*caption*/, const QString& text, bool cut, qsizetype fullLength) {
    writeText(s_.out, text);
    if (cut) writeText(s_.err, cutNote(text.size(), fullLength));
}

}  // namespace ledger
