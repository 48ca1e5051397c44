// A dialog backend that records every call in order, for the tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "window/dialog.h"

struct DialogCall {
    enum Kind { TEXT, RANGE, POSITION, END, MESSAGE_BOX } kind;
    int controlId = 0;
    std::string text;     // TEXT and MESSAGE_BOX
    std::string caption;  // MESSAGE_BOX
    long long value = 0;  // RANGE: lParam; POSITION: wParam; END: result; MESSAGE_BOX: style
};

class RecordingDialog final : public DialogBackend {
  public:
    // A recorder starts as a window that has been told nothing.
    RecordingDialog() { forgetShownDialogState(); }
    void setItemText(int controlId, const std::string& text) override;
    void sendItemMessage(int controlId, unsigned message, std::uintptr_t wParam,
                         std::intptr_t lParam) override;
    void endDialog(int result) override;
    void showMessageBox(const std::string& text, const std::string& caption,
                        unsigned style) override;

    std::vector<DialogCall> calls() const;
    std::vector<std::string> statusTexts() const;  // every text set on control 2, in order
    std::vector<long long> positions() const;      // every bar position, in order
    std::vector<DialogCall> messageBoxes() const;
    bool ended() const;
    void clear();  // and forgets what the window was told (forgetShownDialogState)

  private:
    mutable std::mutex mutex_;
    std::vector<DialogCall> calls_;
};
