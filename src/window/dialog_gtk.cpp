// The updater window on GTK 3.
//
// Hand-over between threads: GTK may only be touched on the main thread, while
// the update run and the download workers report from threads of their own.
// Each of their operations becomes a request that is queued on the main loop
// (g_idle_add_full) and the caller waits on a condition variable until the main
// thread has applied it, so every call is synchronous like the window messages
// it stands for. The main thread never waits for a background thread. Requests
// are queued below the redraw and input priorities, so a worker that reports
// without pause can neither starve the painting of the bar nor delay Esc. When
// the window ends, `ended` is set under the mutex and every waiter is woken:
// pending and later operations return at once without effect, so neither a
// window closed during a transfer nor an error box left open can hold a
// background thread for ever. Requests still queued then find `ended` set and
// do nothing.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "window/updater_window.h"

namespace {

constexpr const char* WINDOW_CAPTION = "Ravelkin Updater";
constexpr int FONT_POINTS = 8;

// The template, in dialog units.
constexpr int CLIENT_WIDTH_DLU = 164;
constexpr int CLIENT_HEIGHT_DLU = 46;
constexpr int BAR_X = 7, BAR_Y = 7, BAR_WIDTH = 154, BAR_HEIGHT = 14;
constexpr int TEXT_X = 9, TEXT_Y = 28, TEXT_WIDTH = 148, TEXT_HEIGHT = 11;

// GLib sources are GDestroyNotify/GCallback based; these small owners keep
// the GTK objects of one window and free them in one place.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Names come from the network as bytes; GTK wants UTF-8.
std::string validUtf8(const std::string& text) {
    GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid ? std::string(valid.get()) : std::string();
}

// Dialog base units of a font, as the dialog manager measures them: the
// average width of the 52 Latin letters and the height of a line.
struct DialogUnits {
    int baseX = 6;
    int baseY = 13;

    int x(int units) const { return (units * baseX + 2) / 4; }
    int y(int units) const { return (units * baseY + 4) / 8; }
};

DialogUnits measureDialogUnits(GtkWidget* widget, const PangoFontDescription* font) {
    DialogUnits units;
    GObjectPtr<PangoLayout> layout(gtk_widget_create_pango_layout(
        widget, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    pango_layout_set_font_description(layout.get(), font);
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout.get(), &width, &height);
    if (width > 0 && height > 0) {
        units.baseX = (width / 26 + 1) / 2;
        units.baseY = height;
    }
    return units;
}

// The system's font family at the template's size.
PangoFontDescription* templateFont() {
    gchar* systemFont = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &systemFont, nullptr);
    PangoFontDescription* font =
        pango_font_description_from_string(systemFont != nullptr ? systemFont : "Sans");
    g_free(systemFont);
    pango_font_description_set_size(font, FONT_POINTS * PANGO_SCALE);
    return font;
}

void applyStyle(const DialogUnits& units) {
    char css[1024];
    std::snprintf(css, sizeof css,
                  ".ravelkin-updater, .ravelkin-updater * { font-size: %dpt; }\n"
                  ".ravelkin-updater headerbar { min-height: 0; padding: 0 0 0 6px; }\n"
                  ".ravelkin-updater headerbar .title { font-weight: bold; }\n"
                  ".ravelkin-updater headerbar button.titlebutton"
                  " { min-height: 0; min-width: 0; padding: 3px; margin: 2px; }\n"
                  ".ravelkin-updater progressbar trough,"
                  " .ravelkin-updater progressbar progress"
                  " { min-height: %dpx; border-radius: 0; }\n",
                  FONT_POINTS, units.y(BAR_HEIGHT) - 2);
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// A caption with the title and a close button only, drawn by GTK itself, so
// the window looks the same under every window manager (and under none).
GtkWidget* captionBar(const char* title) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title);
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":close");
    return bar;
}

class GtkUpdaterWindow final : public UpdaterWindow {
  public:
    bool open();

    void showStatus(const StatusLine& status) override;
    void showProgress(int percent) override;
    void end(int result) override;
    void showError(const std::string& text, const std::string& caption) override;
    void runUntilEnded() override;

