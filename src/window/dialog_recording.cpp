/*
 * Appends one DialogCall per dialog operation to a single list under a mutex, so calls from
 * several threads get one overall order. The queries filter that list by kind and return copies,
 * which later calls leave unchanged. Recording goes on after end.
 */
#include "window/dialog_recording.h"

void RecordingDialog::showStatus(const StatusLine& status) {
    std::lock_guard lock(mutex_);
    calls_.push_back({DialogCall::TEXT, status.text(), {}, 0, status});
}

void RecordingDialog::showProgress(int percent) {
    std::lock_guard lock(mutex_);
    // Kept as given, without clamping: showProgress(150) makes positions() return 150.
    calls_.push_back({DialogCall::POSITION, {}, {}, percent, {}});
}

void RecordingDialog::end(int result) {
    std::lock_guard lock(mutex_);
    calls_.push_back({DialogCall::END, {}, {}, result, {}});
}

void RecordingDialog::showError(const std::string& text, const std::string& caption) {
    std::lock_guard lock(mutex_);
    calls_.push_back({DialogCall::MESSAGE_BOX, text, caption, 0, {}});
}

std::vector<DialogCall> RecordingDialog::calls() const {
    std::lock_guard lock(mutex_);
    // The copy is complete before the lock is released, so a concurrent push_back cannot disturb
    // it.
    return calls_;
}

std::vector<std::string> RecordingDialog::statusTexts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const DialogCall& call : calls_) {
        if (call.kind == DialogCall::TEXT) {
            texts.push_back(call.text);
        }
    }
    return texts;
}

std::vector<long long> RecordingDialog::positions() const {
    std::lock_guard lock(mutex_);
    std::vector<long long> values;
    for (const DialogCall& call : calls_) {
        if (call.kind == DialogCall::POSITION) {
            values.push_back(call.value);
        }
    }
    return values;
}

std::vector<DialogCall> RecordingDialog::messageBoxes() const {
    std::lock_guard lock(mutex_);
    std::vector<DialogCall> boxes;
    for (const DialogCall& call : calls_) {
        if (call.kind == DialogCall::MESSAGE_BOX) {
            boxes.push_back(call);
        }
    }
    return boxes;
}

// Derived from the list, not from a flag, so clear() makes it false again.
bool RecordingDialog::ended() const {
    std::lock_guard lock(mutex_);
    for (const DialogCall& call : calls_) {
        if (call.kind == DialogCall::END) {
            return true;
        }
    }
    return false;
}

void RecordingDialog::clear() {
    {
        // The inner block frees this non-recursive mutex before forgetShownDialogState runs, so
        // the two never nest.
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    forgetShownDialogState();
}
