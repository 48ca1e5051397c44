// Dispatch of the five dialog operations to the backend that stands for the window.
#include "app/dialog.h"

#include <atomic>

// Plain pointer without locking: both entry points assign it before startRunThread.
DialogWindow dialogWindow = nullptr;

namespace {
std::atomic<DialogBackend*> messageBoxHost{nullptr};
}

void setMessageBoxHost(DialogBackend* host) {
    // Pairs with the acquire load in showMessageBox: a thread that sees the pointer also sees the
    // backend's earlier initialisation.
    messageBoxHost.store(host, std::memory_order_release);
}

void setDialogItemText(DialogWindow window, int controlId, const char* text) {
    if (window != nullptr) {
        // The backend takes a std::string, which must not be built from null.
        window->setItemText(controlId, text != nullptr ? text : "");
    }
}

std::intptr_t sendDialogItemMessage(DialogWindow window, int controlId, unsigned message,
                                    std::uintptr_t wParam, std::intptr_t lParam) {
    if (window != nullptr) {
        window->sendItemMessage(controlId, message, wParam, lParam);
    }
    // Always 0, as the backend call yields no result.
    return 0;
}

void endDialog(DialogWindow window, int result) {
    if (window != nullptr) {
        window->endDialog(result);
    }
}

void showMessageBox(DialogWindow /*owner*/, const char* text, const char* caption, unsigned style) {
    // Loaded once, so the null test and the call use the same pointer.
    DialogBackend* host = messageBoxHost.load(std::memory_order_acquire);
    if (host != nullptr) {
        host->showMessageBox(text != nullptr ? text : "", caption != nullptr ? caption : "", style);
    }
}
