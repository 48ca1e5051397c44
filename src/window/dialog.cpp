// Dispatch of the five dialog operations to the backend that stands for the window.
#include "window/dialog.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

DialogWindow dialogWindow = nullptr;

namespace {
std::atomic<DialogBackend*> messageBoxHost{nullptr};

// What the window was last told, per control: a call that would tell it the
// same again is not made. On Windows each call is a message sent to the
// dialog's thread and waited for, and a transfer reports every piece of its
// body; most of those reports change nothing the player sees.
struct ShownText {
    int controlId;
    std::string text;
};
struct ShownMessage {
    int controlId;
    unsigned message;  // PROGRESS_SET_RANGE or PROGRESS_SET_POS
    std::uintptr_t wParam;
    std::intptr_t lParam;
};
struct Shown {
    std::mutex mutex;  // held through the window's call: what is recorded is what it shows
    DialogWindow window = nullptr;
    std::vector<ShownText> texts;
    std::vector<ShownMessage> messages;
};
Shown& shown() {
    static Shown& state = *new Shown;  // never destroyed: a run's thread may outlive main
    return state;
}

// Forgets the state of another window than the one last told.
void followWindow(Shown& state, DialogWindow window) {
    if (state.window != window) {
        state.window = window;
        state.texts.clear();
        state.messages.clear();
    }
}

}  // namespace

void forgetShownDialogState() {
    Shown& state = shown();
    std::lock_guard lock(state.mutex);
    state.window = nullptr;
    state.texts.clear();
    state.messages.clear();
}

void setMessageBoxHost(DialogBackend* host) {
    messageBoxHost.store(host, std::memory_order_release);
}

void setDialogItemText(DialogWindow window, int controlId, const char* text) {
    if (window == nullptr) {
        return;
    }
    const std::string_view wanted = text != nullptr ? text : "";
    Shown& state = shown();
    std::lock_guard lock(state.mutex);
    followWindow(state, window);
    auto known = std::find_if(state.texts.begin(), state.texts.end(),
                              [&](const ShownText& item) { return item.controlId == controlId; });
    if (known != state.texts.end() && known->text == wanted) {
        return;
    }
    window->setItemText(controlId, std::string(wanted));
    if (known != state.texts.end()) {
        known->text.assign(wanted);
    } else {
        state.texts.push_back({controlId, std::string(wanted)});
    }
}

std::intptr_t sendDialogItemMessage(DialogWindow window, int controlId, unsigned message,
                                    std::uintptr_t wParam, std::intptr_t lParam) {
    if (window == nullptr) {
        return 0;
    }
    // Only the bar's range and position are remembered: any other message is
    // sent as it comes.
    if (message != PROGRESS_SET_RANGE && message != PROGRESS_SET_POS) {
        window->sendItemMessage(controlId, message, wParam, lParam);
        return 0;
    }
    Shown& state = shown();
    std::lock_guard lock(state.mutex);
    followWindow(state, window);
    auto known =
        std::find_if(state.messages.begin(), state.messages.end(), [&](const ShownMessage& item) {
            return item.controlId == controlId && item.message == message;
        });
    if (known != state.messages.end() && known->wParam == wParam && known->lParam == lParam) {
        return 0;
    }
    window->sendItemMessage(controlId, message, wParam, lParam);
    if (known != state.messages.end()) {
        known->wParam = wParam;
        known->lParam = lParam;
    } else {
        state.messages.push_back({controlId, message, wParam, lParam});
    }
    return 0;
}

void endDialog(DialogWindow window, int result) {
    if (window != nullptr) {
        window->endDialog(result);
    }
}

void showMessageBox(DialogWindow /*owner*/, const char* text, const char* caption, unsigned style) {
    DialogBackend* host = messageBoxHost.load(std::memory_order_acquire);
    if (host != nullptr) {
        host->showMessageBox(text != nullptr ? text : "", caption != nullptr ? caption : "", style);
    }
}
