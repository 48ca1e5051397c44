// The five operations through which background threads reach the updater window.
#pragma once

#include <cstdint>
#include <string>

// Control ids inside the updater window.
inline constexpr int PROGRESS_BAR_ID = 1;
inline constexpr int STATUS_TEXT_ID = 2;

// Progress bar messages, with the numbers the window protocol gives them.
inline constexpr unsigned PROGRESS_SET_RANGE = 0x0401;  // lParam: low word min, high word max
inline constexpr unsigned PROGRESS_SET_POS = 0x0402;    // wParam: position

inline constexpr unsigned MESSAGE_BOX_OK = 0x0000;  // one OK button, no icon

// What a window (GTK, terminal, Win32, or the recorder of the tests) must do.
// Implementations are called from background threads and must be thread-safe:
// each call returns after the main thread has applied it (or, for a text or a
// bar message, has been handed it to show in its next turn), or at once
// (without effect) once the window has ended.
class DialogBackend {
  public:
    virtual void setItemText(int controlId, const std::string& text) = 0;
    virtual void sendItemMessage(int controlId, unsigned message, std::uintptr_t wParam,
                                 std::intptr_t lParam) = 0;
    virtual void endDialog(int result) = 0;
    // Blocks only the calling thread until the player dismisses the box.
    virtual void showMessageBox(const std::string& text, const std::string& caption,
                                unsigned style) = 0;

  protected:
    ~DialogBackend() = default;  // backends live until the process ends
};

using DialogWindow = DialogBackend*;

// Set once on the main thread before the update run starts; never cleared.
extern DialogWindow dialogWindow;

// The message box has no owner window; it goes to the platform's box host,
// which the entry point sets (the same backend as the window, as a rule).
void setMessageBoxHost(DialogBackend* host);

// Thread-safe; each returns at once when window is null. A text, or a bar
// range or position, that is what the same control of the same window was
// last given is not sent again: the window already shows it.
void setDialogItemText(DialogWindow window, int controlId, const char* text);
std::intptr_t sendDialogItemMessage(DialogWindow window, int controlId, unsigned message,
                                    std::uintptr_t wParam, std::intptr_t lParam);
// Forgets what the window was given: the next text and bar message reach it
// whatever they say (a window made anew, perhaps at the address of the last).
void forgetShownDialogState();
void endDialog(DialogWindow window, int result);
// owner is always null in this system; without a host the call returns at once.
void showMessageBox(DialogWindow owner, const char* text, const char* caption, unsigned style);
