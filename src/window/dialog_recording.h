// A dialog backend that records every call in order, for the tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "window/dialog.h"

struct DialogCall {
    enum Kind { TEXT, POSITION, END, MESSAGE_BOX } kind;
    std::string text;     // TEXT: the status text as shown; MESSAGE_BOX
    std::string caption;  // MESSAGE_BOX
    long long value = 0;  // POSITION: the bar's percent; END: result
    StatusLine status;    // TEXT: the status in its parts
};

class RecordingDialog final : public DialogBackend {
  public:
    // A recorder starts as a window that has been told nothing.
    RecordingDialog() { forgetShownDialogState(); }
    void showStatus(const StatusLine& status) override;
    void showProgress(int percent) override;
    void end(int result) override;
    void showError(const std::string& text, const std::string& caption) override;

    std::vector<DialogCall> calls() const;
    std::vector<std::string> statusTexts() const;  // every status text shown, in order
    std::vector<long long> positions() const;      // every bar percent, in order
    std::vector<DialogCall> messageBoxes() const;
    bool ended() const;
    void clear();  // and forgets what the window was told (forgetShownDialogState)

  private:
    mutable std::mutex mutex_;
    std::vector<DialogCall> calls_;
};
