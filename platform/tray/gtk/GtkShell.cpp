// The shell's back end on an X display: notification icons on the X system
// tray through GTK 3's status icons, their popup menus and the dialogs.
// GTK runs on a thread of its own; every call hands its work to that thread
// and waits for it. The only way back is PostMessageW, which never blocks,
// so a caller that holds its own locks cannot deadlock with GTK.

#include <platform/ShellBackend.h>

#include "../WideText.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// GtkStatusIcon is GTK 3's only way onto the X system tray; it is deprecated
// for other desktops, not for this one.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using platform::tray::toUtf8;

// Dialog units to pixels for the dialogs' 8-point font: 4 horizontal units
// are one average character (6 px), 8 vertical units one line (13 px).
int horizontalPixels(int units)
{
    return units * 6 / 4;
}

int verticalPixels(int units)
{
    return units * 13 / 8;
}

class GtkShell : public platform::ShellBackend
{
public:
    /// Null when the display does not open.
    static GtkShell* create()
    {
        auto* shell = new GtkShell;
        if (!shell->start())
        {
            delete shell;
            return nullptr;
        }
        return shell;
    }

    bool addIcon(const platform::ShellIcon& icon) override
    {
        return run<bool>([this, icon] {
            GtkStatusIcon* status = gtk_status_icon_new();
            auto* record = new IconRecord{this, icon, status};
            mIcons[{icon.window, icon.id}] = record;
            g_signal_connect(status, "button-press-event", G_CALLBACK(onButtonPress), record);
            g_signal_connect(status, "size-changed", G_CALLBACK(onSizeChanged), record);
            show(*record);
            gtk_status_icon_set_visible(status, TRUE);
            return true;
        });
    }

    bool modifyIcon(const platform::ShellIcon& icon) override
    {
        return run<bool>([this, icon] {
            const auto found = mIcons.find({icon.window, icon.id});
            if (found == mIcons.end())
                return false;
            found->second->icon = icon;
            show(*found->second);
            return true;
        });
    }

    bool deleteIcon(HWND window, UINT id) override
    {
        return run<bool>([this, window, id] {
            const auto found = mIcons.find({window, id});
            if (found == mIcons.end())
                return false;
            IconRecord* record = found->second;
            mIcons.erase(found);
            gtk_status_icon_set_visible(record->status, FALSE);
            g_object_unref(record->status);
            delete record;
            return true;
        });
    }

    POINT cursorPosition() override
    {
        return run<POINT>([] {
            POINT point{0, 0};
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (pointer != nullptr)
            {
                gint x = 0;
                gint y = 0;
                gdk_device_get_position(pointer, nullptr, &x, &y);
                point = {x, y};
            }
            return point;
        });
    }

    bool setForegroundWindow(HWND) override
    {
        return true;
    }

    UINT_PTR trackPopupMenu(const std::vector<platform::ShellMenuItem>& items, UINT flags, int x,
                            int y, HWND) override
    {
        auto state = std::make_shared<MenuState>();
        run<bool>([this, items, flags, x, y, state] {
            popUpMenu(items, flags, x, y, state);
            return true;
        });
        std::unique_lock<std::mutex> lock(state->mutex);
        state->done.wait(lock, [&state] { return state->finished; });
        return state->chosen;
    }

    void dialogOpened(const platform::ShellDialog& dialog) override
    {
        run<bool>([this, dialog] {
            openDialog(dialog);
            return true;
        });
    }

    void dialogItemTextChanged(HWND dialog, int itemId, const std::u16string& text) override
    {
        run<bool>([this, dialog, itemId, text] {
            const auto found = mDialogs.find(dialog);
            if (found == mDialogs.end())
                return false;
            const auto label = found->second.labels.find(itemId);
            if (label != found->second.labels.end())
                gtk_label_set_text(GTK_LABEL(label->second), toUtf8(text).c_str());
            return true;
        });
    }

    void dialogClosed(HWND dialog, INT_PTR) override
    {
        run<bool>([this, dialog] {
            const auto found = mDialogs.find(dialog);
            if (found == mDialogs.end())
                return false;
            gtk_widget_destroy(found->second.window);
            mDialogs.erase(found);
            return true;
        });
    }

private:
    struct IconRecord
    {
        GtkShell* shell;
        platform::ShellIcon icon;
        GtkStatusIcon* status;
    };

