// The dialog backend as the Win32 calls: SetDlgItemTextA, SendDlgItemMessageA
// with the progress bar's PBM_SETRANGE and PBM_SETPOS, EndDialog, MessageBoxA.
//
// The status text and the bar are handed to the dialog's thread without a
// wait: the caller stores what the control is to show and posts one
// SHOW_PENDING_MESSAGE, unless one is already on its way; the dialog's thread
// then shows the latest of each with the same calls on its own window. A
// SetDlgItemTextA or SendDlgItemMessageA from a background thread is sent to
// the dialog's thread and waits for its turn in the modal loop (under Wine
// that wait made a patch of 2,000 small files take several times as long as
// the files themselves). The main thread never waits for a background thread.
// Once the dialog has ended its window handle names no window, so the calls
// fail at once; the ended flag only spares them the round trip to the window
// manager.
#include "window/dialog_win32.h"

#include <commctrl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace {

class Win32Dialog final : public DialogBackend {
  public:
    void bind(HWND window) { window_.store(window, std::memory_order_release); }
    void markEnded() { ended_.store(true, std::memory_order_release); }

    void showStatus(const StatusLine& status) override {
        HWND window = live();
        if (window == nullptr) {
            return;
        }
        std::string text = status.text();
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        postOnce(window);
    }

    void showProgress(int percent) override {
        HWND window = live();
        if (window == nullptr) {
            return;
        }
        std::lock_guard lock(mutex_);
        percent_ = percent;
        postOnce(window);
    }

    // On the dialog's thread: what was handed over since the last turn.
    void showPending(HWND window) {
        std::optional<std::string> text;
        std::optional<int> percent;
        {
            std::lock_guard lock(mutex_);
            text.swap(text_);
            percent.swap(percent_);
            posted_ = false;  // what comes from now on is posted anew
        }
        // The bar before the text, as the transfer reports them.
        if (percent) {
            SendDlgItemMessageA(window, PROGRESS_BAR_ID, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
            SendDlgItemMessageA(window, PROGRESS_BAR_ID, PBM_SETPOS, static_cast<WPARAM>(*percent),
                                0);
        }
        if (text) {
            SetDlgItemTextA(window, STATUS_TEXT_ID, text->c_str());
        }
    }

    void end(int result) override {
        if (HWND window = live()) {
            EndDialog(window, result);
        }
    }

    void showError(const std::string& text, const std::string& caption) override {
        // No owner: the box blocks only the calling thread; the dialog stays live.
        MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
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
    std::optional<std::string> text_;  // the status text to show next
    std::optional<int> percent_;       // the bar's fill to show next
    bool posted_ = false;              // a SHOW_PENDING_MESSAGE is on its way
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
    static_cast<Win32Dialog&>(win32Dialog()).markEnded();
}

void showPendingWin32Dialog(HWND window) {
    static_cast<Win32Dialog&>(win32Dialog()).showPending(window);
}
