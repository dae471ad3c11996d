#pragma once
// The console forms of the ledger's user-facing components, for gltool-cli:
//
//   MessageService       AskQuestion asks when the standard input is a
//                        terminal, on /dev/tty (else on standard error and
//                        input), and answers yes for "y", "yes" or "是"; with
//                        the answer-yes setting it answers yes without asking;
//                        with neither a terminal nor the setting it answers no.
//                        ShowInfo writes the text and a line end to standard
//                        output; ShowError writes "error NUMBER: DESCRIPTION"
//                        to standard error.
//   LYNotation.Notation  ShowDialog(caption) writes Text to standard output
//                        exactly as given (cut at MaxBuf, with a note on
//                        standard error); a text shown while it is made
//                        (host::TextStreamTarget) goes out piece by piece,
//                        cut and noted the same way.

#include "host/components.h"
#include "host/textstream.h"

#include <QString>
#include <cstdio>

namespace ledger {

// Scripted runs (gltool-cli --yes): every question is answered yes.
void setConsoleAnswerYes(bool yes);
bool consoleAnswerYes();

// Where the console forms talk; tests point them elsewhere.
struct ConsoleStreams {
    FILE* out = stdout;
    FILE* err = stderr;
    QString terminalPath = QStringLiteral("/dev/tty");
    int inputFd = 0;  // the standard input: a question is asked only when it is a terminal
};

class ConsoleMessageService : public host::MessageService {
public:
    explicit ConsoleMessageService(ConsoleStreams streams = {});
    bool AskQuestion(const QString& question, host::Variant& flag) override;
    void ShowInfo(const QString& text) override;
    void ShowError(const host::Failure& failure, const std::vector<host::Variant>& extra) override;

private:
    ConsoleStreams s_;
};

// LYNotation.Notation, shared by both forms: MaxBuf (a 32-bit integer; 0 or
// less: no limit, the start value), Text, ShowDialog(caption).
class Notation : public host::Dispatch {
public:
    Notation();
    QString className() const override { return QStringLiteral("LYNotation.Notation"); }
    // Text cut at MaxBuf (never inside a surrogate pair); `cut` tells whether it was.
    QString shownText(bool& cut) const;
    int32_t maxBuf() const;

protected:
    // Shows `text` (already cut) under `caption`; `fullLength` is Text's length.
    virtual void show(const QString& caption, const QString& text, bool cut, qsizetype fullLength) = 0;

    host::Variant maxBuf_{int32_t(0)};
    host::Variant text_{QString()};
};

class ConsoleNotation : public Notation, public host::TextStreamTarget {
public:
    explicit ConsoleNotation(ConsoleStreams streams = {});
    void showStreamed(const QString& caption, const std::function<void(const host::TextWriter&)>& produce) override;

protected:
    void show(const QString& caption, const QString& text, bool cut, qsizetype fullLength) override;

private:
    ConsoleStreams s_;
};

}  // namespace ledger
