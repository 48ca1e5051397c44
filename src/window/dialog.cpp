// The five dialog operations, decoded once: control ids and bar messages
// become the status and the bar's fill that the backend is told.
#include "window/dialog.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

DialogWindow dialogWindow = nullptr;

namespace {
std::atomic<DialogBackend*> messageBoxHost{nullptr};

// The bar as the progress control holds it: a range and a position within it.
struct Bar {
    int rangeMin = 0;
    int rangeMax = 100;
    int position = 0;

    // Like the progress control: the position is held within the range.
    void holdInRange() {
        if (position < rangeMin) {
            position = rangeMin;
        }
        if (position > rangeMax) {
            position = rangeMax;
        }
    }
    int percent() const {
        const long long span = static_cast<long long>(rangeMax) - rangeMin;
        return span > 0
                   ? static_cast<int>((static_cast<long long>(position) - rangeMin) * 100 / span)
                   : 0;
    }
};

// What the window was last told: a call that would tell it the same again is
// not made. On Windows each call is a message to the dialog's thread, and a
// transfer reports every piece of its body; most of those reports change
// nothing the player sees.
struct Shown {
    std::mutex mutex;  // held through the window's call: what is recorded is what it shows
    DialogWindow window = nullptr;
    std::optional<StatusLine> status;
    Bar bar;
    int barPercent = -1;  // what the window's bar shows; -1: not told yet
};
Shown& shown() {
    static Shown& state = *new Shown;  // never destroyed: a run's thread may outlive main
    return state;
}

void forgetLocked(Shown& state, DialogWindow window) {
    state.window = window;
    state.status.reset();
    state.bar = Bar{};
    state.barPercent = -1;
}

// Forgets the state of another window than the one last told.
void followWindow(Shown& state, DialogWindow window) {
    if (state.window != window) {
        forgetLocked(state, window);
    }
}

// Under the state's mutex.
void showStatusLocked(Shown& state, StatusLine status) {
    if (state.status == status) {
        return;
    }
    state.window->showStatus(status);
    state.status = std::move(status);
}

void showBarLocked(Shown& state) {
    state.bar.holdInRange();
    const int percent = state.bar.percent();
    if (percent == state.barPercent) {
        return;
    }
    state.window->showProgress(percent);
    state.barPercent = percent;
}

StatusLine transferStatus(const std::string& name, int percent) {
    return {"Updating " + name, percent < 0 ? 0 : (percent > 100 ? 100 : percent)};
}

}  // namespace

void forgetShownDialogState() {
    Shown& state = shown();
    std::lock_guard lock(state.mutex);
    forgetLocked(state, nullptr);
}

void setMessageBoxHost(DialogBackend* host) {
    messageBoxHost.store(host, std::memory_order_release);
}

void setDialogItemText(DialogWindow window, int controlId, const char* text) {
    if (window == nullptr || controlId != STATUS_TEXT_ID) {
        return;  // the bar's window text is never shown
    }
    StatusLine status{text != nullptr ? text : ""};
    Shown& state = shown();
    std::lock_guard lock(state.mutex);
    followWindow(state, window);
    showStatusLocked(state, std::move(status));
}

std::intptr_t sendDialogItemMessage(DialogWindow window, int controlId, unsigned message,
                                    std::uintptr_t wParam, std::intptr_t lParam) {
    if (window == nullptr || controlId != PROGRESS_BAR_ID ||
        (message != PROGRESS_SET_RANGE && message != PROGRESS_SET_POS)) {
        return 0;
    }
    Shown& state = shown();
    std::lock_guard lock(state.mutex);
    followWindow(state, window);
    if (message == PROGRESS_SET_RANGE) {
        state.bar.rangeMin = static_cast<int>(lParam & 0xFFFF);
        state.bar.rangeMax = static_cast<int>((lParam >> 16) & 0xFFFF);
    } else {
        state.bar.position = static_cast<int>(static_cast<std::intptr_t>(wParam));
    }
    showBarLocked(state);
    return 0;
}

void endDialog(DialogWindow window, int result) {
    if (window != nullptr) {
        window->end(result);
    }
}

void showMessageBox(DialogWindow /*owner*/, const char* text, const char* caption,
                    unsigned /*style*/) {
    DialogBackend* host = messageBoxHost.load(std::memory_order_acquire);
    if (host != nullptr) {
        host->showError(text != nullptr ? text : "", caption != nullptr ? caption : "");
    }
}

namespace {

// A transfer's status, and with withBar its percent on the bar first.
void showTransfer(DialogWindow window, const std::string& name, int percent, bool withBar) {
    if (window == nullptr) {
        return;
    }
    try {
        StatusLine status = transferStatus(name, percent);
        Shown& state = shown();
        std::lock_guard lock(state.mutex);
        followWindow(state, window);
        if (withBar) {
            state.bar = Bar{0, 100, percent};
            showBarLocked(state);
        }
        showStatusLocked(state, std::move(status));
    } catch (...) {
        // Out of memory for the text: the update goes on without it, and
        // nothing may unwind through a transfer's callback.
    }
}

}  // namespace

void showTransferStatus(DialogWindow window, const std::string& name, int percent) {
    showTransfer(window, name, percent, false);
}

void showTransferProgress(DialogWindow window, const std::string& name, int percent) {
    showTransfer(window, name, percent, true);
}
