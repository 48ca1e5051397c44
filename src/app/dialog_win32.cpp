// The five dialog operations as the Win32 calls: SetDlgItemTextA, SendDlgItemMessageA,
// EndDialog, MessageBoxA.
//
// The hand-over between threads is the window manager's own: SetDlgItemTextA
// and SendDlgItemMessageA from a background thread are sent to the dialog's
// thread, which handles them in the modal loop while the caller waits, and
// the main thread never waits for a background thread. Once the dialog has
// ended its window handle names no window, so the calls fail at once; the
// ended flag only spares them the round trip to the window manager.
#include "app/dialog_win32.h"

#include <atomic>

namespace {

class Win32Dialog final : public DialogBackend {
  public:
    void bind(HWND window) { window_.store(window, std::memory_order_release); }
    void end() { ended_.store(true, std::memory_order_release); }

    void setItemText(int controlId, const std::string& text) override {
        if (HWND window = live()) {
            SetDlgItemTextA(window, controlId, text.c_str());
        }
    }

    void sendItemMessage(int controlId, unsigned message, std::uintptr_t wParam,
                         std::intptr_t lParam) override {
        if (HWND window = live()) {
            SendDlgItemMessageA(window, controlId, message, wParam, lParam);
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
    HWND live() const {
        return ended_.load(std::memory_order_acquire) ? nullptr
                                                      : window_.load(std::memory_order_acquire);
    }

    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> ended_{false};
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
