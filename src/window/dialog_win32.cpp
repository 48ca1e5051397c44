// The five dialog operations as the Win32 calls: SetDlgItemTextA, SendDlgItemMessageA,
// EndDialog, MessageBoxA.
//
// The status text and the bar are handed to the dialog's thread without a
// wait: the caller stores what the control is to show and posts one
// SHOW_PENDING_MESSAGE, unless one is already on its way; the dialog's thread
// then shows the latest of each with the same calls on its own window. A
// SetDlgItemTextA or SendDlgItemMessageA from a background thread is sent to
// the dialog's thread and waits for its turn in the modal loop (under Wine
// that wait made a patch of 2,000 small files take several times as long as
// the files themselves). Other messages are still sent and waited for. The
// main thread never waits for a background thread. Once the dialog has ended
// its window handle names no window, so the calls fail at once; the ended
// flag only spares them the round trip to the window manager.
#include "window/dialog_win32.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

struct PendingText {
    int controlId;
    std::string text;
};
struct PendingMessage {
    int controlId;
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

class Win32Dialog final : public DialogBackend {
  public:
    void bind(HWND window) { window_.store(window, std::memory_order_release); }
    void end() { ended_.store(true, std::memory_order_release); }

    void setItemText(int controlId, const std::string& text) override {
        HWND window = live();
        if (window == nullptr) {
            return;
        }
        std::lock_guard lock(mutex_);
        auto pending = std::find_if(texts_.begin(), texts_.end(), [&](const PendingText& item) {
            return item.controlId == controlId;
        });
        if (pending != texts_.end()) {
            pending->text = text;
        } else {
            texts_.push_back({controlId, text});
        }
        postOnce(window);
    }

    void sendItemMessage(int controlId, unsigned message, std::uintptr_t wParam,
                         std::intptr_t lParam) override {
        HWND window = live();
        if (window == nullptr) {
            return;
        }
        if (message != PROGRESS_SET_RANGE && message != PROGRESS_SET_POS) {
            SendDlgItemMessageA(window, controlId, message, wParam, lParam);
            return;
        }
        std::lock_guard lock(mutex_);
        // In the order first given: a range before the position it bounds.
        auto pending =
            std::find_if(messages_.begin(), messages_.end(), [&](const PendingMessage& item) {
                return item.controlId == controlId && item.message == message;
            });
        if (pending != messages_.end()) {
            pending->wParam = wParam;
            pending->lParam = lParam;
        } else {
            messages_.push_back({controlId, message, wParam, lParam});
        }
        postOnce(window);
    }

    // On the dialog's thread: what was handed over since the last turn.
    void showPending(HWND window) {
        std::vector<PendingText> texts;
        std::vector<PendingMessage> messages;
        {
            std::lock_guard lock(mutex_);
            texts.swap(texts_);
            messages.swap(messages_);
            posted_ = false;  // what comes from now on is posted anew
        }
        for (const PendingMessage& item : messages) {
            SendDlgItemMessageA(window, item.controlId, item.message, item.wParam, item.lParam);
        }
        for (const PendingText& item : texts) {
            SetDlgItemTextA(window, item.controlId, item.text.c_str());
        }
    }

    void endDialog(int result) override {
        if (HWND window = live()) {
            EndDialog(window, result);
        }
    }

    void showMessageBox(const std::string& text, const std::string& caption,
                        unsigned style) override {
        // No owner: the box blocks only the calling thread; the dialog stays live.
        MessageBoxA(nullptr, text.c_str(), caption.c_str(), style);
    }

  private:
    // Under mutex_.
    void postOnce(HWND window) {
        if (!posted_) {
            posted_ = PostMessageA(window, SHOW_PENDING_MESSAGE, 0, 0) != 0;
        }
    }

    HWND live() const {
        return ended_.load(std::memory_order_acquire) ? nullptr
                                                      : window_.load(std::memory_order_acquire);
    }

    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::vector<PendingText> texts_;
    std::vector<PendingMessage> messages_;
    bool posted_ = false;  // a SHOW_PENDING_MESSAGE is on its way
};

}  // namespace

DialogBackend& win32Dialog() {
    static Win32Dialog& dialog = *new Win32Dialog;  // never destroyed: see the header
    return dialog;
}

void bindWin32Dialog(HWND window) {
    static_cast<Win32Dialog&>(win32Dialog()).bind(window);
}

void endWin32Dialog() {
    static_cast<Win32Dialog&>(win32Dialog()).end();
}

void showPendingWin32Dialog(HWND window) {
    static_cast<Win32Dialog&>(win32Dialog()).showPending(window);
}
