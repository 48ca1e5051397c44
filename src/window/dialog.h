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

// The status text in its parts: a transfer's status is its subject
// ("Updating a.pak") and its percent; any other status is a subject alone.
struct StatusLine {
    static constexpr int NO_PERCENT = -1;

    std::string subject;
    int percent = NO_PERCENT;  // 0..100, or NO_PERCENT

    // What the status control shows: "Updating a.pak - 42%", or the subject.
    // Inline: the window module links nothing of the program.
    std::string text() const {
        if (percent == NO_PERCENT) {
            return subject;
        }
        // std::to_string writes an int exactly as a classic-locale stream does.
        return subject + " - " + std::to_string(percent) + "%";
    }
    bool operator==(const StatusLine&) const = default;
};

// What a window (GTK, terminal, Win32, or the recorder of the tests) must do,
// in the program's terms: the operations below decode control ids and bar
// messages, so a backend never sees them.
// Implementations are called from background threads and must be thread-safe:
// each call returns after the main thread has applied it (or, for a status or
// the bar, has been handed it to show in its next turn), or at once (without
// effect) once the window has ended.
class DialogBackend {
  public:
    virtual void showStatus(const StatusLine& status) = 0;
    // percent is the bar's filled part, 0..100.
    virtual void showProgress(int percent) = 0;
    virtual void end(int result) = 0;
    // The one-button error box. Blocks only the calling thread until the
    // player dismisses it.
    virtual void showError(const std::string& text, const std::string& caption) = 0;

  protected:
    ~DialogBackend() = default;  // backends live until the process ends
};

using DialogWindow = DialogBackend*;

// Set once on the main thread before the update run starts; never cleared.
extern DialogWindow dialogWindow;

// The message box has no owner window; it goes to the platform's box host,
// which the entry point sets (the same backend as the window, as a rule).
void setMessageBoxHost(DialogBackend* host);

// Thread-safe; each returns at once when window is null. A status, or a bar
// fill, that is what the window was last given is not sent again: the window
// already shows it. Texts for other controls than the status text, and other
// messages than the bar's range and position, change nothing the window shows
// and are dropped.
void setDialogItemText(DialogWindow window, int controlId, const char* text);
std::intptr_t sendDialogItemMessage(DialogWindow window, int controlId, unsigned message,
                                    std::uintptr_t wParam, std::intptr_t lParam);
// Forgets what the window was given: the next status and bar reach it
// whatever they say (a window made anew, perhaps at the address of the last).
void forgetShownDialogState();
void endDialog(DialogWindow window, int result);
// owner is always null in this system; without a host the call returns at once.
// The window has one kind of box, the one-OK-button box that style names.
void showMessageBox(DialogWindow owner, const char* text, const char* caption, unsigned style);

// A transfer's status, "Updating <name> - <percent>%", with its parts; the
// bar is left as it is. Thread-safe, like setDialogItemText.
void showTransferStatus(DialogWindow window, const std::string& name, int percent);
// A transfer's progress: the bar's range 0..100 and position percent, then
// its status, as the two calls of setDialogItemText and sendDialogItemMessage
// would give them.
void showTransferProgress(DialogWindow window, const std::string& name, int percent);