    struct MenuState
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        UINT_PTR chosen = 0;
    };

    struct MenuItemRecord
    {
        std::shared_ptr<MenuState> state;
        UINT_PTR command;
    };

    struct DialogRecord
    {
        GtkWidget* window;
        std::map<int, GtkWidget*> labels;
    };

    struct DialogButton
    {
        HWND dialog;
        int id;
    };

    bool start()
    {
        auto opened = std::make_shared<std::promise<bool>>();
        auto result = opened->get_future();
        mThread = std::thread([opened] {
            if (!gtk_init_check(nullptr, nullptr))
            {
                opened->set_value(false);
                return;
            }
            // Reported from inside the loop: until the loop owns the main
            // context, g_main_context_invoke from another thread would run
            // the work on that thread instead of this one.
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* promise = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                    (*promise)->set_value(true);
                    delete promise;
                    return G_SOURCE_REMOVE;
                },
                new std::shared_ptr<std::promise<bool>>(opened));
            gtk_main();
        });
        if (result.get())
        {
            // Runs as long as the process: the shell is never taken down.
            mThread.detach();
            return true;
        }
        mThread.join();
        return false;
    }

    // Runs work on the GTK thread and returns its result.
    template <class R>
    R run(std::function<R()> work)
    {
        struct Call
        {
            std::function<R()> work;
            std::promise<R> result;
        };
        auto* call = new Call{std::move(work), {}};
        auto future = call->result.get_future();
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->result.set_value(c->work());
                delete c;
                return G_SOURCE_REMOVE;
            },
            call);
        return future.get();
    }

    // The picture of the icon's resource that fits the tray's size best:
    // the smallest one at least that size, scaled to it.
    static GdkPixbuf* pictureOf(HICON handle, int size)
    {
        const platform::IconResource* icon = platform::iconOfHandle(handle);
        if (icon == nullptr || icon->imageCount == 0)
            return nullptr;
        const platform::IconImage* best = nullptr;
        for (std::size_t i = 0; i < icon->imageCount; ++i)
        {
            const platform::IconImage& image = icon->images[i];
            const bool fits = static_cast<int>(image.size) >= size;
            if (best == nullptr ||
                (fits && (static_cast<int>(best->size) < size || image.size < best->size)) ||
                (!fits && static_cast<int>(best->size) < size && image.size > best->size))
                best = &image;
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr)
            return nullptr;
        GdkPixbuf* picture = nullptr;
        if (gdk_pixbuf_loader_write(loader, best->png, best->length, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr))
        {
            picture = gdk_pixbuf_loader_get_pixbuf(loader);
            if (picture != nullptr)
            {
                picture = static_cast<int>(best->size) == size
                              ? GDK_PIXBUF(g_object_ref(picture))
                              : gdk_pixbuf_scale_simple(picture, size, size, GDK_INTERP_BILINEAR);
            }
        }
        else
        {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
        return picture;
    }

    static void show(IconRecord& record, int size = 0)
    {
        if (size <= 0)
            size = gtk_status_icon_get_size(record.status);
        if (size <= 0)
            size = 24;
        if (GdkPixbuf* picture = pictureOf(record.icon.icon, size))
        {
            gtk_status_icon_set_from_pixbuf(record.status, picture);
            g_object_unref(picture);
        }
        gtk_status_icon_set_tooltip_text(record.status, toUtf8(record.icon.tip).c_str());
    }

    static gboolean onSizeChanged(GtkStatusIcon*, gint size, gpointer data)
    {
        show(*static_cast<IconRecord*>(data), size);
        return TRUE;
    }

    static gboolean onButtonPress(GtkStatusIcon*, GdkEventButton* event, gpointer data)
    {
        auto* record = static_cast<IconRecord*>(data);
        if (record->icon.callbackMessage == 0 || event->type != GDK_BUTTON_PRESS)
            return FALSE;
        UINT mouse = 0;
        if (event->button == 1)
            mouse = WM_LBUTTONDOWN;
        else if (event->button == 3)
            mouse = WM_RBUTTONDOWN;
        else
            return FALSE;
        // A menu that the click brings up grabs the pointer on its behalf.
        if (record->shell->mLastClick != nullptr)
            gdk_event_free(record->shell->mLastClick);
        record->shell->mLastClick = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
        PostMessageW(record->icon.window, record->icon.callbackMessage, record->icon.id, mouse);
        return TRUE;
    }

    static void finishMenu(const std::shared_ptr<MenuState>& state, UINT_PTR chosen)
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->finished)
            return;
        state->finished = true;
        state->chosen = chosen;
        state->done.notify_all();
    }

    using ClosingMenu = std::pair<GtkWidget*, std::shared_ptr<MenuState>>;

    static void deleteMenuState(gpointer data, GClosure*)
    {
        delete static_cast<std::shared_ptr<MenuState>*>(data);
    }

    static void onMenuDeactivated(GtkMenuShell* shell, gpointer data)
    {
        auto* closing = new ClosingMenu(GTK_WIDGET(shell), *static_cast<std::shared_ptr<MenuState>*>(data));
        g_idle_add(finishClosedMenu, closing);
    }

    static gboolean finishClosedMenu(gpointer data)
    {
        auto* closing = static_cast<ClosingMenu*>(data);
        finishMenu(closing->second, 0);
        gtk_widget_destroy(closing->first);
        delete closing;
        return G_SOURCE_REMOVE;
    }

    void popUpMenu(const std::vector<platform::ShellMenuItem>& items, UINT flags, int x, int y,
                   const std::shared_ptr<MenuState>& state)
    {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : items)
        {
            GtkWidget* entry = gtk_menu_item_new_with_label(toUtf8(item.text).c_str());
            g_signal_connect_data(
                entry, "activate",
                G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    const auto* record = static_cast<MenuItemRecord*>(data);
                    finishMenu(record->state, record->command);
                }),
                new MenuItemRecord{state, item.command},
                [](gpointer data, GClosure*) { delete static_cast<MenuItemRecord*>(data); },
                GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            gtk_widget_show(entry);
        }
        // The menu closes before its item is activated: decide once GTK is
        // idle again, when the activation has been seen.
        g_signal_connect_data(menu, "deactivate", G_CALLBACK(onMenuDeactivated),
                              new std::shared_ptr<MenuState>(state), deleteMenuState,
                              GConnectFlags(0));
        GdkWindow* root = gdk_get_default_root_window();
        const GdkRectangle at{x, y, 1, 1};
        const GdkGravity anchor =
            (flags & TPM_BOTTOMALIGN) != 0 ? GDK_GRAVITY_SOUTH_WEST : GDK_GRAVITY_NORTH_WEST;
        gtk_menu_popup_at_rect(GTK_MENU(menu), root, &at, GDK_GRAVITY_NORTH_WEST, anchor, mLastClick);
        if (!gtk_widget_get_visible(menu))
        {
            finishMenu(state, 0);
            gtk_widget_destroy(menu);
        }
    }

    void openDialog(const platform::ShellDialog& dialog)
    {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), toUtf8(dialog.caption).c_str());
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_widget_set_size_request(window, horizontalPixels(dialog.cx), verticalPixels(dialog.cy));
        GtkWidget* layout = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window), layout);
        DialogRecord record{window, {}};
        GtkWidget* defaultButton = nullptr;
        for (const auto& item : dialog.items)
        {
            GtkWidget* control = nullptr;
            const bool button = item.windowClass == u"BUTTON" || item.windowClass == u"Button";
            if (button)
            {
                control = gtk_button_new_with_label(toUtf8(item.text).c_str());
                g_signal_connect_data(
                    control, "clicked",
                    G_CALLBACK(+[](GtkButton*, gpointer data) {
                        const auto* pressed = static_cast<DialogButton*>(data);
                        PostMessageW(pressed->dialog, WM_COMMAND,
                                     MAKEWPARAM(static_cast<WORD>(pressed->id), 0), 0);
                    }),
                    new DialogButton{dialog.dialog, item.id},
                    [](gpointer data, GClosure*) { delete static_cast<DialogButton*>(data); },
                    GConnectFlags(0));
                if ((item.style & 0x0F) == BS_DEFPUSHBUTTON)
                    defaultButton = control;
            }
            else if ((item.style & 0x1F) == SS_ICON)
            {
                GdkPixbuf* picture = pictureOf(item.icon, 32);
                control = picture ? gtk_image_new_from_pixbuf(picture) : gtk_image_new();
                if (picture != nullptr)
                    g_object_unref(picture);
            }
            else
            {
                control = gtk_label_new(toUtf8(item.text).c_str());
                gtk_label_set_xalign(GTK_LABEL(control), 0.0f);
                record.labels.emplace(item.id, control);   // the first item of an id, as the calls find it
            }
            gtk_widget_set_size_request(control, horizontalPixels(item.cx), verticalPixels(item.cy));
            gtk_fixed_put(GTK_FIXED(layout), control, horizontalPixels(item.x), verticalPixels(item.y));
        }
        // Closing the window is the dialog's cancel.
        g_signal_connect_data(
            window, "delete-event",
            G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                PostMessageW(static_cast<HWND>(data), WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
                return TRUE;
            }),
            dialog.dialog, nullptr, GConnectFlags(0));
        gtk_widget_show_all(window);
        if (defaultButton != nullptr)
        {
            gtk_widget_set_can_default(defaultButton, TRUE);
            gtk_widget_grab_default(defaultButton);
            gtk_widget_grab_focus(defaultButton);
        }
        gtk_window_present(GTK_WINDOW(window));
        mDialogs[dialog.dialog] = record;
    }

    std::thread mThread;
    // Touched on the GTK thread only.
    std::map<std::pair<HWND, UINT>, IconRecord*> mIcons;
    std::map<HWND, DialogRecord> mDialogs;
    GdkEvent* mLastClick = nullptr;
};

} // namespace

extern "C" __attribute__((visibility("default"))) platform::ShellBackend* ks_create_gtk_shell()
{
    return GtkShell::create();
}