  private:
    struct Request {
        GtkUpdaterWindow* window;
        // Runs on the main thread; false when the request completes later (the box).
        std::function<bool(const std::shared_ptr<Request>&)> apply;
        bool done = false;  // guarded by mutex_
    };
    using RequestPtr = std::shared_ptr<Request>;

    static gboolean dispatch(gpointer holder);
    static void releaseHolder(gpointer holder) { delete static_cast<RequestPtr*>(holder); }
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);
    static void onDestroy(GtkWidget*, gpointer self);
    static void onBoxResponse(GtkDialog* box, gint, gpointer holder);
    static void releaseBoxHolder(gpointer holder, GClosure*) { releaseHolder(holder); }

    // Blocks the calling background thread until the main thread has applied
    // the request or the window has ended.
    void deliver(std::function<bool(const RequestPtr&)> apply);
    void complete(const RequestPtr& request);
    bool openBox(const RequestPtr& request, const std::string& text, const std::string& caption);
    void finish();  // main thread: the window ends, whoever asked

    std::thread::id mainThread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;  // written on the main thread only, under mutex_

    // Main thread only.
    GtkWidget* window_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkWidget* status_ = nullptr;
    std::set<GtkWidget*> boxes_;
};

bool GtkUpdaterWindow::open() {
    mainThread_ = std::this_thread::get_id();
    PangoFontDescription* font = templateFont();

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    DialogUnits units = measureDialogUnits(window_, font);
    pango_font_description_free(font);
    applyStyle(units);

    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "ravelkin-updater");
    gtk_window_set_title(GTK_WINDOW(window_), WINDOW_CAPTION);
    gtk_window_set_titlebar(GTK_WINDOW(window_), captionBar(WINDOW_CAPTION));
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);

    GtkWidget* client = gtk_fixed_new();
    gtk_widget_set_size_request(client, units.x(CLIENT_WIDTH_DLU), units.y(CLIENT_HEIGHT_DLU));

    bar_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar_, units.x(BAR_WIDTH), units.y(BAR_HEIGHT));
    gtk_fixed_put(GTK_FIXED(client), bar_, units.x(BAR_X), units.y(BAR_Y));

    status_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status_), 0.0f);
    gtk_label_set_yalign(GTK_LABEL(status_), 0.0f);
    // Keep both the file's name and the percentage in sight when a name is long.
    gtk_label_set_ellipsize(GTK_LABEL(status_), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_width_chars(GTK_LABEL(status_), 1);
    gtk_label_set_max_width_chars(GTK_LABEL(status_), 1);
    gtk_widget_set_size_request(status_, units.x(TEXT_WIDTH), units.y(TEXT_HEIGHT));
    gtk_fixed_put(GTK_FIXED(client), status_, units.x(TEXT_X), units.y(TEXT_Y));

    gtk_container_add(GTK_CONTAINER(window_), client);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    gtk_widget_show_all(window_);
    return true;
}

void GtkUpdaterWindow::deliver(std::function<bool(const RequestPtr&)> apply) {
    if (std::this_thread::get_id() == mainThread_) {
        // Only the window's own handlers run here; a box cannot be waited for
        // on the thread that has to show it.
        if (!ended_) {
            apply(nullptr);
        }
        return;
    }
    auto request = std::make_shared<Request>(Request{this, std::move(apply)});
    std::unique_lock lock(mutex_);
    if (ended_) {
        return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, dispatch, new RequestPtr(request), releaseHolder);
    changed_.wait(lock, [&] { return request->done || ended_; });
}

gboolean GtkUpdaterWindow::dispatch(gpointer holder) {
    const RequestPtr& request = *static_cast<RequestPtr*>(holder);
    GtkUpdaterWindow& self = *request->window;
    {
        // Taking the lock also makes the caller's writes to the request visible.
        std::lock_guard lock(self.mutex_);
        if (self.ended_) {
            return G_SOURCE_REMOVE;
        }
    }
    if (request->apply(request)) {
        self.complete(request);
    }
    return G_SOURCE_REMOVE;
}

