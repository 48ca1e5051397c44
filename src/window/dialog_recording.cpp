#include "window/dialog_recording.h"

void RecordingDialog::setItemText(int controlId, const std::string& text) {
    std::lock_guard lock(mutex_);
    calls_.push_back({DialogCall::TEXT, controlId, text, {}, 0});
}

void RecordingDialog::sendItemMessage(int controlId, unsigned message, std::uintptr_t wParam,
                                      std::intptr_t lParam) {
    std::lock_guard lock(mutex_);
    if (message == PROGRESS_SET_RANGE) {
        calls_.push_back({DialogCall::RANGE, controlId, {}, {}, static_cast<long long>(lParam)});
    } else if (message == PROGRESS_SET_POS) {
        calls_.push_back({DialogCall::POSITION,
                          controlId,
                          {},
                          {},
                          static_cast<long long>(static_cast<std::intptr_t>(wParam))});
    }
}

void RecordingDialog::endDialog(int result) {
    std::lock_guard lock(mutex_);
    calls_.push_back({DialogCall::END, 0, {}, {}, result});
}

void RecordingDialog::showMessageBox(const std::string& text, const std::string& caption,
                                     unsigned style) {
    std::lock_guard lock(mutex_);
    calls_.push_back({DialogCall::MESSAGE_BOX, 0, text, caption, static_cast<long long>(style)});
}

std::vector<DialogCall> RecordingDialog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingDialog::statusTexts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const DialogCall& call : calls_) {
        if (call.kind == DialogCall::TEXT && call.controlId == STATUS_TEXT_ID) {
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
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    forgetShownDialogState();
}
