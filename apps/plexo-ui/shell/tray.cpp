#include "tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cmath>

#include "scrivanta/plexo_ui/tray_menu.hpp"

namespace scrivanta::plexo_ui::shell {

namespace {
struct Indicator {
  void* handle = nullptr;
  void* (*app_indicator_new)(const char*, const char*, int) = nullptr;
  void (*app_indicator_set_status)(void*, int) = nullptr;
  void (*app_indicator_set_menu)(void*, GtkMenu*) = nullptr;
  void (*app_indicator_set_title)(void*, const char*) = nullptr;
  void (*app_indicator_set_label)(void*, const char*, const char*) = nullptr;
  void (*app_indicator_set_icon_theme_path)(void*, const char*) = nullptr;
  void (*app_indicator_set_secondary_activate_target)(void*, GtkWidget*) = nullptr;

  std::expected<void, std::string> load() {
    handle = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(std::string("libayatana-appindicator3 could not be loaded: ") + ::dlerror());
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      return fn != nullptr;
    };
    if (get(app_indicator_new, "app_indicator_new") && get(app_indicator_set_status, "app_indicator_set_status") &&
        get(app_indicator_set_menu, "app_indicator_set_menu") &&
        get(app_indicator_set_title, "app_indicator_set_title") &&
        get(app_indicator_set_label, "app_indicator_set_label") &&
        get(app_indicator_set_icon_theme_path, "app_indicator_set_icon_theme_path") &&
        get(app_indicator_set_secondary_activate_target, "app_indicator_set_secondary_activate_target"))
      return {};
    return std::unexpected(std::string("libayatana-appindicator3 lacks a needed function"));
  }
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned;
}

// The product mark: a black ring on a transparent 44 x 44 RGBA image, edges softened by alpha.
std::expected<void, std::string> write_icon(const std::filesystem::path& file) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 44, 44);
  if (!image) return std::unexpected(std::string("cannot create the tray image"));
  const int stride = gdk_pixbuf_get_rowstride(image);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) {
      double d = std::hypot(x - 21.5, y - 21.5);
      double coverage = std::clamp(3.0 - std::abs(d - 15.0), 0.0, 1.0);
      guchar* p = pixels + y * stride + x * 4;
      p[0] = p[1] = p[2] = 0;
      p[3] = static_cast<guchar>(std::lround(coverage * 255));
    }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(image, file.c_str(), "png", &error, nullptr);
  g_object_unref(image);
  if (!saved) {
    std::string why = error ? error->message : "cannot save the tray image";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  return {};
}
}  // namespace

struct Tray::Impl {
  Indicator lib;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  MenuHandler on_menu;
};

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(const std::filesystem::path& icon_folder,
                                                              MenuHandler on_menu) {
  auto impl = std::make_unique<Impl>();
  if (auto loaded = impl->lib.load(); !loaded) return std::unexpected(loaded.error());
  if (!watcher_present()) return std::unexpected(std::string("no StatusNotifierWatcher on the session bus"));
  if (auto icon = write_icon(icon_folder / "plexo-tray.png"); !icon) return std::unexpected(icon.error());
  impl->on_menu = std::move(on_menu);
  impl->indicator =
      impl->lib.app_indicator_new(std::string(tray::kTrayId).c_str(), "plexo-tray", kCategoryApplicationStatus);
  if (!impl->indicator) return std::unexpected(std::string("the tray icon could not be created"));
  impl->lib.app_indicator_set_icon_theme_path(impl->indicator, icon_folder.c_str());
  impl->lib.app_indicator_set_title(impl->indicator, std::string(tray::kTooltip).c_str());
  auto tray = std::unique_ptr<Tray>(new Tray(std::move(impl)));
  if (auto menu = tray->set_menu(false); !menu) return std::unexpected(menu.error());
  tray->impl_->lib.app_indicator_set_status(tray->impl_->indicator, kStatusActive);
  return tray;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

std::expected<void, std::string> Tray::set_menu(bool keyboard_known) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  for (auto kind : tray::menu_items(keyboard_known)) {
    GtkWidget* item = nullptr;
    if (kind == tray::kSeparator) {
      item = gtk_separator_menu_item_new();
    } else {
      const auto& entry = tray::kEntries[kind];
      item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
      g_object_set_data(G_OBJECT(item), "plexo-id", const_cast<char*>(entry.id.data()));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "plexo-id"));
                         if (id) impl->on_menu(id);
                       }),
                       impl_.get());
      if (kind == 0) open_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  impl_->lib.app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  // The desktop's activation of the icon (the item has no primary activation of its own here)
  // opens the main window, as the open entry does.
  if (open_item) impl_->lib.app_indicator_set_secondary_activate_target(impl_->indicator, open_item);
  impl_->menu = menu;
  return {};
}

void Tray::set_title(const std::optional<std::string>& title) {
  impl_->lib.app_indicator_set_label(impl_->indicator, title ? title->c_str() : "", "");
}

}  // namespace scrivanta::plexo_ui::shell