void GtkUpdaterWindow::complete(const RequestPtr& request) {
    if (request == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    request->done = true;
    changed_.notify_all();
}

void GtkUpdaterWindow::showStatus(const StatusLine& status) {
    deliver([this, text = status.text()](const RequestPtr&) {
        gtk_label_set_text(GTK_LABEL(status_), validUtf8(text).c_str());
        return true;
    });
}

void GtkUpdaterWindow::showProgress(int percent) {
    deliver([this, percent](const RequestPtr&) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), percent / 100.0);
        return true;
    });
}

void GtkUpdaterWindow::end(int /*result*/) {
    deliver([this](const RequestPtr&) {
        finish();
        return true;
    });
}

void GtkUpdaterWindow::showError(const std::string& text, const std::string& caption) {
    if (std::this_thread::get_id() == mainThread_) {
        return;
    }
    deliver([this, text, caption](const RequestPtr& request) {
        return openBox(request, text, caption);
    });
}

// The box belongs to the updater window (it stays above it and goes with it)
// but is not modal to it: the player can still close the updater window, which
// ends the box too and releases the waiting thread.
bool GtkUpdaterWindow::openBox(const RequestPtr& request, const std::string& text,
                               const std::string& caption) {
    const std::string title = validUtf8(caption);
    GtkWidget* box =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                               GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s", validUtf8(text).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "ravelkin-updater");
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_window_set_titlebar(GTK_WINDOW(box), captionBar(title.c_str()));
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
    g_signal_connect_data(box, "response", G_CALLBACK(onBoxResponse), new RequestPtr(request),
                          releaseBoxHolder, GConnectFlags(0));
    boxes_.insert(box);
    gtk_widget_show_all(box);
    return false;
}

void GtkUpdaterWindow::onBoxResponse(GtkDialog* box, gint, gpointer holder) {
    RequestPtr request = *static_cast<RequestPtr*>(holder);
    GtkUpdaterWindow& self = *request->window;
    self.boxes_.erase(GTK_WIDGET(box));
    gtk_widget_destroy(GTK_WIDGET(box));  // releases the holder; `request` keeps it alive
    self.complete(request);
}

void GtkUpdaterWindow::finish() {
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        changed_.notify_all();
    }
    std::set<GtkWidget*> boxes;
    boxes.swap(boxes_);
    for (GtkWidget* box : boxes) {
        gtk_widget_destroy(box);
    }
    GtkWidget* window = window_;
    window_ = nullptr;
    if (window != nullptr) {
        gtk_widget_destroy(window);
    }
}

gboolean GtkUpdaterWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkUpdaterWindow*>(self)->finish();
    return TRUE;
}

gboolean GtkUpdaterWindow::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    const bool alt = (event->state & GDK_MOD1_MASK) != 0;
    switch (event->keyval) {
        case GDK_KEY_Escape:
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter:
            static_cast<GtkUpdaterWindow*>(self)->finish();
            return TRUE;
        case GDK_KEY_F4:
            // Window managers usually take Alt+F4 themselves; without one we do.
            if (alt) {
                static_cast<GtkUpdaterWindow*>(self)->finish();
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

void GtkUpdaterWindow::onDestroy(GtkWidget* widget, gpointer self) {
    auto& window = *static_cast<GtkUpdaterWindow*>(self);
    if (window.window_ == widget) {
        window.finish();  // destroyed from outside (the display went away)
    }
}

void GtkUpdaterWindow::runUntilEnded() {
    // Ctrl+C in the terminal the updater was started from closes the window too.
    g_unix_signal_add(
        SIGINT,
        [](gpointer self) -> gboolean {
            static_cast<GtkUpdaterWindow*>(self)->finish();
            return G_SOURCE_REMOVE;
        },
        this);
    while (!ended_) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // Let the window disappear before the game comes up.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_flush(gdk_display_get_default());
}

}  // namespace

UpdaterWindow* openGtkWindow(int* argc, char*** argv) {
    gtk_disable_setlocale();
    if (!gtk_init_check(argc, argv)) {
        return nullptr;
    }
    // Never destroyed: background threads may still call it while the process exits.
    auto* window = new GtkUpdaterWindow;
    if (!window->open()) {
        return nullptr;
    }
    return window;
}
