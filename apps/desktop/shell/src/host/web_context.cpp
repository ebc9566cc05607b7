#include "web_context.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "asset_scheme.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace dovrin::host::detail {

namespace {

// The absolute folder that `variable` names, else `fallback` in the user's
// profile folder; empty when neither is known.
std::filesystem::path env_or_home(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    if (auto home = platform::profile_dir()) return *home / fallback;
    return {};
}

// The web view keeps the console's refresh token in local storage, and WebKit
// creates its folders readable by everyone: the app's own folders are made
// private before it uses them. A folder that cannot be made so is reported;
// WebKit still gets it.
void make_private_folder(const AppCore& core, const std::filesystem::path& dir) {
    if (auto made = platform::create_private_directory(dir); !made) {
        report(core, "cannot make the folder " + dir.string() + " private: " + made.error().text());
    }
}

}  // namespace

WebKitWebContext* make_context(const AppCore& core) {
    const auto data = env_or_home("XDG_DATA_HOME", ".local/share");
    const auto cache = env_or_home("XDG_CACHE_HOME", ".cache");
    WebKitWebsiteDataManager* manager;
    if (data.empty()) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        const auto data_dir = (data / core.config.identifier).string();
        const auto cache_dir = (cache / core.config.identifier).string();
        make_private_folder(core, data_dir);
        make_private_folder(core, cache_dir);
        manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                  cache_dir.c_str(), nullptr);
        // Cookies are kept in memory unless told where to persist them.
        const auto cookies = (data / core.config.identifier / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    register_asset_scheme(context);
    return context;
}

}  // namespace dovrin::host::detail
