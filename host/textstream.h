#pragma once
// A component that can show a long text while it is being made, piece by
// piece, instead of taking it whole first: a console writes each piece as it
// comes, so the whole text never needs to be held. What it shows is the same
// text, with the same limits, as the component shows when given it whole.

#include <QString>

#include <functional>

namespace host {

using TextWriter = std::function<void(QStringView piece)>;

class TextStreamTarget {
public:
    virtual ~TextStreamTarget() = default;
    // Shows under `caption` the text that `produce` writes, in order, through
    // the writer it is given. A failure of `produce` passes on.
    virtual void showStreamed(const QString& caption, const std::function<void(const TextWriter&)>& produce) = 0;
};

}  // namespace host
