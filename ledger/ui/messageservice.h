#pragma once
// The windowed MessageService: a yes/no question (true for yes), an
// information box, and an error box with the failure's number and description.
// Each box is modal over the active window; over a frameless panel (the
// progress window) it stands beside the panel, which stays in view.

#include "host/components.h"

namespace ledger::ui {

class WindowedMessageService : public host::MessageService {
public:
    bool AskQuestion(const QString& question, host::Variant& flag) override;
    void ShowInfo(const QString& text) override;
    void ShowError(const host::Failure& failure, const std::vector<host::Variant>& extra) override;
};

}  // namespace ledger::ui
