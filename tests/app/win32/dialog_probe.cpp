// Looks at the updater dialog from another Windows process and prints what the tests check.
// Usage: dialog_probe.exe CAPTION [WPARAM]   (exit 1 when no such dialog is there)
//   WPARAM (hex): sends the dialog WM_COMMAND with this wParam first, as a
//   control or the dialog manager would, and waits for it to be handled.
//
// Prints one "key value..." line each: the client area in pixels, 164 x 46
// dialog units in pixels by the metrics of the font that "MS Shell Dlg" 8 pt
// gives on this system (as the dialog manager converts them: MapDialogRect
// does not work from another process), the window's rectangle and the work
// area it is centred in, its styles, and the two controls' classes and
// texts (UTF-8) and the bar's position; of a message box ("Updating Error"),
// its text as control65535_text.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The dialog manager's base units for a template font: the average width of
// the 52 letters, rounded, and the font's height.
SIZE fontBaseUnits(const wchar_t* face, int points) {
    HDC screen = GetDC(nullptr);
    HFONT font =
        CreateFontW(-MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL,
                    FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, PROOF_QUALITY, FF_DONTCARE, face);
    HGDIOBJ previous = SelectObject(screen, font);
    static const wchar_t LETTERS[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE extent{};
    GetTextExtentPoint32W(screen, LETTERS, 52, &extent);
    TEXTMETRICW metrics{};
    GetTextMetricsW(screen, &metrics);
    wchar_t chosen[LF_FACESIZE] = {};
    GetTextFaceW(screen, LF_FACESIZE, chosen);
    std::printf("font_face %ls\n", chosen);
    SelectObject(screen, previous);
    DeleteObject(font);
    ReleaseDC(nullptr, screen);
    return SIZE{(extent.cx / 26 + 1) / 2, metrics.tmHeight};
}

void printControl(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    char className[64] = {};
    GetClassNameA(control, className, sizeof(className));
    // The text as the control holds it (UTF-16), printed as UTF-8: what the
    // player reads, whatever this probe's own code page.
    wchar_t wide[512] = {};
    GetWindowTextW(control, wide, 512);
    char text[2048] = {};
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof(text), nullptr, nullptr);
    std::printf("control%d_class %s\n", id, className);
    std::printf("control%d_text %s\n", id, text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: dialog_probe CAPTION [WPARAM]\n");
        return 2;
    }
    HWND dialog = FindWindowA("#32770", argv[1]);
    if (dialog == nullptr) {
        std::printf("no_dialog\n");
        return 1;
    }
    if (argc == 3) {
        const WPARAM command = std::strtoull(argv[2], nullptr, 16);
        SendMessageA(dialog, WM_COMMAND, command, 0);
    }
    RECT client{};
    GetClientRect(dialog, &client);
    std::printf("client %ld %ld\n", client.right, client.bottom);

    SIZE base = fontBaseUnits(L"MS Shell Dlg", 8);
    std::printf("font_units %d %d\n", MulDiv(164, base.cx, 4), MulDiv(46, base.cy, 8));

    RECT window{};
    GetWindowRect(dialog, &window);
    std::printf("window %ld %ld %ld %ld\n", window.left, window.top, window.right - window.left,
                window.bottom - window.top);
    RECT work{};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    std::printf("work_area %ld %ld %ld %ld\n", work.left, work.top, work.right - work.left,
                work.bottom - work.top);
    std::printf("style %08lx %08lx\n",
                static_cast<unsigned long>(GetWindowLongA(dialog, GWL_STYLE)),
                static_cast<unsigned long>(GetWindowLongA(dialog, GWL_EXSTYLE)));
    printControl(dialog, 1);
    printControl(dialog, 2);
    printControl(dialog, 0xFFFF);  // a message box's text
    std::printf("bar_position %ld\n",
                static_cast<long>(SendDlgItemMessageA(dialog, 1, PBM_GETPOS, 0, 0)));
    std::fflush(stdout);
    return 0;
}
